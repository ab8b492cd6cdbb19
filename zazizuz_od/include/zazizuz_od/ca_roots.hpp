#pragma once
// The public root certificates compiled into the program (PEM), for cloud transcription; the
// model downloads use the system's trust store instead.
#include <cstddef>
#include <span>

namespace zazizuz_od {

std::span<const unsigned char> builtin_ca_roots() noexcept;

}  // namespace zazizuz_od
