#pragma once
#include <cstddef>

namespace vavodez_evur {

// The largest HTTP head (start line and fields) that the service accepts and that its client
// of the voice service reads: 8 KiB plus 100 fields of 4 KiB.
inline constexpr std::size_t max_http_head = 8192 + 100 * 4096;

// The standard reason phrase of an HTTP status code, or nullptr for a code without one.
const char* http_reason_phrase(unsigned status) noexcept;

}  // namespace vavodez_evur
