#pragma once
// The voices archive: an NPZ file (a ZIP of NPY arrays), one style table per voice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vavodez_evur/expected.hpp"

namespace kokoro {

// Row-major 32-bit floats, read as consecutive rows of 256 values.
using StyleTable = std::vector<float>;
using VoicesMap = std::unordered_map<std::string, StyleTable>;

// Reads every entry of the archive; the first bad entry fails the whole load.
vavodez_evur::Expected<VoicesMap, std::string> load_voices(const std::string& path);

namespace npy {

// The largest array data accepted from one entry; a shape announcing more is refused before
// anything is allocated.
inline constexpr std::uint64_t kMaxDataBytes = std::uint64_t{1} << 30;
// The largest header an entry may announce.
inline constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;

struct Array {
  std::vector<std::uint64_t> shape;
  bool fortran_order = false;
  std::vector<float> values;  // row-major order of the logical shape, whatever the storage
};

// A byte stream: read gives the count read (0 at the end) or the stream's error text.
class Source {
 public:
  virtual ~Source() = default;
  virtual vavodez_evur::Expected<std::size_t, std::string> read(char* buf, std::size_t n) = 0;
  // Bytes still to come, when the stream knows; lets a bogus shape fail before allocation.
  virtual std::optional<std::uint64_t> remaining() const { return std::nullopt; }
};

// Reads one float32 array (versions 1-3, "<f4" or ">f4") and checks that the stream ends right
// after its data. Errors are the reader's diagnostic text, e.g. `Io("...")` or
// `Header("...")`.
vavodez_evur::Expected<Array, std::string> read_array(Source& in);

}  // namespace npy
}  // namespace kokoro
