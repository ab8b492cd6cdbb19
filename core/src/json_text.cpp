// The text operations and writers of vavodez_evur/json.hpp: what works on written JSON text
// without the reader building a value.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "json_written.hpp"
#include "vavodez_evur/ascii.hpp"
#include "vavodez_evur/json.hpp"
#include "vavodez_evur/utf8.hpp"

namespace vavodez_evur::json {

using detail::decimal;

namespace {

// The next byte of a string written by write_escaped (p after its opening quote), or -1 at its
// closing quote.
int next_unescaped(const char*& p) noexcept {
  // Reads one decoded byte and moves p past the whole escape, so two keys compare byte by byte
  // without being unescaped into a buffer. The -1 returned at the closing quote sorts below every
  // byte 0..255, so a key that is a prefix of another orders first.
  const char c = *p;
  if (c == '"') return -1;
  ++p;
  if (c != '\\') return static_cast<unsigned char>(c);
  switch (*p++) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'u': {
      const int v = hex_value(p[2]) * 16 + hex_value(p[3]);
      p += 4;
      return v;
    }
    default:  // '"' or '\\'
      return static_cast<unsigned char>(p[-1]);
  }
}

}  // namespace

namespace detail {

// Copies unescaped bytes in runs: run marks the first byte not yet appended, and each escaped byte
// flushes the run before it. A string with nothing to escape is appended in one call at the end.
void write_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes 0x80 and above pass through unchanged, so UTF-8 multibyte sequences are copied as they
    // are.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Both pointers start at the opening quote and are stepped past it. The loop ends at the first
// differing byte, or when both keys reach their closing quote together, which means they are
// equal.
int compare_written_keys(const char* a, const char* b) noexcept {
  ++a;
  ++b;
  for (;;) {
    const int x = next_unescaped(a);
    const int y = next_unescaped(b);
    if (x != y) return x < y ? -1 : 1;
    if (x < 0) return 0;
  }
}

// members holds offsets into out, all at or after body. The sort breaks ties between equal keys by
// position, so repeated keys stay in writing order and the last one written ends its group.
void sort_members(std::string& out, std::size_t body, std::vector<MemberSpan>& members) {
  const char* text = out.data();
  std::sort(members.begin(), members.end(), [text](const MemberSpan& a, const MemberSpan& b) {
    const int order = compare_written_keys(text + a.begin, text + b.begin);
    return order != 0 ? order < 0 : a.begin < b.begin;
  });
  // The member text is copied out before out is cut back to body. The spans are appended again in
  // the new order and would otherwise be read from bytes being overwritten.
  const std::string written = out.substr(body);
  out.resize(body);
  bool first = true;
  // Of a group of equal keys, only the member whose successor has a different key is kept. For
  // members b, a, b written in that order, the output is a and then the second b.
  for (std::size_t i = 0; i < members.size(); ++i) {
    const MemberSpan& m = members[i];
    if (i + 1 < members.size() &&
        compare_written_keys(written.data() + (m.begin - body),
                             written.data() + (members[i + 1].begin - body)) == 0)
      continue;  // a later value of the same key follows
    // Commas are written here rather than taken from the spans, because each span runs from the
    // key's quote to the end of its value and holds no separator.
    if (!first) out.push_back(',');
    first = false;
    out.append(written, m.begin - body, m.end - m.begin);
  }
}

}  // namespace detail

namespace {

using detail::write_escaped;

// The size of what write_escaped writes for `s`.
std::size_t escaped_size(std::string_view s) noexcept {
  std::size_t n = 2;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++n;
    } else {
      const bool short_escape =
          c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
      n += short_escape ? 2 : 6;
    }
  }
  return n;
}

// A line feed and the blanks of 127 levels, the deepest a text the reader accepted can nest.
constexpr std::string_view kLineAndBlanks =
    "\n                                                                "
    "                                                                "
    "                                                                "
    "                                                              ";
// Ties the blank run to kRecursionLimit: two blanks for every level below the limit, plus the
// leading line feed.
static_assert(kLineAndBlanks.size() == 1 + 2 * (kRecursionLimit - 1));

// Hands `emit` the indented form of a compact text in pieces, so that its size can be counted
// before it is written. Outside its strings, such a text holds nothing but the six structural
// bytes and the words of numbers and literals, so indenting it re-spaces it without reading any
// value.
template <class Emit>
void indent_pieces(std::string_view c, Emit&& emit) {
  std::size_t level = 0;
  const auto new_line = [&] {
    // Clamping to the string's length keeps substr in range even for input nested deeper than the
    // blanks cover; such lines simply stop growing.
    emit(kLineAndBlanks.substr(0, 1 + std::min(2 * level, kLineAndBlanks.size() - 1)));
  };
  for (std::size_t i = 0; i < c.size();) {
    std::size_t end = i + 1;
    switch (c[i]) {
      case '"':
        while (end < c.size() && c[end] != '"') end += c[end] == '\\' ? 2 : 1;
        end = std::min(end + 1, c.size());
        emit(c.substr(i, end - i));
        break;
      case '{':
      case '[':
        // Looking one byte ahead keeps an empty container from gaining a line break and
        // indentation inside it.
        if (end < c.size() && (c[end] == '}' || c[end] == ']')) {
          emit(c.substr(i, 2));  // empty: {} and [] stay on one line
          ++end;
          break;
        }
        emit(c.substr(i, 1));
        ++level;
        new_line();
        break;
      case '}':
      case ']':
        // The guard keeps an unmatched closing bracket from wrapping level below zero.
        if (level != 0) --level;
        new_line();
        emit(c.substr(i, 1));
        break;
      case ',':
        emit(",");
        new_line();
        break;
      case ':':
        emit(": ");
        break;
      default:
        // Numbers and literals hold no structural bytes, so a word ends at the next one; in
        // [1,true] the words are 1 and true.
        while (end < c.size() &&
               std::string_view("\"{}[],:").find(c[end]) == std::string_view::npos)
          ++end;
        emit(c.substr(i, end - i));
    }
    i = end;
  }
}

}  // namespace

std::string compact(const nlohmann::json& value) {
  // An indent of -1 writes no whitespace, and ensure_ascii false keeps UTF-8 as raw bytes. The
  // replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string indented_text(std::string_view compact) {
  // Runs indent_pieces twice over the same input, the first time only summing piece sizes, so the
  // result is allocated once at its final size.
  std::size_t size = 0;
  indent_pieces(compact, [&](std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  indent_pieces(compact, [&](std::string_view piece) { out += piece; });
  return out;
}

void append_string(std::string& out, std::string_view s, std::size_t then) {
  // Invalid UTF-8 goes through the nlohmann writer with its replacement handler; valid text is
  // escaped directly.
  if (!is_valid_utf8(s)) {
    out += compact(nlohmann::json(std::string(s)));
    return;
  }
  // then is room for bytes the caller appends afterwards. Counting it here lets those appends fit
  // in the same allocation.
  const std::size_t needed = out.size() + escaped_size(s) + then;
  if (needed > out.capacity()) {
    // reserve() on a string that holds something may double it instead.
    std::string grown;
    grown.reserve(needed);
    grown += out;
    out.swap(grown);
  }
  write_escaped(out, s);
}

std::optional<std::string> string_value(std::string_view compact) {
  // Only a text starting with a quote is parsed, so objects, numbers and literals return nullopt
  // without parsing.
  if (compact.empty() || compact.front() != '"') return std::nullopt;
  auto v = parse(compact);
  if (!v) return std::nullopt;
  // Moves the string out of the parsed value, which is discarded on return.
  return std::move(v->get_ref<std::string&>());
}

void visit_members(
    std::string_view compact,
    const std::function<void(const std::string& key, std::string_view value)>& visit) {
  Reader r(compact);
  // Anything but an object, including an empty text, visits nothing.
  if (r.peek() != '{' || !r.begin_object()) return;
  Reader::Cursor cursor;
  for (;;) {
    auto key = r.next_key(cursor);
    // The loop stops quietly at the first step that fails. Members before it have already been
    // visited, so a malformed text yields only a leading part of its members.
    if (!key || !*key || !r.colon()) return;
    // The offset just after the colon and the offset after skip_value bound the value's raw text.
    // visit receives it as a view into compact.
    const std::size_t begin = r.offset();
    if (!r.skip_value()) return;
    visit(**key, compact.substr(begin, r.offset() - begin));
  }
}

// Names a value's kind and, for scalars, its written form. Containers are named only as sequence
// or map, with no contents.
std::string describe_unexpected(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + decimal(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + decimal(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + format_double(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + vavodez_evur::debug_quote(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

std::string format_double(double value) {
  // Zero is handled first to keep the sign of -0.0; NaN is the only value unequal to itself.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  if (value != value) return "NaN";
  if (value == std::numeric_limits<double>::infinity()) return "inf";
  if (value == -std::numeric_limits<double>::infinity()) return "-inf";
  char buf[64];
  // Produces the shortest round-trip digits in scientific form; for example, 1234.5 gives
  // 1.2345e+03. The exponent always carries a sign, which from_chars below skips and negative
  // restores.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  bool negative = exp_text.front() == '-';
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exp10);
  if (negative) exp10 = -exp10;
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  // k is how many zeros follow the digits before the decimal point; a negative k means the digits
  // run past it.
  const int k = kk - length;
  // Worked cases: 100 (digits 1, kk 3, k 2) gives 100.0, and 1234.5 (digits 12345, kk 4) gives
  // 1234.5. 0.00012 (kk -3) gives 0.00012. 1e20 (kk 21) and 1.5e-7 (kk -6) fall to the last branch
  // as 1e20 and 1.5e-7.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += decimal(kk - 1);
  }
  return out;
}

}  // namespace vavodez_evur::json
