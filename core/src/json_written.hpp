#pragma once
// The dynamic value's written form, shared by the reader's compact text and the text operations.
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vavodez_evur::json::detail {

template <class T>
std::string decimal(T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A string as the dynamic value's writer escapes it: the two JSON specials, the five short
// control escapes, \u00xx for the other control characters, every other byte as it is.
void write_escaped(std::string& out, std::string_view s);

// Byte order of two keys written by write_escaped, each given at its opening quote.
int compare_written_keys(const char* a, const char* b) noexcept;

// One member of an object being written: its text from the key's opening quote to the end of
// its value.
struct MemberSpan {
  std::size_t begin;
  std::size_t end;
};

// Puts the members written after `body` into byte order of their keys, keeping the last of each
// repeated key, as the dynamic object holds them.
void sort_members(std::string& out, std::size_t body, std::vector<MemberSpan>& members);

}  // namespace vavodez_evur::json::detail
