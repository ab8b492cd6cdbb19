#pragma once

namespace vavodez_evur {

// The standard reason phrase of an HTTP status code, or nullptr for a code without one.
const char* http_reason_phrase(unsigned status) noexcept;

}  // namespace vavodez_evur
