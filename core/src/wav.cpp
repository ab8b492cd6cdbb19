/*
 * Builds a 16-bit mono integer PCM WAVE header and finds the sample data of an existing RIFF/WAVE
 * stream. find_data pulls bytes through a Source and checks the 12-byte RIFF/WAVE preamble. It
 * then walks chunk headers in order, decoding the fmt chunk into the returned format and stopping
 * at the data chunk, whose payload offset and declared size it reports. Every failure, a short
 * read included, comes back as an error string. The span overload wraps the bytes in a
 * MemorySource, so in-memory and streamed input share one parser.
 */
#include "vavodez_evur/wav.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vavodez_evur::wav {

namespace {

// Writes the low bytes of v least significant first; for example v = 0x12345678 with bytes = 2
// stores 0x78 then 0x56 and drops the upper half.
void put_le(std::uint8_t* out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Clamps a length to the largest 32-bit value, because a RIFF size field cannot hold more:
// 5,000,000,000 is written as 4,294,967,295.
std::uint32_t size_field(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

bool tag_is(const std::uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

Expected<DataChunk, std::string> fault(const char* text) { return unexpected(std::string(text)); }

// Serves a byte span as a Source. at_ never passes the span's end, so a read past it returns a
// count of zero and a skip past it stops at the end.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }
  Expected<void, std::string> skip(std::uint64_t n) override {
    at_ += static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - at_));
    return {};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

// The RIFF size counts everything after its own tag and size: the 36 bytes from WAVE through the
// data size field, plus the samples.
Header pcm16_mono_header(std::uint32_t sample_rate, std::uint64_t data_bytes) {
  Header h{};
  std::memcpy(&h[0], "RIFF", 4);
  put_le(&h[kRiffSizeAt], size_field(36 + data_bytes), 4);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_le(&h[16], 16, 4);
  put_le(&h[20], 1, 2);  // integer PCM
  put_le(&h[22], 1, 2);  // mono
  put_le(&h[24], sample_rate, 4);
  // Byte rate is sample_rate times 2 bytes per mono 16-bit frame; for example 16000 Hz gives
  // 32000.
  put_le(&h[28], sample_rate * 2, 4);  // bytes per second
  put_le(&h[32], 2, 2);                // bytes per sample frame
  put_le(&h[34], 16, 2);               // bits per sample
  std::memcpy(&h[36], "data", 4);
  put_le(&h[kDataSizeAt], size_field(data_bytes), 4);
  return h;
}

// A read that returns fewer bytes than asked for is treated as the end of input.
Expected<DataChunk, std::string> find_data(Source& source) {
  std::array<std::uint8_t, 12> riff{};
  auto n = source.read(riff);
  if (!n) return unexpected(std::move(n.error()));
  if (*n < 4 || !tag_is(riff.data(), "RIFF")) return fault("no RIFF tag found");
  if (*n < 12 || !tag_is(riff.data() + 8, "WAVE")) return fault("no WAVE tag found");
  DataChunk data;
  Format& f = data.format;
  bool have_fmt = false;
  // at tracks the absolute stream position, so the reported data offset falls right after the data
  // chunk's 8-byte header.
  std::uint64_t at = riff.size();
  for (;;) {
    std::array<std::uint8_t, 8> chunk{};
    n = source.read(chunk);
    if (!n) return unexpected(std::move(n.error()));
    if (*n < chunk.size()) return fault(have_fmt ? "no data chunk found" : "no fmt chunk found");
    at += chunk.size();
    const std::uint32_t size = le32(chunk.data() + 4);
    if (tag_is(chunk.data(), "data")) {
      // A data chunk that comes before any fmt chunk is rejected, because its samples could not be
      // interpreted.
      if (!have_fmt) return fault("no fmt chunk found");
      data.offset = at;
      data.size = size;
      return data;
    }
    // Chunks are padded to an even size.
    std::uint64_t skip = std::uint64_t{size} + (size & 1);
    if (tag_is(chunk.data(), "fmt ")) {
      if (size < 16) return fault("fmt chunk is too short");
      // What follows the extensible form's sub-format tag is not needed.
      std::array<std::uint8_t, 40> body{};
      // At most 40 bytes of the fmt body are read, and the rest is skipped below together with any
      // pad byte. For size 18, 18 bytes are read and skip drops from 18 to 0. For size 41, 40
      // bytes are read and skip drops from 42 to 2.
      const std::size_t want = std::min<std::size_t>(size, body.size());
      n = source.read(std::span(body.data(), want));
      if (!n) return unexpected(std::move(n.error()));
      if (*n < want) return fault("fmt chunk is cut short");
      f.tag = le16(&body[0]);
      f.channels = le16(&body[2]);
      f.sample_rate = le32(&body[4]);
      f.block_align = le16(&body[12]);
      f.bits_per_sample = le16(&body[14]);
      if (f.tag == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the tag
        if (size < 40) return fault("extensible fmt chunk is too short");
        // Body bytes 24 and 25 begin the sub-format GUID, which follows cbSize, valid bits and the
        // channel mask at 16 + 2 + 2 + 4.
        f.tag = le16(&body[24]);
      }
      if (f.channels == 0) return fault("the number of channels is 0");
      have_fmt = true;
      skip -= want;
      at += want;
    }
    // Unknown chunks are passed over through skip rather than read, so their contents are never
    // buffered here.
    if (auto s = source.skip(skip); !s) return unexpected(std::move(s.error()));
    at += skip;
  }
}

Expected<DataChunk, std::string> find_data(std::span<const std::uint8_t> bytes) {
  MemorySource source(bytes);
  return find_data(source);
}

}  // namespace vavodez_evur::wav
