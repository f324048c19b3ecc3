// MD5 of many byte strings at once. A cold scan hashes every .osu file of a library; one
// digest at a time is bound by the length of MD5's chain of dependent steps, while sixteen
// independent strings fill the vector units.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::indexer::detail {

// The lower-case hexadecimal MD5 of each string, in the same order; the same digits as
// digest::md5_hex gives for each alone.
std::vector<std::string> md5_hex_each(const std::vector<std::string_view>& messages);

}  // namespace quarn::indexer::detail
