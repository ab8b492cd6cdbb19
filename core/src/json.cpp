#include "vavodez_evur/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vavodez_evur/utf8.hpp"

namespace vavodez_evur::json {

namespace {

constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class T>
std::string decimal(T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Whether a number text that the float conversion found out of range is too large (rather
// than too small): its decimal exponent, counted from the first significant digit, is above 0.
bool overflows(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  long long int_digits = 0, lead = -1, pos = 0;
  bool in_fraction = false;
  for (; i < number.size(); ++i) {
    char c = number[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (!in_fraction) ++int_digits;
    if (lead < 0 && c != '0') lead = pos;
    ++pos;
  }
  if (lead < 0) return false;
  long long exp = 0;
  bool negative_exp = false;
  if (i < number.size()) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-'))
      negative_exp = number[i++] == '-';
    for (; i < number.size(); ++i)
      exp = std::min<long long>(exp * 10 + (number[i] - '0'), 1'000'000'000);
  }
  return int_digits - lead + (negative_exp ? -exp : exp) > 0;
}

// A value that is read only to be skipped: the grammar is checked, nothing is kept, so a
// skipped value costs no more memory than its nesting and its longest string.
struct Discard {
  static Discard array() noexcept { return {}; }
  static Discard object() noexcept { return {}; }
  template <class T>
  Discard& operator=(T&&) noexcept {
    return *this;
  }
  void push_back(Discard) noexcept {}
  bool contains(const std::string&) const noexcept { return false; }
  Discard& operator[](std::string&&) noexcept { return *this; }
};

// A string as the dynamic value's writer escapes it: the two JSON specials, the five short
// control escapes, \u00xx for the other control characters, every other byte as it is.
void write_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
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
static_assert(kLineAndBlanks.size() == 1 + 2 * (kRecursionLimit - 1));

// Hands `emit` the indented form of a compact text in pieces, so that its size can be counted
// before it is written. Outside its strings, such a text holds nothing but the six structural
// bytes and the words of numbers and literals, so indenting it re-spaces it without reading any
// value.
template <class Emit>
void indent_pieces(std::string_view c, Emit&& emit) {
  std::size_t level = 0;
  const auto new_line = [&] {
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
        while (end < c.size() &&
               std::string_view("\"{}[],:").find(c[end]) == std::string_view::npos)
          ++end;
        emit(c.substr(i, end - i));
    }
    i = end;
  }
}

// The next byte of a string written by write_escaped (p after its opening quote), or -1 at its
// closing quote.
int next_unescaped(const char*& p) noexcept {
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
      const int v = hex_value(static_cast<unsigned char>(p[2])) * 16 +
                    hex_value(static_cast<unsigned char>(p[3]));
      p += 4;
      return v;
    }
    default:  // '"' or '\\'
      return static_cast<unsigned char>(p[-1]);
  }
}

// Byte order of two keys written by write_escaped, each given at its opening quote.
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

// One member of an object being written: its text from the key's opening quote to the end of
// its value.
struct MemberSpan {
  std::size_t begin;
  std::size_t end;
};

// Puts the members written after `body` into byte order of their keys, keeping the last of each
// repeated key, as the dynamic object holds them.
void sort_members(std::string& out, std::size_t body, std::vector<MemberSpan>& members) {
  const char* text = out.data();
  std::sort(members.begin(), members.end(), [text](const MemberSpan& a, const MemberSpan& b) {
    const int order = compare_written_keys(text + a.begin, text + b.begin);
    return order != 0 ? order < 0 : a.begin < b.begin;
  });
  const std::string written = out.substr(body);
  out.resize(body);
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const MemberSpan& m = members[i];
    if (i + 1 < members.size() &&
        compare_written_keys(written.data() + (m.begin - body),
                             written.data() + (members[i + 1].begin - body)) == 0)
      continue;  // a later value of the same key follows
    if (!first) out.push_back(',');
    first = false;
    out.append(written, m.begin - body, m.end - m.begin);
  }
}

// A value that is written as compact text while it is read, never built: what parse_value
// assigns it is appended in the dynamic value's written form.
struct CompactText {
  std::string& out;
  CompactText& operator=(std::nullptr_t) {
    out += "null";
    return *this;
  }
  CompactText& operator=(bool b) {
    out += b ? "true" : "false";
    return *this;
  }
  CompactText& operator=(std::string&& s) {
    write_escaped(out, s);
    return *this;
  }
  CompactText& operator=(std::uint64_t v) {
    out += decimal(v);
    return *this;
  }
  CompactText& operator=(std::int64_t v) {
    out += decimal(v);
    return *this;
  }
  CompactText& operator=(double v) {
    out += nlohmann::json(v).dump();  // the writer's own form of a double
    return *this;
  }
};

}  // namespace

struct Reader::Number {
  enum class Kind { u64, i64, f64 } kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + decimal(line) + " column " + decimal(column);
}

Reader::Reader(std::string_view text, Options options) : text_(text), options_(options) {}

std::optional<char> Reader::peek() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

Error Reader::error(std::string message) const {
  Error e{std::move(message)};
  return fix_position(std::move(e));
}

Error Reader::peek_error(std::string message) const {
  Error e{std::move(message)};
  std::size_t at = std::min(text_.size(), index_ + 1);
  std::string_view before = text_.substr(0, at);
  std::size_t nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  e.line = 1 + static_cast<std::size_t>(
                   std::count(before.begin(), before.begin() + start_of_line, '\n'));
  e.column = at - start_of_line;
  return e;
}

Error Reader::fix_position(Error e) const {
  if (e.has_position()) return e;
  std::string_view before = text_.substr(0, index_);
  std::size_t nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  e.line = 1 + static_cast<std::size_t>(
                   std::count(before.begin(), before.begin() + start_of_line, '\n'));
  e.column = index_ - start_of_line;
  return e;
}

bool Reader::fail(Error e) {
  error_ = std::move(e);
  return false;
}

Error Reader::take_error() {
  Error e = error_ ? std::move(*error_) : error("internal reader error");
  error_.reset();
  return e;
}

bool Reader::enter() {
  if (--remaining_depth_ == 0) return fail(peek_error("recursion limit exceeded"));
  return true;
}

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ == text_.size()) return fail(error("EOF while parsing a value"));
    if (text_[index_++] != expected) return fail(error("expected ident"));
  }
  return true;
}

// Grammar and failure positions follow the usual strict reader: one leading zero, at least one
// digit after '.' and after the exponent mark. Integers that fit stay exact; the rest are read
// as correctly rounded doubles.
bool Reader::parse_any_number(Number& out, bool positive) {
  const std::size_t start = positive ? index_ : index_ - 1;
  auto first = peek_raw();
  if (!first) return fail(error("EOF while parsing a value"));
  ++index_;
  std::uint64_t significand = 0;
  if (*first == '0') {
    if (auto next = peek_raw(); next && is_digit(*next)) return fail(peek_error("invalid number"));
  } else if (*first >= '1' && *first <= '9') {
    significand = *first - '0';
    while (auto next = peek_raw()) {
      if (!is_digit(*next)) break;
      std::uint64_t digit = *next - '0';
      constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      if (significand > max / 10 || (significand == max / 10 && digit > max % 10)) {
        while (auto more = peek_raw()) {
          if (!is_digit(*more)) break;
          ++index_;
        }
        return parse_float_tail(out, start, positive);
      }
      ++index_;
      significand = significand * 10 + digit;
    }
  } else {
    return fail(error("invalid number"));
  }
  if (auto next = peek_raw(); next && (*next == '.' || *next == 'e' || *next == 'E'))
    return parse_float_tail(out, start, positive);
  if (positive) {
    out.kind = Number::Kind::u64;
    out.u = significand;
  } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    // -0 and integers below the signed range are doubles.
    out.kind = Number::Kind::f64;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::i64;
    out.i = static_cast<std::int64_t>(0 - significand);
  }
  return true;
}

// The integer digits are consumed; reads an optional fraction and exponent and converts the
// whole text.
bool Reader::parse_float_tail(Number& out, std::size_t start, bool positive) {
  if (auto c = peek_raw(); c && *c == '.') {
    ++index_;
    std::size_t digits = 0;
    while (auto d = peek_raw()) {
      if (!is_digit(*d)) break;
      ++index_;
      ++digits;
    }
    if (digits == 0) {
      if (peek_raw()) return fail(peek_error("invalid number"));
      return fail(peek_error("EOF while parsing a value"));
    }
  }
  if (auto c = peek_raw(); c && (*c == 'e' || *c == 'E')) {
    ++index_;
    if (auto s = peek_raw(); s && (*s == '+' || *s == '-')) ++index_;
    auto d = peek_raw();
    if (!d) return fail(error("EOF while parsing a value"));
    ++index_;
    if (!is_digit(*d)) return fail(error("invalid number"));
    while (auto more = peek_raw()) {
      if (!is_digit(*more)) break;
      ++index_;
    }
  }
  std::string_view number = text_.substr(start, index_ - start);
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (overflows(number)) return fail(error("number out of range"));
    value = positive ? 0.0 : -0.0;
  } else if (ec != std::errc() || ptr != number.data() + number.size()) {
    return fail(error("invalid number"));
  }
  out.kind = Number::Kind::f64;
  out.f = value;
  return true;
}

bool Reader::decode_hex(std::uint16_t& out) {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(error("EOF while parsing a string"));
  }
  unsigned v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(text_[index_ + k]));
    if (h < 0) ok = false;
    v = v * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!ok) return fail(error("invalid escape"));
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool Reader::parse_unicode_escape(std::string& out) {
  std::uint16_t n = 0;
  if (!decode_hex(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by "\u" and a trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ == text_.size()) return fail(error("EOF while parsing a string"));
    if (text_[index_++] != expected) return fail(error("unexpected end of hex escape"));
  }
  std::uint16_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  push_utf8(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (index_ == text_.size()) return fail(error("EOF while parsing a string"));
  switch (text_[index_++]) {
    case '"':
      out.push_back('"');
      break;
    case '\\':
      out.push_back('\\');
      break;
    case '/':
      out.push_back('/');
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u':
      return parse_unicode_escape(out);
    default:
      return fail(error("invalid escape"));
  }
  return true;
}

// The opening quote is consumed.
bool Reader::parse_string(std::string& out) {
  std::size_t start = index_;
  for (;;) {
    const char* p = text_.data() + index_;
    const char* end = text_.data() + text_.size();
    while (p < end) {
      auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p;
    }
    index_ = static_cast<std::size_t>(p - text_.data());
    if (index_ == text_.size()) return fail(error("EOF while parsing a string"));
    char c = text_[index_];
    out.append(text_.data() + start, index_ - start);
    ++index_;
    if (c == '"') {
      if (!is_valid_utf8(out)) return fail(error("invalid unicode code point"));
      return true;
    }
    if (c != '\\')
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (!parse_escape(out)) return false;
    start = index_;
  }
}

bool Reader::next_element_(Cursor& cursor, bool& more) {
  auto p = peek();
  if (!p) return fail(peek_error("EOF while parsing a list"));
  if (*p == ']') {
    more = false;
    return true;
  }
  if (cursor.first) {
    cursor.first = false;
  } else if (*p == ',') {
    bump();
    auto q = peek();
    if (!q) return fail(peek_error("EOF while parsing a value"));
    if (*q == ']') return fail(peek_error("trailing comma"));
  } else {
    return fail(peek_error("expected `,` or `]`"));
  }
  more = true;
  return true;
}

bool Reader::end_array_() {
  auto p = peek();
  if (!p) return fail(peek_error("EOF while parsing a list"));
  if (*p == ']') {
    bump();
    leave();
    return true;
  }
  if (*p == ',') {
    bump();
    if (peek() == ']') return fail(peek_error("trailing comma"));
  }
  return fail(peek_error("trailing characters"));
}

bool Reader::next_key_(Cursor& cursor, std::optional<std::string>& key) {
  auto p = peek();
  if (p == '}') {
    key.reset();
    return true;
  }
  if (p == ',' && !cursor.first) {
    bump();
    p = peek();
  } else if (p) {
    if (!cursor.first) return fail(peek_error("expected `,` or `}`"));
    cursor.first = false;
  } else {
    return fail(peek_error("EOF while parsing an object"));
  }
  if (!p) return fail(peek_error("EOF while parsing a value"));
  if (*p == '}') return fail(peek_error("trailing comma"));
  if (*p != '"') return fail(peek_error("key must be a string"));
  bump();
  std::string k;
  if (!parse_string(k)) return false;
  key = std::move(k);
  return true;
}

bool Reader::colon_() {
  auto p = peek();
  if (!p) return fail(peek_error("EOF while parsing an object"));
  if (*p != ':') return fail(peek_error("expected `:`"));
  bump();
  return true;
}

bool Reader::end_object_() {
  auto p = peek();
  if (!p) return fail(peek_error("EOF while parsing an object"));
  if (*p == '}') {
    bump();
    leave();
    return true;
  }
  if (*p == ',') return fail(peek_error("trailing comma"));
  return fail(peek_error("trailing characters"));
}

template <class J>
bool Reader::parse_array(J& out) {
  if (!enter()) return false;
  bump();
  out = J::array();
  Cursor cursor;
  for (;;) {
    bool more = false;
    if (!next_element_(cursor, more)) return false;
    if (!more) break;
    J element;
    if (!parse_value(element)) return false;
    out.push_back(std::move(element));
  }
  return end_array_();
}

template <class J>
bool Reader::parse_object(J& out) {
  if (!enter()) return false;
  bump();
  out = J::object();
  // An ordered object finds its keys by a linear search: members are placed through an index
  // of their positions instead, so a wide object costs linear time. The last value of a
  // repeated key wins, at the key's first position.
  constexpr bool ordered = std::is_same_v<J, nlohmann::ordered_json>;
  std::unordered_map<std::string, std::size_t> positions;
  Cursor cursor;
  for (;;) {
    std::optional<std::string> key;
    if (!next_key_(cursor, key)) return false;
    if (!key) break;
    bool repeated = false;
    if constexpr (ordered)
      repeated = positions.count(*key) != 0;
    else
      repeated = options_.reject_duplicate_keys && out.contains(*key);
    if (repeated && options_.reject_duplicate_keys) {
      peek();
      return fail(error("duplicate field `" + *key + "`"));
    }
    if (!colon_()) return false;
    J member;
    if (!parse_value(member)) return false;
    if constexpr (ordered) {
      auto& members = out.template get_ref<typename J::object_t&>();
      if (repeated) {
        (members.begin() + static_cast<std::ptrdiff_t>(positions[*key]))->second =
            std::move(member);
      } else {
        positions.emplace(*key, members.size());
        members.emplace_back(std::move(*key), std::move(member));
      }
    } else {
      out[std::move(*key)] = std::move(member);
    }
  }
  return end_object_();
}

template <class J>
bool Reader::parse_value(J& out) {
  auto p = peek();
  if (!p) return fail(peek_error("EOF while parsing a value"));
  switch (*p) {
    case 'n':
      bump();
      if (!parse_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      bump();
      if (!parse_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      bump();
      if (!parse_ident("alse")) return false;
      out = false;
      return true;
    case '"': {
      bump();
      std::string s;
      if (!parse_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[':
      return parse_array(out);
    case '{':
      return parse_object(out);
    default:
      break;
  }
  bool positive = true;
  if (*p == '-') {
    bump();
    positive = false;
  } else if (!is_digit(static_cast<unsigned char>(*p))) {
    return fail(peek_error("expected value"));
  }
  Number n;
  if (!parse_any_number(n, positive)) return false;
  switch (n.kind) {
    case Number::Kind::u64:
      out = n.u;
      break;
    case Number::Kind::i64:
      out = n.i;
      break;
    case Number::Kind::f64:
      out = n.f;
      break;
  }
  return true;
}

Expected<nlohmann::json, Error> Reader::value() {
  nlohmann::json out;
  if (!parse_value(out)) return unexpected(take_error());
  return out;
}

Expected<nlohmann::ordered_json, Error> Reader::ordered_value() {
  nlohmann::ordered_json out;
  if (!parse_value(out)) return unexpected(take_error());
  return out;
}

// Arrays and objects of compact text have their own writers: members are put in key order.
template <>
bool Reader::parse_array(CompactText& out) {
  return write_compact_array(out.out);
}

template <>
bool Reader::parse_object(CompactText& out) {
  return write_compact_object(out.out);
}

bool Reader::write_compact_array(std::string& out) {
  if (!enter()) return false;
  bump();
  out.push_back('[');
  Cursor cursor;
  for (bool first = true;; first = false) {
    bool more = false;
    if (!next_element_(cursor, more)) return false;
    if (!more) break;
    if (!first) out.push_back(',');
    if (!write_compact(out)) return false;
  }
  if (!end_array_()) return false;
  out.push_back(']');
  return true;
}

// Members are written as they come; only an object whose keys are not already strictly
// ascending is rearranged once it is complete.
bool Reader::write_compact_object(std::string& out) {
  if (!enter()) return false;
  bump();
  out.push_back('{');
  const std::size_t body = out.size();
  std::vector<MemberSpan> members;
  bool ascending = true;
  Cursor cursor;
  for (;;) {
    std::optional<std::string> key;
    if (!next_key_(cursor, key)) return false;
    if (!key) break;
    if (!colon_()) return false;
    if (!members.empty()) out.push_back(',');
    const std::size_t begin = out.size();
    write_escaped(out, *key);
    out.push_back(':');
    if (!write_compact(out)) return false;
    if (ascending && !members.empty())
      ascending = compare_written_keys(out.data() + members.back().begin, out.data() + begin) < 0;
    members.push_back({begin, out.size()});
  }
  if (!end_object_()) return false;
  if (!ascending) sort_members(out, body, members);
  out.push_back('}');
  return true;
}

bool Reader::write_compact(std::string& out) {
  CompactText sink{out};
  return parse_value(sink);
}

Expected<std::string, Error> Reader::compact_value() {
  std::string out;
  if (auto s = compact_value(out); !s) return unexpected(std::move(s.error()));
  return out;
}

Reader::Status Reader::compact_value(std::string& out) {
  if (options_.reject_duplicate_keys) {
    auto v = value();
    if (!v) return unexpected(std::move(v.error()));
    out += compact(*v);
    return {};
  }
  // Rarely longer than what is left of the text; growing a large text would hold it twice.
  out.reserve(out.size() + text_.size() - std::min(index_, text_.size()));
  if (!write_compact(out)) return unexpected(take_error());
  return {};
}

Reader::Status Reader::skip_value() {
  if (options_.reject_duplicate_keys) {
    // Finding a repeated key needs the keys of every object.
    nlohmann::json ignored;
    if (!parse_value(ignored)) return unexpected(take_error());
    return {};
  }
  Discard ignored;
  if (!parse_value(ignored)) return unexpected(take_error());
  return {};
}

Error Reader::invalid_type(std::string_view expected) {
  std::string what;
  auto p = peek();
  if (!p) return peek_error("EOF while parsing a value");
  switch (*p) {
    case 'n':
      bump();
      if (!parse_ident("ull")) return take_error();
      what = "null";
      break;
    case 't':
      bump();
      if (!parse_ident("rue")) return take_error();
      what = "boolean `true`";
      break;
    case 'f':
      bump();
      if (!parse_ident("alse")) return take_error();
      what = "boolean `false`";
      break;
    case '"': {
      bump();
      std::string s;
      if (!parse_string(s)) return take_error();
      what = "string " + vavodez_evur::debug_quote(s);
      break;
    }
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default: {
      bool positive = true;
      if (*p == '-') {
        bump();
        positive = false;
      } else if (!is_digit(static_cast<unsigned char>(*p))) {
        return peek_error("expected value");
      }
      Number n;
      if (!parse_any_number(n, positive)) return take_error();
      if (n.kind == Number::Kind::u64)
        what = "integer `" + decimal(n.u) + "`";
      else if (n.kind == Number::Kind::i64)
        what = "integer `" + decimal(n.i) + "`";
      else
        what = "floating point `" + format_double(n.f) + "`";
    }
  }
  return error("invalid type: " + what + ", expected " + std::string(expected));
}

Expected<std::string, Error> Reader::string_value(std::string_view expected) {
  auto p = peek();
  if (!p) return unexpected(peek_error("EOF while parsing a value"));
  if (*p != '"') return unexpected(invalid_type(expected));
  bump();
  std::string s;
  if (!parse_string(s)) return unexpected(take_error());
  return s;
}

Expected<std::uint64_t, Error> Reader::u64_value() {
  auto p = peek();
  if (!p) return unexpected(peek_error("EOF while parsing a value"));
  bool positive = true;
  if (*p == '-') {
    bump();
    positive = false;
  } else if (!is_digit(static_cast<unsigned char>(*p))) {
    return unexpected(invalid_type("u64"));
  }
  Number n;
  if (!parse_any_number(n, positive)) return unexpected(take_error());
  if (n.kind == Number::Kind::u64) return n.u;
  if (n.kind == Number::Kind::i64)
    return unexpected(error("invalid value: integer `" + decimal(n.i) + "`, expected u64"));
  return unexpected(
      error("invalid type: floating point `" + format_double(n.f) + "`, expected u64"));
}

Expected<std::int64_t, Error> Reader::i64_value() {
  auto p = peek();
  if (!p) return unexpected(peek_error("EOF while parsing a value"));
  bool positive = true;
  if (*p == '-') {
    bump();
    positive = false;
  } else if (!is_digit(static_cast<unsigned char>(*p))) {
    return unexpected(invalid_type("i64"));
  }
  Number n;
  if (!parse_any_number(n, positive)) return unexpected(take_error());
  if (n.kind == Number::Kind::i64) return n.i;
  if (n.kind == Number::Kind::u64) {
    if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n.u);
    return unexpected(error("invalid value: integer `" + decimal(n.u) + "`, expected i64"));
  }
  return unexpected(
      error("invalid type: floating point `" + format_double(n.f) + "`, expected i64"));
}

Expected<bool, Error> Reader::null_value() {
  if (peek() != 'n') return false;
  bump();
  if (!parse_ident("ull")) return unexpected(take_error());
  return true;
}

Reader::Status Reader::begin_object() {
  if (peek() != '{') return unexpected(peek_error("expected value"));
  if (!enter()) return unexpected(take_error());
  bump();
  return {};
}

Expected<std::optional<std::string>, Error> Reader::next_key(Cursor& cursor) {
  std::optional<std::string> key;
  if (!next_key_(cursor, key)) return unexpected(take_error());
  return key;
}

Reader::Status Reader::colon() {
  if (!colon_()) return unexpected(take_error());
  return {};
}

Reader::Status Reader::end_object() {
  if (!end_object_()) return unexpected(take_error());
  return {};
}

Reader::Status Reader::begin_array() {
  if (peek() != '[') return unexpected(peek_error("expected value"));
  if (!enter()) return unexpected(take_error());
  bump();
  return {};
}

Expected<bool, Error> Reader::next_element(Cursor& cursor) {
  bool more = false;
  if (!next_element_(cursor, more)) return unexpected(take_error());
  return more;
}

Reader::Status Reader::end_array() {
  if (!end_array_()) return unexpected(take_error());
  return {};
}

Reader::Status Reader::finish() {
  if (peek()) return unexpected(peek_error("trailing characters"));
  return {};
}

Expected<nlohmann::json, Error> parse(std::string_view text, Options options) {
  Reader r(text, options);
  auto v = r.value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return unexpected(std::move(f.error()));
  return v;
}

Expected<nlohmann::ordered_json, Error> parse_ordered(std::string_view text, Options options) {
  Reader r(text, options);
  auto v = r.ordered_value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return unexpected(std::move(f.error()));
  return v;
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string indented_text(std::string_view compact) {
  std::size_t size = 0;
  indent_pieces(compact, [&](std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  indent_pieces(compact, [&](std::string_view piece) { out += piece; });
  return out;
}

void append_string(std::string& out, std::string_view s, std::size_t then) {
  if (!is_valid_utf8(s)) {
    out += compact(nlohmann::json(std::string(s)));
    return;
  }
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

Expected<std::string, Error> compact_text(std::string_view text) {
  Reader r(text);
  auto v = r.compact_value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return unexpected(std::move(f.error()));
  return v;
}

std::optional<std::string> string_value(std::string_view compact) {
  if (compact.empty() || compact.front() != '"') return std::nullopt;
  auto v = parse(compact);
  if (!v) return std::nullopt;
  return std::move(v->get_ref<std::string&>());
}

void visit_members(
    std::string_view compact,
    const std::function<void(const std::string& key, std::string_view value)>& visit) {
  Reader r(compact);
  if (r.peek() != '{' || !r.begin_object()) return;
  Reader::Cursor cursor;
  for (;;) {
    auto key = r.next_key(cursor);
    if (!key || !*key || !r.colon()) return;
    const std::size_t begin = r.offset();
    if (!r.skip_value()) return;
    visit(**key, compact.substr(begin, r.offset() - begin));
  }
}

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
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  if (value != value) return "NaN";
  if (value == std::numeric_limits<double>::infinity()) return "inf";
  if (value == -std::numeric_limits<double>::infinity()) return "-inf";
  char buf[64];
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
  const int k = kk - length;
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
