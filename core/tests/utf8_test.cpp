/*
 * Tests the UTF-8 helpers. utf8_error reports the first fault with its byte index, either as an
 * invalid sequence of a given length or as a sequence cut short at the end. is_valid_utf8 must
 * agree with it, and utf8_lossy replaces the faulty bytes with r. excerpt cuts text to a byte
 * limit without splitting a character and marks the cut.
 */
#include "vavodez_evur/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8Text, ErrorsAndLossyReplacement) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: valid
    std::string lossy;
  };
  // The lossy output has one r for each faulty run: "\xE2\x82" gives one r, while three one-byte
  // faults give three.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"", "", ""},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0", r},
      {"ab\xC3", "incomplete utf-8 byte sequence from index 2", "ab" + r},
      {"abcdefg\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 7", "abcdefg" + r},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", r + "x"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", r + r + r},
      {"\xED\x9F\xBF", "", "\xED\x9F\xBF"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", r + r},
      {"\xE0\x9F\x80", "invalid utf-8 sequence of 1 bytes from index 0", r + r + r},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", r + r + r + r},
      {"\xF4\x8F\xBF\xBF", "", "\xF4\x8F\xBF\xBF"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0", r + "x"},
      {"ok \x80 \xC3\xA9", "invalid utf-8 sequence of 1 bytes from index 3",
       "ok " + r + " \xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto e = vavodez_evur::utf8_error(c.bytes);
    EXPECT_EQ(e ? e->text() : "", c.error) << c.bytes;
    // Validity is exactly the absence of an error, so the two functions cannot disagree.
    EXPECT_EQ(vavodez_evur::is_valid_utf8(c.bytes), !e) << c.bytes;
    EXPECT_EQ(vavodez_evur::utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Utf8Text, ExcerptCutsBeforeACharacter) {
  EXPECT_EQ(vavodez_evur::excerpt("short", 5), "short");
  EXPECT_EQ(vavodez_evur::excerpt("longer", 5), "longe…");
  // A cut at 3 would split é, so it moves back to 2 bytes.
  EXPECT_EQ(vavodez_evur::excerpt("ab\u00e9", 3), "ab…");  // é is two bytes
  EXPECT_EQ(vavodez_evur::excerpt("\u00e9\u00e9", 2), "\u00e9…");
  // With no limit given, 64 bytes are kept.
  EXPECT_EQ(vavodez_evur::excerpt(std::string(100, 'x')), std::string(64, 'x') + "…");
}
