#pragma once
// The model's phoneme vocabulary: one symbol -> its token id.
#include <cstdint>
#include <unordered_map>

namespace kokoro {

using Vocab = std::unordered_map<char32_t, std::int64_t>;

// The 178 symbols in order; a symbol that occurs more than once keeps its last position.
Vocab build_vocab();

}  // namespace kokoro
