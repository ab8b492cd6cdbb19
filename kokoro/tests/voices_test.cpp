/*
 * Checks the symbol table, loading voice archives from fixture files (compressed or not, with
 * varied names and array layouts), the exact error text for each kind of bad archive, and the
 * array reader's size limit on an in-memory stream. Values are compared exactly against
 * style_value, so the test and the fixture must compute the same floats.
 */
#include "kokoro/voices.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "kokoro/vocab.hpp"

namespace kokoro {
namespace {

std::string voices_fixture(const std::string& name) {
  return std::string(KOKORO_FIXTURES) + "/voices/" + name;
}

// The rows the fixture script writes for a voice seed.
float style_value(int seed, int row, int i) {
  // For seed 1, row 40, i 7 the sum is 280+91+101 = 472, and 472/1000 − 0.5 gives −0.028. Every
  // value lies between −0.5 and 0.499.
  return static_cast<float>((row * 7 + i * 13 + seed * 101) % 1000) / 1000.0f - 0.5f;
}

TEST(Vocab, TableOfSymbols) {
  const Vocab v = build_vocab();
  // Ids run from 0 to 177, which is 178 values; the three shadowed ids (11, 14, 174) leave 175
  // entries.
  EXPECT_EQ(v.size(), 175u);
  const std::pair<char32_t, std::int64_t> cases[] = {
      {U'$', 0},        {U' ', 16},       {U'A', 17},       {U'Z', 42},       {U'a', 43},
      {U'z', 68},       {U'\u0251', 69},  {U'"', 15},       {U'\'', 176},     {U'\u1D7B', 177},
      {U'\u0329', 175}, {U';', 1},        {U'\u2026', 10},  {U'\u00AB', 12},  {U'\u02C8', 156},
      {U'\u2C71', 137}, {U'\u0294', 148}, {U'\u2198', 173}, {U'\u02DE', 168}, {U'\u03B8', 119},
  };
  for (auto [c, id] : cases) {
    auto it = v.find(c);
    ASSERT_NE(it, v.end()) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(it->second, id) << static_cast<std::uint32_t>(c);
  }
  // Digits, parentheses, the newline and é have no id.
  for (char32_t absent : {U'0', U'9', U'(', U')', U'\n', U'\u00E9'}) EXPECT_EQ(v.count(absent), 0u);
  // Ids 11, 14 and 174 are shadowed by later repeats.
  for (auto& [c, id] : v) EXPECT_TRUE(id != 11 && id != 14 && id != 174) << id;
}

TEST(Voices, GoodArchiveStoredOrDeflated) {
  for (const char* file : {"good.npz", "good_stored.npz"}) {
    auto v = load_voices(voices_fixture(file));
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->size(), 4u) << file;
    const auto& sky = v->at("af_sky");
    // Each voice is stored row-major as 510 rows of 256 floats, 130560 in all.
    ASSERT_EQ(sky.size(), 510u * 256u);
    EXPECT_EQ(sky[0], style_value(1, 0, 0));
    // Row 40, column 7 sits at 40*256+7 = 10247.
    EXPECT_EQ(sky[40 * 256 + 7], style_value(1, 40, 7));
    EXPECT_EQ(v->at("af_bella")[509 * 256 + 255], style_value(2, 509, 255));
    EXPECT_EQ(v->at("one_row").size(), 300u);
    EXPECT_EQ(v->at("tiny").size(), 100u);  // an entry without the suffix
  }
}

TEST(Voices, NamesAndOrders) {
  auto names = load_voices(voices_fixture("names.npz"));
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(names->size(), 2u);
  // "x" and "x.npy" both list as "x" and both find entry "x" (seed 6), never "x.npy".
  EXPECT_EQ(names->at("x")[256], style_value(6, 1, 0));
  EXPECT_EQ(names->at("y").size(), 256u);  // "y.npy.npy"

  auto empty = load_voices(voices_fixture("empty.npz"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  auto o = load_voices(voices_fixture("orders.npz"));
  ASSERT_TRUE(o) << o.error();
  const auto& c = o->at("c");
  // Each of these entries must decode to exactly the same vector as "c".
  for (const char* same : {"f", "big", "v2", "v3"}) EXPECT_EQ(o->at(same), c) << same;
  std::vector<float> counting(24);
  for (int i = 0; i < 24; ++i) counting[i] = static_cast<float>(i);
  // "f3" must decode to 0, 1, …, 23 in that order.
  EXPECT_EQ(o->at("f3"), counting);
  EXPECT_EQ(o->at("flat300").size(), 300u);
}

TEST(Voices, RefusalTexts) {
  struct Case {
    const char* file;
    std::string prefix;    // the whole text starts with this
    std::string contains;  // and holds this
  };
  const Case cases[] = {
      {"not_zip.npz",
       "Failed to create NPZ reader: zip file error: invalid Zip archive: Could not find EOCD", ""},
      {"missing.npz", "Failed to open voices file: No such file or directory (os error 2)", ""},
      {"float64.npz", "Failed to read NPZ array bad_f8: Npy(", "f8"},
      {"short_data.npz", "Failed to read NPZ array bad_short: Npy(", "shorter"},
      {"extra_data.npz", "Failed to read NPZ array bad_extra: Npy(", "extra bytes"},
      {"extra_key.npz", "Failed to read NPZ array bad_key: Npy(", "unexpected key"},
      {"missing_key.npz", "Failed to read NPZ array bad_key: Npy(", "lacks"},
      {"huge_shape.npz", "Failed to read NPZ array bad_huge: Npy(", "overflows"},
      {"big_shape.npz", "Failed to read NPZ array bad_big: Npy(", "shorter"},
      {"text.npz", "Failed to read NPZ array readme.txt: Npy(", "magic"},
      {"directory.npz", "Failed to read NPZ array sub/: Npy(", ""},
      {"bad_version.npz", "Failed to read NPZ array bad_v: Npy(", "version"},
      {"crc.npz", "Failed to read NPZ array af_sky: Npy(Io(", "CRC"},
      {"bzip2.npz", "Failed to read NPZ names: Zip(UnsupportedArchive(",
       "Compression method not supported"},
      {"encrypted.npz", "Failed to read NPZ names: Zip(UnsupportedArchive(",
       "Password required to decrypt file"},
  };
  for (const auto& c : cases) {
    auto v = load_voices(voices_fixture(c.file));
    ASSERT_FALSE(v) << c.file;
    // rfind(prefix, 0) == 0 means the text starts with the prefix. An empty `contains` always
    // passes, because find("") returns 0.
    EXPECT_EQ(v.error().rfind(c.prefix, 0), 0u) << c.file << ": " << v.error();
    EXPECT_NE(v.error().find(c.contains), std::string::npos) << c.file << ": " << v.error();
  }
}

TEST(Voices, EmptyFileAndDirectory) {
  const std::string empty = std::string(ZUVO_BINARY_DIR) + "/kokoro_empty_voices.npz";
  // A zero-byte file must fail exactly as a file that is not a zip archive does.
  std::ofstream(empty).close();
  auto v = load_voices(empty);
  ASSERT_FALSE(v);
  EXPECT_EQ(
      v.error(),
      "Failed to create NPZ reader: zip file error: invalid Zip archive: Could not find EOCD");
  auto d = load_voices(KOKORO_FIXTURES);
  ASSERT_FALSE(d);
  // Only the prefix is checked, because the rest comes from the system's error for a directory.
  EXPECT_EQ(d.error().rfind("Failed to create NPZ reader: zip file error: ", 0), 0u) << d.error();
}

// The reader alone: a header announcing more than the stream holds fails before allocating.
class Bytes : public npy::Source {
 public:
  // `sized` decides whether remaining() reports the unread byte count or nullopt.
  explicit Bytes(std::string s, bool sized) : s_(std::move(s)), sized_(sized) {}
  vavodez_evur::Expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
    // Reads are clamped to the bytes left, so at the end a read returns 0.
    n = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::optional<std::uint64_t> remaining() const override {
    if (!sized_) return std::nullopt;
    return s_.size() - pos_;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
  bool sized_;
};

TEST(Npy, LimitsOnUnsizedStreams) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (300000000, 1), }";
  // The header is padded with spaces and a final newline to 118 bytes; with the 10 bytes in front
  // of it the array data would start at byte 128.
  header.append(118 - header.size() - 1, ' ');
  header.push_back('\n');
  // The npy magic, followed by format version 1.0.
  std::string bytes = std::string("\x93NUMPY\x01\x00", 8);
  // The header length as two little-endian bytes: 118, then 0.
  bytes.push_back(static_cast<char>(header.size()));
  bytes.push_back(0);
  bytes += header;
  // 1.2 GB announced: over the limit whether or not the stream knows its size.
  for (bool sized : {true, false}) {
    Bytes src(bytes, sized);
    // No data follows the header, so the announced size alone must be refused.
    auto a = npy::read_array(src);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("exceeds the limit"), std::string::npos) << a.error();
  }
}

}  // namespace
}  // namespace kokoro
