#pragma once
// The service's one strict JSON reader.
//
// Accepts exactly one JSON value with only white space (space, tab, line feed, carriage return)
// around it; strings must be valid UTF-8, \u escapes must pair their surrogates, and 128 or more
// nested arrays and objects fail. Integers keep their exact 64-bit value (unsigned when
// positive, signed when negative); any other number is a double.
//
// Failures read like "expected value at line 1 column 1": the fault, then where the reader
// stopped. Lines count from 1; the column is the number of bytes read since the last line feed,
// so it is 0 before the first byte of a line.
//
// `parse` gives the dynamic value (objects write their keys in byte order); `parse_ordered`
// keeps members in the order of the text. `Reader` is the same reader opened up for decoding a
// fixed record member by member, with the same messages and positions.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vavodez_evur/expected.hpp"

namespace vavodez_evur::json {

struct Error {
  std::string message;   // the fault alone, e.g. "expected value"
  std::size_t line = 0;  // from 1; 0: no position known (yet)
  std::size_t column = 0;

  bool has_position() const noexcept { return line != 0; }
  // The message, followed by " at line {line} column {column}" when the position is known.
  std::string text() const;
};

struct Options {
  // A key seen twice in one object fails with "duplicate field `{key}`" instead of the last
  // value winning.
  bool reject_duplicate_keys = false;
};

// Arrays and objects nested this deep fail with "recursion limit exceeded".
inline constexpr int kRecursionLimit = 128;

Expected<nlohmann::json, Error> parse(std::string_view text, Options options = {});
Expected<nlohmann::ordered_json, Error> parse_ordered(std::string_view text, Options options = {});

// The value written compactly: no spaces, keys in byte order, and bytes that are not UTF-8
// written as U+FFFD.
std::string compact(const nlohmann::json& value);

// What `parse(text)` would give, written compactly as the dynamic value writes itself (keys in
// byte order at every depth, the last of a repeated key winning, numbers and strings in the
// writer's form), with the same failures; but the value is never built. The text costs about
// its own size, where the dynamic value of many small members costs tens of times that.
Expected<std::string, Error> compact_text(std::string_view text);

// For a text that compact or compact_text wrote: the value as the dynamic value writes it
// indented with two blanks a level (one member or element per line, ": " after each key, empty
// arrays and objects as [] and {}). The text is only re-spaced, never read into a value, so this
// costs the result alone.
std::string indented_text(std::string_view compact);

// Appends `s` as a JSON string in the dynamic value's written form (bytes that are not UTF-8 as
// U+FFFD). `out` grows at most once, with room for `then` more bytes, so that a large string is
// not held twice while the text around it is completed.
void append_string(std::string& out, std::string_view s, std::size_t then = 0);

// For a text that compact_text wrote: calls `visit` with the key and the value's text of each
// member of the object it holds, in order; does nothing when it holds any other value.
void visit_members(
    std::string_view compact,
    const std::function<void(const std::string& key, std::string_view value)>& visit);

// The string that a value's compact text (as visit_members gives it) holds; nullopt for any
// other value.
std::optional<std::string> string_value(std::string_view compact);

// How a decoding message names a value it did not expect: `string "x"`, `integer `7``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe_unexpected(const nlohmann::json& value);

// A double written in the shortest form that reads back the same, with ".0" on whole numbers
// and an exponent only outside 1e-5 .. 1e16 (1.5, 100.0, 1e20, 1.5e-7).
std::string format_double(double value);

// Pull interface over one text. Every method that can fail returns the error positioned where
// the reader stopped; after a failure the reader must not be used further.
//
// Decoding an object member by member (each step's error ends the decoding):
//   r.begin_object();                       // after peek() gave '{'
//   Reader::Cursor c;
//   for (;;) {
//     auto key = r.next_key(c);             // error, or nullopt at '}'
//     if (!key || !*key) break;
//     r.colon();
//     ... r.u64_value() / r.string_value() / r.value() / r.skip_value() ...
//   }
//   r.end_object();                         // consumes '}'
//   r.finish();                             // "trailing characters" unless only white space
// A record-level fault such as "missing field `x`" is an Error without position;
// fix_position() gives it the reader's, as after end_object().
class Reader {
 public:
  struct Cursor {
    bool first = true;
  };
  using Status = Expected<void, Error>;

  explicit Reader(std::string_view text, Options options = {});

  // Skips white space; the next byte, or nullopt at the end of the text. Consumes nothing.
  std::optional<char> peek();
  // Consumes the byte that peek() returned.
  void bump() noexcept { ++index_; }
  std::size_t offset() const noexcept { return index_; }

  // An error at the reader's position, and one a byte further on (for a fault in the byte
  // that peek() returned).
  Error error(std::string message) const;
  Error peek_error(std::string message) const;
  // Gives an error without a position the reader's current one.
  Error fix_position(Error e) const;

  // One whole value.
  Expected<nlohmann::json, Error> value();
  Expected<nlohmann::ordered_json, Error> ordered_value();
  // One whole value as compact_text writes it.
  Expected<std::string, Error> compact_value();
  // The same, appended to `out`, so that text of the caller's around the value is written once.
  Status compact_value(std::string& out);
  // Checks one whole value and keeps nothing of it: memory stays bounded by its nesting and its
  // longest string, whatever its size (unless duplicate keys are to be rejected).
  Status skip_value();

  // Typed values; anything else fails with "invalid type: {what it is}, expected {what}" (or
  // "invalid value: ..." for an integer out of the type's range), positioned after the value.
  Expected<std::string, Error> string_value(std::string_view expected = "a string");
  Expected<std::uint64_t, Error> u64_value();
  Expected<std::int64_t, Error> i64_value();
  // A string checked as string_value checks it, of which only the first `keep` bytes are kept
  // (possibly cut inside a character) beside its whole length: a string of any size is read
  // without a copy of itself.
  struct StringExcerpt {
    std::string head;
    std::size_t length = 0;
  };
  Expected<StringExcerpt, Error> string_excerpt(std::size_t keep,
                                                std::string_view expected = "a string");
  // For a value of the wrong kind at the current position: reads it and describes it.
  Error invalid_type(std::string_view expected);
  // True (and consumed) when the next value is `null`.
  Expected<bool, Error> null_value();

  Status begin_object();  // expects '{'; counts a nesting level
  // The next key, or nullopt at '}' (left for end_object). The ':' after it is colon()'s.
  Expected<std::optional<std::string>, Error> next_key(Cursor& cursor);
  Status colon();
  Status end_object();

  Status begin_array();  // expects '['; counts a nesting level
  // True when another element follows (its separator consumed), false at ']'.
  Expected<bool, Error> next_element(Cursor& cursor);
  Status end_array();

  // Only white space may remain.
  Status finish();

 private:
  template <class J>
  bool parse_value(J& out);
  template <class J>
  bool parse_array(J& out);
  template <class J>
  bool parse_object(J& out);
  struct Number;
  // A number for an integer type: any other value, a float included, fails as not of `expected`.
  Expected<Number, Error> integer(std::string_view expected);
  bool write_compact(std::string& out);
  bool write_compact_array(std::string& out);
  bool write_compact_object(std::string& out);
  bool parse_any_number(Number& out, bool positive);
  bool parse_float_tail(Number& out, std::size_t start, bool positive);
  bool next_key_(Cursor& cursor, std::optional<std::string>& key);
  bool next_element_(Cursor& cursor, bool& more);
  bool colon_();
  bool end_object_();
  bool end_array_();
  bool parse_string(std::string& out);
  bool parse_string(std::string& out, std::size_t keep, std::size_t& length);
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex(std::uint16_t& out);
  bool parse_ident(std::string_view rest);
  bool enter();
  void leave() noexcept { ++remaining_depth_; }
  bool fail(Error e);

  Error take_error();
  std::optional<unsigned char> peek_raw() const noexcept {
    if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kRecursionLimit;
  Options options_;
  std::optional<Error> error_;
};

}  // namespace vavodez_evur::json
