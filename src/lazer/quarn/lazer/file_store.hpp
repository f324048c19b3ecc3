// Lazer's hash-named file store: {data folder}/files/{h0}/{h0h1}/{sha256}.
#pragma once

#include <filesystem>
#include <string_view>

#include "quarn/common/result.hpp"

namespace quarn::lazer_library {

// The canonical path of the stored file named by the hash (trimmed, ASCII case ignored),
// refused when it is missing or resolves outside the store.
Result<std::filesystem::path> read_lazer_asset(const std::filesystem::path& data_dir,
                                               std::string_view hash);

}  // namespace quarn::lazer_library
