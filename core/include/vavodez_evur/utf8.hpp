#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vavodez_evur {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) noexcept;

// Where a text stops being well-formed UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;  // bytes before the fault
  // Bytes of the invalid sequence (its maximal valid prefix, at least 1); none when the text
  // ends inside a sequence.
  std::optional<std::size_t> length;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string text() const;
};

// The first fault of `s`, or nullopt when it is well-formed.
std::optional<Utf8Error> utf8_error(std::string_view s) noexcept;

// The value of the environment variable `name`; nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Replaces each ill-formed sequence with U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);

// A text in double quotes as error and log texts show values: backslash escapes for quote,
// backslash, NUL, tab, CR and LF; other characters that do not print (controls, format and
// separator characters, unassigned code points, combining marks) as \u{hex}; invalid UTF-8 as
// U+FFFD.
std::string debug_quote(std::string_view text);

// Outside text in a message or a log line costs a bounded excerpt, never the whole text: `text`
// itself when it has at most `limit` bytes, else its first bytes up to `limit` (cut before a
// character) followed by "…". The whole length goes beside it.
inline constexpr std::size_t kExcerptBytes = 64;
std::string excerpt(std::string_view text, std::size_t limit = kExcerptBytes);

// `text` without the characters of the Unicode White_Space property at either end (tab, line
// feed, blank, U+00A0, U+3000 ...); an ill-formed sequence ends the trimming on its side.
std::string trim_white_space(std::string_view text);

}  // namespace vavodez_evur
