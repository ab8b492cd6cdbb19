/*
 * Tests the WAV header writer and chunk reader. Files are built byte by byte with little-endian
 * helpers. find_data walks the RIFF chunks to the data chunk and reports its format, offset and
 * size. Each fault yields a fixed text, and a Source's own read or skip error is passed on
 * unchanged. pcm16_mono_header clamps size fields that pass 32 bits.
 */
#include "vavodez_evur/wav.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vavodez_evur::wav {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first: put(out, 0x1234, 2) appends 0x34, then 0x12.
void put(Bytes& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies exactly four characters with no terminator, so t must hold at least four.
void tag(Bytes& out, const char* t) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(t[i]));
}

Bytes riff(const Bytes& chunks) {
  Bytes out;
  tag(out, "RIFF");
  // The RIFF size counts the "WAVE" tag (4 bytes) plus all chunks.
  put(out, static_cast<std::uint32_t>(4 + chunks.size()), 4);
  tag(out, "WAVE");
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

// The size is written as given, not taken from the body, so tests can declare sizes the body does
// not hold.
Bytes chunk(const char* t, std::uint32_t size, Bytes body) {
  Bytes out;
  tag(out, t);
  put(out, size, 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds a 16-byte body. For 1 channel at 16000 Hz and 16 bits, the byte rate is 16000 * 1 * 2 =
// 32000 and the block align is 2.
Bytes fmt_body(std::uint16_t tag_value, std::uint16_t channels, std::uint32_t rate,
               std::uint16_t bits) {
  Bytes b;
  put(b, tag_value, 2);
  put(b, channels, 2);
  put(b, rate, 4);
  put(b, rate * channels * (bits / 8u), 4);
  put(b, channels * (bits / 8u), 2);
  put(b, bits, 2);
  return b;
}

TEST(WavHeader, ReadsBackAndSaturatesSizesPast32Bits) {
  const Header h = pcm16_mono_header(24000, 10);
  auto data = find_data(Bytes(h.begin(), h.end()));
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->format.tag, 1);
  EXPECT_EQ(data->format.channels, 1);
  EXPECT_EQ(data->format.sample_rate, 24000u);
  EXPECT_EQ(data->format.block_align, 2);
  EXPECT_EQ(data->format.bits_per_sample, 16);
  EXPECT_EQ(data->offset, kHeaderBytes);
  EXPECT_EQ(data->size, 10u);
  // 46 is the 10 data bytes plus 36. The byte rate at offset 28 is 24000 * 2 = 48000.
  EXPECT_EQ(le32(&h[kRiffSizeAt]), 46u);
  EXPECT_EQ(le32(&h[28]), 48000u);  // bytes per second

  // 0xFFFFFFF0 + 36 passes 32 bits, so the RIFF size saturates while the data size still fits. At
  // 2^33 the data size saturates too.
  const Header huge = pcm16_mono_header(16000, 0xFFFFFFF0ull);
  EXPECT_EQ(le32(&huge[kRiffSizeAt]), 0xFFFFFFFFu);
  EXPECT_EQ(le32(&huge[kDataSizeAt]), 0xFFFFFFF0u);
  EXPECT_EQ(le32(&pcm16_mono_header(16000, 1ull << 33)[kDataSizeAt]), 0xFFFFFFFFu);
}

TEST(WavChunks, WalkToTheDataPastOtherChunksAndTheirPadding) {
  // After the 16 base bytes come 2 + 2 + 4 bytes and then the sub-format, padded to 40 bytes. The
  // reported tag is 3, taken from the sub-format, not 0xFFFE.
  Bytes extensible = fmt_body(0xFFFE, 2, 8000, 16);
  put(extensible, 22, 2);  // cbSize
  put(extensible, 16, 2);  // valid bits
  put(extensible, 3, 4);   // channel mask
  put(extensible, 3, 2);   // sub-format GUID, starting with the float tag
  extensible.resize(40, 0);
  // 17 declared bytes plus one pad byte, so the reader must skip 18 bytes to reach the data.
  Bytes odd_fmt = fmt_body(1, 1, 16000, 16);
  odd_fmt.push_back(0);  // a 17-byte fmt chunk and its pad byte
  odd_fmt.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint16_t tag;
    std::uint64_t offset;
  } cases[] = {
      {"list before fmt",
       riff(chunk("LIST", 3, {'a', 'b', 'c', 0}) + chunk("fmt ", 16, fmt_body(1, 1, 16000, 16)) +
            chunk("data", 4, {1, 2, 3, 4})),
       1, 12 + 12 + 24 + 8},
      {"extensible", riff(chunk("fmt ", 40, extensible) + chunk("data", 4, {})), 3, 12 + 48 + 8},
      {"odd fmt", riff(chunk("fmt ", 17, odd_fmt) + chunk("data", 2, {7, 0})), 1, 12 + 26 + 8},
  };
  // Offsets: 12 for the RIFF header, plus each chunk's 8-byte header and its padded body. For
  // example, 12 + (8 + 3 + 1) + (8 + 16) + 8 = 56.
  for (const auto& c : cases) {
    auto data = find_data(c.bytes);
    ASSERT_TRUE(data) << c.name << ": " << data.error();
    EXPECT_EQ(data->format.tag, c.tag) << c.name;
    EXPECT_EQ(data->offset, c.offset) << c.name;
  }
}

// A data chunk before fmt counts as no fmt. A LIST chunk whose size runs past the end gives no
// data chunk. A declared size of 14 is too short, while a declared 16 with only 10 bytes present
// is cut short.
TEST(WavChunks, FaultsAreDescribed) {
  const Bytes fmt = chunk("fmt ", 16, fmt_body(1, 1, 16000, 16));
  struct Case {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {{}, "no RIFF tag found"},
      {{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "no RIFF tag found"},
      {{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, "no WAVE tag found"},
      {riff({}), "no fmt chunk found"},
      {riff(chunk("data", 2, {0, 0}) + fmt), "no fmt chunk found"},
      {riff(fmt), "no data chunk found"},
      {riff(fmt + chunk("LIST", 100, {1, 2})), "no data chunk found"},
      {riff(chunk("fmt ", 14, Bytes(14, 1))), "fmt chunk is too short"},
      {riff(chunk("fmt ", 16, Bytes(10, 1))), "fmt chunk is cut short"},
      // A size that no file holds is never allocated: only the fields we use are read.
      {riff(chunk("fmt ", 0xFFFFFFF0u, fmt_body(1, 1, 16000, 16))), "fmt chunk is cut short"},
      {riff(chunk("fmt ", 18, fmt_body(0xFFFE, 1, 16000, 16) + Bytes{0, 0})),
       "extensible fmt chunk is too short"},
      {riff(chunk("fmt ", 16, fmt_body(1, 0, 16000, 16))), "the number of channels is 0"},
  };
  for (const auto& c : cases) {
    auto data = find_data(c.bytes);
    ASSERT_FALSE(data) << c.error;
    EXPECT_EQ(data.error(), c.error);
  }
}

// A reader's own failure ends the walk with its text.
TEST(WavChunks, SourceErrorsArePassedOn) {
  // Serves bytes until fail_at bytes have gone out, then fails every read; skip always fails.
  struct Failing final : Source {
    Bytes bytes;
    std::size_t at = 0;
    std::size_t fail_at;
    explicit Failing(Bytes b, std::size_t f) : bytes(std::move(b)), fail_at(f) {}
    Expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
      if (at >= fail_at) return unexpected(std::string("read failed"));
      const std::size_t n = std::min(out.size(), bytes.size() - at);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
      at += n;
      return n;
    }
    Expected<void, std::string> skip(std::uint64_t) override {
      return unexpected(std::string("seek failed"));
    }
  };
  const Header h = pcm16_mono_header(16000, 0);
  // Once at least 12 bytes have been served, each further read fails, so the walk stops after the
  // RIFF header.
  Failing on_read(Bytes(h.begin(), h.end()), 12);
  auto r = find_data(on_read);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read failed");
  // The LIST chunk is skipped rather than read, so the skip error comes out. fail_at lies past the
  // end, so no read fails.
  Failing on_skip(riff(chunk("LIST", 2, {0, 0})), 1000);
  r = find_data(on_skip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "seek failed");
}

}  // namespace
}  // namespace vavodez_evur::wav
