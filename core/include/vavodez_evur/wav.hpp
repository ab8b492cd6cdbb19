#pragma once
// RIFF/WAVE files: the header we write (integer PCM, mono, 16 bits) and the chunk walk that
// every reader of ours starts with.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vavodez_evur/expected.hpp"

namespace vavodez_evur::wav {

inline constexpr std::size_t kHeaderBytes = 44;
// Where the written header keeps its two sizes: the RIFF size (36 + data bytes) and the data size.
inline constexpr std::size_t kRiffSizeAt = 4;
inline constexpr std::size_t kDataSizeAt = 40;

using Header = std::array<std::uint8_t, kHeaderBytes>;

// The header of `data_bytes` of 16-bit mono integer PCM at `sample_rate`. Sizes that do not fit
// in 32 bits are written as the largest, which streaming readers take as "unknown".
Header pcm16_mono_header(std::uint32_t sample_rate, std::uint64_t data_bytes);

constexpr std::uint16_t le16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
constexpr std::uint32_t le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The fmt chunk, as far as our readers use it.
struct Format {
  // 1 integer PCM, 3 IEEE float, ...; for WAVE_FORMAT_EXTENSIBLE the sub-format's tag.
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;  // never 0
  std::uint32_t sample_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
};

struct DataChunk {
  Format format;
  std::uint64_t offset = 0;  // of its first byte from the start of the file
  std::uint32_t size = 0;    // as announced: the file may end before
};

// A WAV file's bytes in order, as the chunk walk asks for them.
class Source {
 public:
  virtual ~Source() = default;
  // Fills `out` from the current position; fewer bytes only where the file ends.
  virtual Expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
  // Moves on `n` bytes; moving past the end leaves nothing more to read.
  virtual Expected<void, std::string> skip(std::uint64_t n) = 0;
};

// Walks the chunks (other chunks skipped with their padding) up to the data chunk, which needs
// a fmt chunk before it, and leaves `source` at the data chunk's first byte. Faults: "no RIFF
// tag found", "no WAVE tag found", "no fmt chunk found", "no data chunk found", "fmt chunk is
// too short", "fmt chunk is cut short", "extensible fmt chunk is too short", "the number of
// channels is 0"; the source's own errors are passed on.
Expected<DataChunk, std::string> find_data(Source& source);
// The same over bytes in memory.
Expected<DataChunk, std::string> find_data(std::span<const std::uint8_t> bytes);

}  // namespace vavodez_evur::wav
