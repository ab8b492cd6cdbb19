#pragma once
// UTF-8 checks with the error descriptions the client reports.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace openrpc {

struct Utf8Error {
  std::size_t valid_up_to = 0;  // bytes before the fault
  std::optional<std::size_t>
      length;  // bytes of the invalid sequence; none: the text ends inside one

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string text() const;
};

// The first fault of `bytes`, or nullopt when they are valid UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

}  // namespace openrpc
