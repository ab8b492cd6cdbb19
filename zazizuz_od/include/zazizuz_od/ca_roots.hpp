#pragma once
// The public root certificates compiled into the program (PEM), for every HTTPS client of it.
#include <cstddef>
#include <span>

namespace zazizuz_od {

std::span<const unsigned char> builtin_ca_roots() noexcept;

}  // namespace zazizuz_od
