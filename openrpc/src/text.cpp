/*
 * Reports the first byte offset at which a string stops being valid UTF-8, together with the
 * length of the bad sequence, or marks that the text ends partway through a sequence. step_at
 * judges one sequence from its lead byte: the lead byte fixes the width and narrows the range the
 * second byte may take, while later bytes need only be continuation bytes. check_utf8 advances by
 * each valid width and stops at the first fault.
 */
#include "openrpc/text.hpp"

#include <cstdint>

namespace openrpc {

namespace {

bool is_cont(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// Length of the valid sequence at `i`, or the fault: its length (1 to 3 bytes that started a
// sequence but did not finish it) or, when the text ends inside it, none.
struct Step {
  bool ok;
  std::size_t length;
  bool incomplete;
};

Step step_at(std::string_view s, std::size_t i) noexcept {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t first = at(i);
  if (first < 0x80) return {true, 1, false};
  std::size_t width = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    // Narrowing the second byte rejects overlong forms (after E0, F0), surrogates (after ED) and
    // code points above U+10FFFF (after F4).
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF fail as one-byte faults.
    return {false, 1, false};
  }
  for (std::size_t k = 1; k < width; ++k) {
    // For example, "\xE2\x82" ending the text fails at k = 2 and is reported as incomplete.
    if (i + k >= s.size()) return {false, k, true};
    const std::uint8_t b = at(i + k);
    const bool good = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
    // The reported length counts the bytes before the bad one: E2 followed by 41 gives length 1.
    if (!good) return {false, k, false};
  }
  return {true, width, false};
}

}  // namespace

std::string Utf8Error::text() const {
  if (length)
    return "invalid utf-8 sequence of " + std::to_string(*length) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step st = step_at(bytes, i);
    if (!st.ok) {
      Utf8Error e;
      e.valid_up_to = i;
      if (!st.incomplete) e.length = st.length;
      return e;
    }
    i += st.length;
  }
  return std::nullopt;
}

}  // namespace openrpc
