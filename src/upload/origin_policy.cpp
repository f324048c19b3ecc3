#include "quarn/upload/origin_policy.hpp"

#include "quarn/common/http.hpp"

namespace quarn::upload {

// A failure shows again when the client is built, with that caller's own message.
void ensure_crypto_provider() {
  (void)http::initialize();
}

}  // namespace quarn::upload
