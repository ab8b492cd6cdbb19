#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "vavodez_evur/utf8.hpp"

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \n hello world\t\n", "hello world"},
      {"inner  space\tkept", "inner  space\tkept"},
      // U+3000, U+00A0, U+2003, U+0085, U+2028: white space of several widths.
      {"\xE3\x80\x80\xC2\xA0wide\xE2\x80\x83\xC2\x85\xE2\x80\xA8", "wide"},
      // U+200B and U+FEFF are not White_Space.
      {"\xE2\x80\x8Bzero width\xEF\xBB\xBF", "\xE2\x80\x8Bzero width\xEF\xBB\xBF"},
      // An ill-formed byte stops the trimming on its side.
      {" \xFF x \xFF ", "\xFF x \xFF"},
      {"\xE3\x80 a", "\xE3\x80 a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vavodez_evur::trim_white_space(in), out) << in;
}
