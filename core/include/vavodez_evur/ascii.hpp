#pragma once
// ASCII text operations of the protocols we read (HTTP fields, escapes, level names): bytes
// above 0x7F are never letters or digits, whatever the process locale.
#include <string_view>

namespace vavodez_evur {

// The value of a hexadecimal digit, or -1.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vavodez_evur
