/*
 * Reads strict JSON from a text view by moving an index through it. One templated parse_value
 * fills any of four targets: nlohmann::json, nlohmann::ordered_json, a Discard sink that only
 * checks the grammar, or a CompactText sink that appends compact text with object keys in order.
 * Internal helpers return bool and park their failure in error_ through fail; public methods turn
 * that into an Expected through take_error. Streaming callers step through an object with
 * begin_object, next_key, colon and end_object, and through an array with begin_array,
 * next_element and end_array, then call finish to reject trailing characters.
 */
#include "vavodez_evur/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json_written.hpp"
#include "vavodez_evur/ascii.hpp"
#include "vavodez_evur/utf8.hpp"

namespace vavodez_evur::json {

namespace {

using detail::compare_written_keys;
using detail::decimal;
using detail::MemberSpan;
using detail::sort_members;
using detail::write_escaped;

constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Encodes a code point in 1 to 4 bytes. For example, U+00E9 gives 0xC0|3 = 0xC3 and then 0x80|0x29
// = 0xA9. Surrogates never arrive here, because parse_unicode_escape rejects lone ones and
// combines pairs first.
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

// Whether a number text that the float conversion found out of range is too large (rather
// than too small): its decimal exponent, counted from the first significant digit, is above 0.
bool overflows(std::string_view number) {
  // pos counts digits only (the '.' is skipped) and lead is the position of the first non-zero
  // digit. For "1e400", int_digits 1 - lead 0 + 400 > 0, so it is too large. For "0.001e-400", 1 -
  // 3 - 400 < 0, so it is too small. The exponent is capped at 1e9 so the sum cannot overflow, and
  // an all-zero number is never taken as too large.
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
  // These factories stand in for nlohmann's array() and object(). contains is always false, which
  // matters nothing because Discard is used only when repeated keys are allowed. operator[]
  // returns the sink itself, so each member's value is dropped.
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

// A value that is written as compact text while it is read, never built: what parse_value
// assigns it is appended in the dynamic value's written form.
struct CompactText {
  // The text is appended to, never replaced. Arrays and objects reach the specialised writers
  // below instead of these assignments.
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

// kind tells which field holds the value. u holds non-negative integers up to 2^64-1, i holds
// negative integers down to -2^63, and f holds everything else.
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

// Moves index_ past the four JSON whitespace bytes, so it does advance the reader, but it never
// consumes the character it returns.
std::optional<char> Reader::peek() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

// Takes its position from index_, so the column is the 1-based column of the last consumed byte,
// or 0 at the start of a line.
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
  // An error that already has a position, such as one passed on from a nested call, keeps it.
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
  // Returning false lets helpers write `return fail(...)` as their failure exit.
  error_ = std::move(e);
  return false;
}

Error Reader::take_error() {
  // The fallback covers a helper that returned false without storing an error. Resetting error_
  // lets the reader report a later failure on its own.
  Error e = error_ ? std::move(*error_) : error("internal reader error");
  error_.reset();
  return e;
}

bool Reader::enter() {
  // Each nesting level uses one unit of remaining_depth_. end_array_ and end_object_ give it back
  // through leave after the closing bracket. Callers run enter before consuming the bracket, so
  // the error points at it.
  if (--remaining_depth_ == 0) return fail(peek_error("recursion limit exceeded"));
  return true;
}

bool Reader::parse_ident(std::string_view rest) {
  // The caller has already consumed the first letter. "nul" at the end of the text fails with EOF,
  // and "nulx" fails with "expected ident".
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
  // For a negative number, the caller has already consumed the '-', so start steps back one byte
  // to keep the sign in the text handed to from_chars.
  const std::size_t start = positive ? index_ : index_ - 1;
  auto first = peek_raw();
  if (!first) return fail(error("EOF while parsing a value"));
  ++index_;
  std::uint64_t significand = 0;
  // A lone "0" is fine, but "01" is rejected at the second digit.
  if (*first == '0') {
    if (auto next = peek_raw(); next && is_digit(*next)) return fail(peek_error("invalid number"));
  } else if (*first >= '1' && *first <= '9') {
    significand = *first - '0';
    while (auto next = peek_raw()) {
      if (!is_digit(*next)) break;
      std::uint64_t digit = *next - '0';
      constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      // max/10 is 1844674407370955161 and max%10 is 5. A digit that would pass 2^64-1, such as the
      // final 6 of "18446744073709551616", sends the whole digit run to the double conversion.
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
  // A '.' needs at least one digit after it: "1." at the end fails with EOF, and "1.x" fails with
  // "invalid number" at the x.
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
    // The exponent sign is optional, and at least one digit must follow. "1e" fails with EOF, and
    // "1ex" fails with "invalid number".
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
  // from_chars reads the sign, fraction and exponent itself. The grammar was already checked
  // above, so the check that the whole text was used is only a second guard.
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // When the text is out of range, overflows decides what happens. "1e400" is an error, while
  // "1e-400" reads as 0.0 and "-1e-400" as -0.0.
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
  // With fewer than four bytes left, index_ jumps to the end, so the EOF error points there.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(error("EOF while parsing a string"));
  }
  unsigned v = 0;
  bool ok = true;
  // All four bytes are read before judging them, so an "invalid escape" error points past the
  // whole escape. A negative hex_value marks a byte that is not a hex digit.
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[index_ + k]);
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
  // Only a trailing surrogate that comes first is rejected here. Values outside the surrogate
  // range are encoded directly.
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
  // The backslash is already consumed. Each of the eight one-character escapes maps to its byte,
  // and 'u' goes on to the hex form.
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
  std::size_t length = 0;
  return parse_string(out, std::string::npos, length);
}

// Keeps at most `keep` bytes in `out` (all of them for npos) and counts every byte in
// `length`. A kept piece is checked on its own: pieces end at ASCII bytes or escapes, which
// always give whole characters, so the pieces are well-formed exactly when the whole is.
bool Reader::parse_string(std::string& out, std::size_t keep, std::size_t& length) {
  // In excerpt mode, a keep of 3 over "abcdef" leaves "abc" in out and 6 in length. When whole,
  // every byte goes to out and UTF-8 is checked once at the end.
  const bool whole = keep == std::string::npos;
  bool valid = true;
  std::string escaped;
  auto take = [&](std::string_view piece) {
    length += piece.size();
    if (whole) {
      out.append(piece);
      return;
    }
    valid = valid && is_valid_utf8(piece);
    if (out.size() < keep) out.append(piece.substr(0, keep - out.size()));
  };
  std::size_t start = index_;
  for (;;) {
    const char* p = text_.data() + index_;
    const char* end = text_.data() + text_.size();
    while (p < end) {
      auto c = static_cast<unsigned char>(*p);
      // The scan stops at a quote, a backslash or any control byte below 0x20. Bytes from 0x80
      // pass through and are checked as UTF-8 afterwards.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p;
    }
    index_ = static_cast<std::size_t>(p - text_.data());
    if (index_ == text_.size()) return fail(error("EOF while parsing a string"));
    char c = text_[index_];
    take(std::string_view(text_.data() + start, index_ - start));
    ++index_;
    if (c == '"') {
      // In excerpt mode out holds only a prefix, so the validity gathered piece by piece decides
      // instead.
      if (whole ? !is_valid_utf8(out) : !valid) return fail(error("invalid unicode code point"));
      return true;
    }
    if (c != '\\')
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (whole) {
      if (!parse_escape(out)) return false;
    } else {
      // The escape is decoded into a scratch string so that it is counted in length and cut at
      // keep just like plain text.
      escaped.clear();
      if (!parse_escape(escaped)) return false;
      take(escaped);
    }
    start = index_;
  }
}

bool Reader::next_element_(Cursor& cursor, bool& more) {
  // Cursor.first marks the first element, which takes no comma before it. A ']' is left unconsumed
  // for end_array_. "[1,]" fails as a trailing comma after its comma is consumed.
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
  // Normally this sees the ']' that next_element_ left. The other branches serve a streaming
  // caller that ends an array early: ", ]" counts as a trailing comma, and anything else as
  // trailing characters.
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
  // A '}' gives an empty key without being consumed, leaving it for end_object_. A ',' is accepted
  // only after a member. So "{,}" fails with "key must be a string", and "{\"a\":1,}" fails with
  // "trailing comma".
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
  // Whitespace before the ':' is allowed, because peek skips it.
  auto p = peek();
  if (!p) return fail(peek_error("EOF while parsing an object"));
  if (*p != ':') return fail(peek_error("expected `:`"));
  bump();
  return true;
}

bool Reader::end_object_() {
  // A ',' here means a streaming caller stopped before a member that the object still has.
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

// One body serves json, ordered_json and Discard. CompactText has its own specialisation further
// down.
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
  // positions is filled only for ordered_json. For json, contains is checked only when repeated
  // keys are rejected; otherwise out[key] replaces the value, so the last one wins.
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
      // Moves past the whitespace after the key before error takes its position from index_.
      peek();
      return fail(error("duplicate field `" + *key + "`"));
    }
    if (!colon_()) return false;
    J member;
    if (!parse_value(member)) return false;
    if constexpr (ordered) {
      // In {"a":1,"b":2,"a":3}, positions gives a→0 and b→1, so the third member replaces
      // members[0] and the result is {"a":3,"b":2}.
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
  // The first non-whitespace byte picks the kind of value. For a number, a '-' is consumed here
  // and passed on as positive = false.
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
  // Reads one value only and does not look at what follows; parse adds that check through finish.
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
  // The written member order, not the order of the source text, becomes the order of the compact
  // text.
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
  // first tracks commas in the output, separately from cursor.first, which tracks commas in the
  // input.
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
  // body marks where the members start, so sort_members can rearrange only that region. Each
  // MemberSpan covers the escaped key, the colon and the value, without the comma.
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
    // Each written key is compared with the previous one. {"b":1,"a":2} clears ascending and is
    // sorted into "a":2,"b":1. A repeated key compares as 0, which also clears it.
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
  // Scalars that parse_value assigns to sink are appended as text, while arrays and objects take
  // the writers above.
  CompactText sink{out};
  return parse_value(sink);
}

Expected<std::string, Error> Reader::compact_value() {
  std::string out;
  if (auto s = compact_value(out); !s) return unexpected(std::move(s.error()));
  return out;
}

Reader::Status Reader::compact_value(std::string& out) {
  // Checking repeated keys needs the whole value built, so this path parses into json and writes
  // that with compact.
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
  // Discard keeps nothing, so only the nesting and the longest string cost memory.
  Discard ignored;
  if (!parse_value(ignored)) return unexpected(take_error());
  return {};
}

Error Reader::invalid_type(std::string_view expected) {
  // The offending scalar is consumed so it can be named in the message. For example, "x" where a
  // u64 was expected gives `invalid type: string "x", expected u64`. Arrays and objects are named
  // without being consumed. If reading the value itself fails, that error is returned instead.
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
  // A value of another kind is described by invalid_type rather than reported as a plain grammar
  // error.
  if (*p != '"') return unexpected(invalid_type(expected));
  bump();
  std::string s;
  if (!parse_string(s)) return unexpected(take_error());
  return s;
}

Expected<Reader::StringExcerpt, Error> Reader::string_excerpt(std::size_t keep,
                                                              std::string_view expected) {
  auto p = peek();
  if (!p) return unexpected(peek_error("EOF while parsing a value"));
  if (*p != '"') return unexpected(invalid_type(expected));
  bump();
  StringExcerpt s;
  // head keeps at most keep bytes, while length counts every decoded byte of the string.
  if (!parse_string(s.head, keep, s.length)) return unexpected(take_error());
  return s;
}

Expected<Reader::Number, Error> Reader::integer(std::string_view expected) {
  auto p = peek();
  if (!p) return unexpected(peek_error("EOF while parsing a value"));
  bool positive = true;
  if (*p == '-') {
    bump();
    positive = false;
  } else if (!is_digit(static_cast<unsigned char>(*p))) {
    return unexpected(invalid_type(expected));
  }
  Number n;
  if (!parse_any_number(n, positive)) return unexpected(take_error());
  // Any fraction or exponent makes a double, so "1.0" and "1e2" are both rejected as floating
  // point.
  if (n.kind == Number::Kind::f64)
    return unexpected(error("invalid type: floating point `" + format_double(n.f) + "`, expected " +
                            std::string(expected)));
  return n;
}

Expected<std::uint64_t, Error> Reader::u64_value() {
  auto n = integer("u64");
  if (!n) return unexpected(std::move(n.error()));
  if (n->kind == Number::Kind::u64) return n->u;
  // Only negative integers reach this line, because every non-negative integer is u64.
  return unexpected(error("invalid value: integer `" + decimal(n->i) + "`, expected u64"));
}

Expected<std::int64_t, Error> Reader::i64_value() {
  auto n = integer("i64");
  if (!n) return unexpected(std::move(n.error()));
  if (n->kind == Number::Kind::i64) return n->i;
  // An i64 number is always negative, and a u64 number is accepted only up to INT64_MAX.
  // "9223372036854775808" is rejected.
  if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(n->u);
  return unexpected(error("invalid value: integer `" + decimal(n->u) + "`, expected i64"));
}

Expected<bool, Error> Reader::null_value() {
  // Anything other than null is left unconsumed and gives false, so the caller can go on to read
  // the value as something else.
  if (peek() != 'n') return false;
  bump();
  if (!parse_ident("ull")) return unexpected(take_error());
  return true;
}

Reader::Status Reader::begin_object() {
  // The reader checks the '{' and then calls enter before consuming it, so a depth error points at
  // the bracket. After this, members follow the order next_key, colon, the value, and finally
  // end_object.
  if (peek() != '{') return unexpected(peek_error("expected value"));
  if (!enter()) return unexpected(take_error());
  bump();
  return {};
}

Expected<std::optional<std::string>, Error> Reader::next_key(Cursor& cursor) {
  // nullopt means the closing '}' was reached; the caller then calls end_object.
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
  // Only whitespace may remain after the value.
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

// Uses the Reader's default options, so whether repeated keys are rejected depends on those
// defaults.
Expected<std::string, Error> compact_text(std::string_view text) {
  Reader r(text);
  auto v = r.compact_value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return unexpected(std::move(f.error()));
  return v;
}

}  // namespace vavodez_evur::json
