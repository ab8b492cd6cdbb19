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

// A text in double quotes as error and log texts show values: backslash escapes for quote,
// backslash, NUL, tab, CR and LF; other characters that do not print (controls, format and
// separator characters, unassigned code points, combining marks) as \u{hex}; invalid UTF-8 as
// U+FFFD.
std::string debug_quote(std::string_view text);

// `text` without the characters of the Unicode White_Space property at either end (tab, line
// feed, blank, U+00A0, U+3000 ...); an ill-formed sequence ends the trimming on its side.
std::string trim_white_space(std::string_view text);

}  // namespace vavodez_evur
