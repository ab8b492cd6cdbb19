/*
 * Checks UTF-8 under the strict well-formedness rules and reports the first error with its
 * position and length. It also turns bad text into good text by replacing each bad sequence with
 * U+FFFD. The remaining helpers use ICU to cut text at a character boundary, quote it with
 * escapes, and trim Unicode white space from both ends.
 */
#include "vavodez_evur/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vavodez_evur {

namespace {

// The sequence that starts at `p`: its length when it is well-formed, else the length of its
// maximal valid prefix (at least 1) and whether the text ends inside it.
struct Step {
  bool ok;
  bool incomplete;
  std::size_t length;
};

// The lead byte sets the width, and the second byte's range is narrowed after E0 and F0 (overlong
// forms), ED (surrogates) and F4 (above U+10FFFF). For example, E0 80 fails at k=1 with length 1,
// and E2 82 at the end of the text gives incomplete with length 2.
Step step_at(const std::uint8_t* p, const std::uint8_t* end) noexcept {
  const std::uint8_t c = *p;
  if (c < 0x80) return {true, false, 1};
  std::size_t width = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // C0, C1, F5 to FF and lone continuation bytes are each a one-byte error.
    return {false, false, 1};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (p + k >= end) return {false, true, k};
    const std::uint8_t b = p[k];
    const bool good = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!good) return {false, false, k};
  }
  return {true, false, width};
}

}  // namespace

std::optional<Utf8Error> utf8_error(std::string_view s) noexcept {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = begin + s.size();
  for (const auto* p = begin; p < end;) {
    // Large texts are mostly ASCII: eight such bytes at a time.
    std::uint64_t word;
    // The mask is zero only when none of the eight bytes has its high bit set.
    if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ULL) == 0)) {
      p += 8;
      continue;
    }
    const Step st = step_at(p, end);
    if (!st.ok) {
      Utf8Error e;
      e.valid_up_to = static_cast<std::size_t>(p - begin);
      // An incomplete sequence leaves `length` unset, which `text()` reports as an incomplete
      // sequence.
      if (!st.incomplete) e.length = st.length;
      return e;
    }
    p += st.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) noexcept { return !utf8_error(s); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string Utf8Error::text() const {
  if (length)
    return "invalid utf-8 sequence of " + std::to_string(*length) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

// Each maximal bad prefix becomes one U+FFFD. For example, "a" followed by E2 82 gives "a" and one
// replacement, while C0 80 gives two replacements.
std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);  // nearly always, and then one copy
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const Step st = step_at(p, end);
    if (st.ok)
      out.append(reinterpret_cast<const char*>(p), st.length);
    else
      out.append("\xEF\xBF\xBD");
    p += st.length;
  }
  return out;
}

}  // namespace vavodez_evur

namespace vavodez_evur {

// `limit` counts bytes before the ellipsis. The cut backs up over continuation bytes, so it falls
// before the start of a character. For example, "abc€x" with limit 4 gives "abc…".
std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out.append("…");
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      default:
        break;
    }
    const auto cat = u_charType(c);
    const bool printable =
        c == ' ' || !(cat == U_CONTROL_CHAR || cat == U_FORMAT_CHAR || cat == U_SURROGATE ||
                      cat == U_PRIVATE_USE_CHAR || cat == U_UNASSIGNED || cat == U_LINE_SEPARATOR ||
                      cat == U_PARAGRAPH_SEPARATOR || cat == U_SPACE_SEPARATOR ||
                      u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND));
    if (printable && c != 0xFFFD) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (printable) {
      out += "\xEF\xBF\xBD";
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Scans code point by code point from each end and stops at the first one that is not white space
// or is ill-formed; text that is all white space gives an empty string.
std::string trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(
      text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace vavodez_evur
