#pragma once
#include <string_view>

namespace vavodez_evur {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace vavodez_evur

#include <string>

namespace vavodez_evur {

// Replaces each ill-formed sequence with U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);

}  // namespace vavodez_evur
