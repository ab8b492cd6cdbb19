#pragma once
#include <string_view>
#include <vector>

namespace kokoro {

// The pieces of `s` between the bytes of `seps`, empty ones included: always one more than the
// separators found.
std::vector<std::string_view> split_any(std::string_view s, std::string_view seps);

}  // namespace kokoro
