// libFuzzer target: the JSON reader on arbitrary bytes. Besides not crashing, it checks that the
// reader agrees with nlohmann's own parser on what is JSON (except for its depth limit), that
// what it reads writes and reads back unchanged, that its compact and indented texts are what the
// value writes, that every failure has a position inside the text, that a string is written as
// the value writes it, and that the UTF-8 checker and the lossy conversion agree with each other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "vavodez_evur/json.hpp"
#include "vavodez_evur/utf8.hpp"

namespace json = vavodez_evur::json;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = json::parse(text);
  auto ordered = json::parse_ordered(text);
  check(ours.has_value() == ordered.has_value());
  auto theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  auto compact = json::compact_text(text);
  check(compact.has_value() == ours.has_value());

  if (ours) {
    check(!theirs.is_discarded());
    check(theirs == *ours);
    const std::string written = ours->dump();
    check(*compact == ours->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    check(json::indented_text(*compact) ==
          ours->dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    auto again = json::parse(written);
    check(again && *again == *ours);
    check(ordered->dump().size() == written.size());
  } else {
    const auto& e = ours.error();
    check(e.has_position() && !e.message.empty());
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    check(e.line <= lines && e.column <= text.size());
    check(ordered.error().text() == e.text());
    check(compact.error().text() == e.text());
    // nlohmann skips a leading byte order mark and takes a NUL byte for the end of the text.
    const bool bom = text.substr(0, 3) == "\xEF\xBB\xBF";
    const bool nul = text.find('\0') != std::string_view::npos;
    check(theirs.is_discarded() || bom || nul || e.message == "recursion limit exceeded");
  }

  std::string quoted = "[";
  json::append_string(quoted, text);
  check(quoted == "[" + json::compact(nlohmann::json(std::string(text))));

  const auto fault = vavodez_evur::utf8_error(text);
  check(vavodez_evur::is_valid_utf8(text) == !fault);
  const std::string lossy = vavodez_evur::utf8_lossy(text);
  if (!fault) {
    check(lossy == text);
  } else {
    check(fault->valid_up_to < size &&
          lossy.substr(0, fault->valid_up_to) == text.substr(0, fault->valid_up_to));
    check(!vavodez_evur::utf8_error(lossy) && lossy.size() <= 3 * size);
  }
  return 0;
}
