/*
 * Wraps the extern bundle array and its size in a span, without copying.
 */
#include "zazizuz_od/ca_roots.hpp"

extern const unsigned char zazizuz_od_ca_bundle[];
extern const std::size_t zazizuz_od_ca_bundle_size;

namespace zazizuz_od {

std::span<const unsigned char> builtin_ca_roots() noexcept {
  return {zazizuz_od_ca_bundle, zazizuz_od_ca_bundle_size};
}

}  // namespace zazizuz_od
