// The share-service origin policy under the upload module's names; the policy itself lives in
// common so that every network module applies the same one.
#pragma once

#include "quarn/common/origin_policy.hpp"

namespace quarn::upload {

using origin::canonicalize_api_host;
using origin::checked_api_base_url;
using origin::checked_https_url;
using origin::checked_storage_upload_url;
using origin::mutation_api_is_blocked;

}  // namespace quarn::upload
