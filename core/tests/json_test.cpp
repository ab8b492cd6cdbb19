/*
 * Tests the JSON layer against exact error texts with line and column, through parse,
 * parse_ordered and the incremental Reader that record decoders use. It also covers number typing
 * and duplicate keys, and checks that the writers compact_text, indented_text and append_string
 * give the same output as nlohmann::json's own dump. Fixed tables pin the edge cases, and seeded
 * RandomJson runs compare the writers on thousands of generated values. Many tables compare a
 * single string, so an unexpected success and a wrong message both show up as one readable
 * mismatch.
 */
#include "vavodez_evur/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "vavodez_evur/utf8.hpp"
#include "zuvo_test/random_json.hpp"

namespace json = vavodez_evur::json;

namespace {

// Builds depth opening characters followed by as many closing ones: nested(3, '[', ']') is
// "[[[]]]".
std::string nested(int depth, char open, char close) {
  return std::string(static_cast<std::size_t>(depth), open) +
         std::string(static_cast<std::size_t>(depth), close);
}

// Folds both outcomes into one string: "accepted: " plus the compact dump on success, or the
// positioned error text on failure.
std::string error_text(std::string_view input, json::Options options = {}) {
  auto r = json::parse(input, options);
  if (r) return "accepted: " + r->dump();
  return r.error().text();
}

}  // namespace

TEST(JsonParse, FailuresNameTheFaultAndWhereTheReaderStopped) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"ping", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"{\"a\":1}}", "trailing characters at line 1 column 8"},
      {"{\"a\":1}\n x", "trailing characters at line 2 column 2"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      {"[\"ok\",\"\xC3\\u00A9\"]", "invalid unicode code point at line 1 column 15"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e400", "number out of range at line 1 column 8"},
      {std::string(400, '9'), "number out of range at line 1 column 400"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {nested(128, '[', ']'), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(127, '[', ']') + "}", "recursion limit exceeded at line 1 column 132"},
  };
  // On a mismatch the input is printed, so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(error_text(c.input), c.message) << c.input;
}

TEST(JsonParse, AcceptsOneValueWithSurroundingWhiteSpace) {
  struct Case {
    std::string input;
    std::string dump;
  };
  // Repeated keys keep the last value, -0 and -0.0 both become the float -0.0, and 1e-400
  // underflows to 0.0 instead of failing. The largest u64 and the smallest i64 survive exactly,
  // 127 levels of nesting are accepted, and keys come out sorted.
  const Case cases[] = {
      {" \t\r\n{\"b\":1,\"a\":[true,false,null]} \n", "{\"a\":[true,false,null],\"b\":1}"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\\u00e9\\u20AC\\uD83D\\uDE00 \xC3\xA9\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xC3\xA9\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\x7f\"", "\"\x7f\""},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"1.50", "1.5"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"1e-400", "0.0"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {nested(127, '[', ']'), nested(127, '[', ']')},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.input), "accepted: " + c.dump) << c.input;
}

TEST(JsonParse, KeepsIntegersExactAndReadsOtherNumbersAsDoubles) {
  // The integers just outside the 64-bit ranges, 2^64 and -(2^63) - 1, fall back to doubles, while
  // the range edges themselves stay integers.
  auto big = json::parse(
      "[18446744073709551615,-9223372036854775808,18446744073709551616,"
      "-9223372036854775809,0.1,123456789012345678901234567890,2.5e-3]");
  ASSERT_TRUE(big);
  const auto& a = *big;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_EQ(a[2].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(a[3].get<double>(), -9223372036854775809.0);
  EXPECT_EQ(a[4].get<double>(), 0.1);  // correctly rounded
  EXPECT_EQ(a[5].get<double>(), 1.2345678901234568e29);
  EXPECT_EQ(a[6].get<double>(), 0.0025);
  auto positive = json::parse("7");
  // Non-negative integers are typed unsigned, and negative ones signed.
  EXPECT_TRUE(positive->is_number_unsigned());
  auto negative = json::parse("-7");
  EXPECT_TRUE(negative->is_number_integer() && !negative->is_number_unsigned());
  auto minus_zero = json::parse("-0");
  // Minus zero has no integer form, so it is kept as a double with its sign bit set.
  EXPECT_TRUE(minus_zero->is_number_float() && std::signbit(minus_zero->get<double>()));
}

TEST(JsonParse, DuplicateKeysFailOnlyWhenAsked) {
  // Strict mode reports the repeated key where the reader stands after it and any white space that
  // follows. Column 10 is the closing quote of the second "a", and column 16 is the space after
  // the inner second "b". Equal keys in different objects are not duplicates.
  json::Options strict{.reject_duplicate_keys = true};
  EXPECT_EQ(error_text("{\"a\":1,\"a\":2}", strict), "duplicate field `a` at line 1 column 10");
  EXPECT_EQ(error_text("{\"a\":{\"b\":1,\"b\" :2}}", strict),
            "duplicate field `b` at line 1 column 16");
  EXPECT_EQ(error_text("[{\"a\":1},{\"a\":2}]", strict), "accepted: [{\"a\":1},{\"a\":2}]");
}

TEST(JsonParse, OrderedKeepsTheTextsOrder) {
  // The repeated "type" keeps its first place but takes the later value "y". Nested objects keep
  // their order too, and failures read the same as they do from parse.
  auto v = json::parse_ordered("{\"type\":\"x\",\"b\":{\"z\":1,\"a\":2},\"a\":3,\"type\":\"y\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), "{\"type\":\"y\",\"b\":{\"z\":1,\"a\":2},\"a\":3}");
  EXPECT_EQ(json::parse_ordered("[1,").error().text(),
            "EOF while parsing a value at line 1 column 3");
}

// A wide object read in text order: its members are placed without searching the ones before
// (a search per member made 100,000 keys cost billions of comparisons).
TEST(JsonParse, OrderedWideObjectsKeepOrderAndRepeats) {
  // Keys are written from k99999 down to k0, so text order is the reverse of sorted order, and k77
  // appears again at the end.
  constexpr int kKeys = 100000;
  std::string text = "{";
  for (int i = kKeys - 1; i >= 0; --i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k77\":\"last\"}";
  auto v = json::parse_ordered(text);
  ASSERT_TRUE(v);
  // The repeated key adds no member: 100,000 keys go in and 100,000 come out.
  ASSERT_EQ(v->size(), static_cast<std::size_t>(kKeys));
  std::vector<std::string> keys;
  for (const auto& [key, value] : v->items()) keys.push_back(key);
  EXPECT_EQ(keys.front(), "k" + std::to_string(kKeys - 1));
  // k_i sits at index 99999 - i, so k77 is at 99922.
  EXPECT_EQ(keys[kKeys - 1 - 77], "k77");  // a repeated key keeps its first place
  EXPECT_EQ(keys.back(), "k0");
  EXPECT_EQ((*v)["k77"], "last");  // and takes the last value
  // message holds the bare wording; text() is what appends the position.
  EXPECT_EQ(json::parse_ordered(text, {.reject_duplicate_keys = true}).error().message,
            "duplicate field `k77`");
}

TEST(JsonReader, DecodesARecordMemberByMember) {
  // {"id": u64, "name": string}: the messages a record decoder builds from the reader.
  auto decode = [](std::string_view text) -> std::string {
    // peek looks at the next character without consuming the value, so anything other than an
    // object can be reported as the wrong type through invalid_type.
    json::Reader r(text);
    if (r.peek() != '{') return r.invalid_type("struct Item").text();
    if (auto s = r.begin_object(); !s) return s.error().text();
    json::Reader::Cursor cursor;
    std::string out;
    for (;;) {
      // next_key gives an error, an empty optional at the closing brace, or the key; the same
      // Cursor is passed on every call for one object.
      auto key = r.next_key(cursor);
      if (!key) return key.error().text();
      if (!*key) break;
      if (auto s = r.colon(); !s) return s.error().text();
      if (**key == "id") {
        auto id = r.u64_value();
        if (!id) return id.error().text();
        out += "id=" + std::to_string(*id) + ";";
      } else if (**key == "code") {
        auto code = r.i64_value();
        if (!code) return code.error().text();
        out += "code=" + std::to_string(*code) + ";";
      } else if (**key == "name") {
        auto name = r.string_value();
        if (!name) return name.error().text();
        out += "name=" + *name + ";";
      } else if (auto s = r.skip_value(); !s) {
        return s.error().text();
      }
    }
    if (auto s = r.end_object(); !s) return s.error().text();
    if (auto s = r.finish(); !s) return s.error().text();
    return out;
  };
  // Scalar failures point at the value's last character, for example column 8 for -1 and column 10
  // for null. Sequences and maps point at the colon before them, column 6 for [1]. A top-level
  // string is shown in escaped debug form.
  EXPECT_EQ(decode("{\"id\":5,\"x\":[{}],\"name\":\"n\"}"), "id=5;name=n;");
  EXPECT_EQ(decode("{\"id\":-1}"), "invalid value: integer `-1`, expected u64 at line 1 column 8");
  EXPECT_EQ(decode("{\"id\":\"1\"}"),
            "invalid type: string \"1\", expected u64 at line 1 column 9");
  EXPECT_EQ(decode("{\"id\":null}"), "invalid type: null, expected u64 at line 1 column 10");
  EXPECT_EQ(decode("{\"id\":1.5}"),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 9");
  EXPECT_EQ(decode("{\"id\":-0}"),
            "invalid type: floating point `-0.0`, expected u64 at line 1 column 8");
  EXPECT_EQ(decode("{\"id\":[1]}"), "invalid type: sequence, expected u64 at line 1 column 6");
  EXPECT_EQ(decode("{\"code\":9223372036854775808}"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27");
  EXPECT_EQ(decode("{\"code\":-9223372036854775808}"), "code=-9223372036854775808;");
  EXPECT_EQ(decode("{\"name\":true}"),
            "invalid type: boolean `true`, expected a string at line 1 column 12");
  EXPECT_EQ(decode("{\"name\":{}}"), "invalid type: map, expected a string at line 1 column 8");
  EXPECT_EQ(decode("\"s\\n\""),
            "invalid type: string \"s\\n\", expected struct Item at line 1 column 5");
  EXPECT_EQ(decode("7"), "invalid type: integer `7`, expected struct Item at line 1 column 1");
  EXPECT_EQ(decode("{\"id\":1} x"), "trailing characters at line 1 column 10");
  EXPECT_EQ(decode("{\"id\":1"), "EOF while parsing an object at line 1 column 7");
}

// Skipping keeps nothing but must judge a value exactly as reading it does: the same
// acceptance, the same messages at the same positions, the same nesting limit.
TEST(JsonReader, SkippingJudgesLikeReading) {
  // 127 levels are the deepest accepted and 128 the first rejected, checked both at top level and
  // one level down inside an object.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  const std::string inputs[] = {
      "{\"a\":1,\"a\":{\"b\":[true,null,\"x\\u00e9\",-1.5e3]}}",
      deep_ok,
      too_deep,
      "{\"k\":" + too_deep + "}",
      "[1,]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "\"\\ud800\"",
      "\"\xff\"",
      "[01]",
      "{\"a\":tru}",
      "[1e999]",
      "[\"unterminated",
  };
  for (const auto& text : inputs) {
    // Two readers run over the same text, one building the value and one skipping it. On success
    // both must stop at the same offset, and on failure both must give the same message.
    json::Reader reading(text), skipping(text);
    auto read = reading.value();
    auto skipped = skipping.skip_value();
    ASSERT_EQ(read.has_value(), skipped.has_value()) << text;
    if (!read) {
      EXPECT_EQ(skipped.error().text(), read.error().text()) << text;
    } else {
      EXPECT_EQ(skipping.offset(), reading.offset()) << text;
    }
  }
  // Asked to reject repeated keys, a skipped value still does.
  json::Reader strict("{\"a\":1,\"a\":2}", {.reject_duplicate_keys = true});
  EXPECT_EQ(strict.skip_value().error().text(), "duplicate field `a` at line 1 column 10");
}

// An excerpt is read with the same checks and failures as the whole string, whatever it keeps.
TEST(JsonReader, StringExcerptJudgesLikeTheWholeString) {
  // The rows cover escapes, surrogate pairs, invalid bytes, a cut multi-byte sequence, a raw tab,
  // and non-string values that must fail as string_value does.
  const std::string inputs[] = {
      "\"plain text\"",
      "\"caf\u00e9 \\u00e9\\n\\\" tail\"",
      "\"\\ud83d\\ude00 and more\"",
      "\"\\ud800\"",
      "\"bad \xff byte\"",
      "\"cut \xc3",
      "\"\\q\"",
      "\"tab\there\"",
      "\"unterminated",
      "17",
      "{\"a\":1}",
  };
  for (const auto& text : inputs)
    for (std::size_t keep : {0u, 1u, 5u, 6u, 1000u}) {
      json::Reader whole(text), cut(text);
      auto all = whole.string_value();
      auto part = cut.string_excerpt(keep);
      ASSERT_EQ(all.has_value(), part.has_value()) << text << " " << keep;
      if (!all) {
        EXPECT_EQ(part.error().text(), all.error().text()) << text << " " << keep;
        continue;
      }
      // length is the decoded size, so an escape such as \n counts as one byte.
      EXPECT_EQ(part->length, all->size()) << text;
      EXPECT_EQ(part->head, all->substr(0, keep)) << text << " " << keep;
      EXPECT_EQ(cut.offset(), whole.offset()) << text;
    }
}

namespace {

// What compact_text must give: the dynamic value's own compact text, or the reader's failure.
std::string written_by_value(std::string_view text) {
  // The reference writer is nlohmann::json's dump with no indentation and non-ASCII text kept as
  // is; invalid UTF-8 is replaced instead of raising an error.
  auto v = json::parse(text);
  if (!v) return "error: " + v.error().text();
  return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string written_compactly(std::string_view text) {
  auto v = json::compact_text(text);
  if (!v) return "error: " + v.error().text();
  return *v;
}

}  // namespace

TEST(JsonCompactText, WritesWhatTheDynamicValueWritesWithTheSameFailures) {
  // The inputs cover repeated keys with the last value winning and keys sorted, escaped and empty
  // keys, number forms the dynamic value rewrites, empty containers, the 127/128 nesting boundary,
  // and failures whose messages must match.
  const std::string inputs[] = {
      "{\"b\":1,\"a\":{\"d\":null,\"c\":[1.5,\"x\"]}}",
      " {\"a\":1,\"a\":2,\"b\":3,\"a\":4} ",
      "{\"a#\":1,\"a\\\"\":2,\"a\\u0001\":3,\"a\":4,\"\":5}",
      "{\"\\u00e9\":1,\"\\u00e8\":2,\"z\":3}",
      "[\"\\u0000\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\\\/\"]",
      "[1.50,1e20,-0,-0.0,1e-7,100,1E2,18446744073709551616,-9223372036854775809]",
      "{}",
      "[]",
      "[{},{},[[]],{\"a\":{}}]",
      std::string(127, '[') + std::string(127, ']'),
      std::string(128, '[') + std::string(128, ']'),
      "{\"a\":1,\"a\":2",
      "{\"b\":1,\"a\":tru}",
      "[1,]",
      "{\"a\" 1}",
      "\"\xff\"",
      "{} x",
      "",
  };
  for (const auto& text : inputs)
    EXPECT_EQ(written_compactly(text), written_by_value(text)) << text;

  // A fixed seed makes the generated sequence repeat on every run, and the assertion prints any
  // value that fails.
  zuvo_test::RandomJson random(19);
  for (int i = 0; i < 3000; ++i) {
    std::string text = random.value();
    ASSERT_EQ(written_compactly(text), written_by_value(text)) << text;
    // Cut short, the text fails at the same place.
    std::string cut = text.substr(0, text.size() * 2 / 3);
    ASSERT_EQ(written_compactly(cut), written_by_value(cut)) << cut;
  }
}

TEST(JsonIndentedText, WritesWhatTheDynamicValueWritesIndented) {
  // From any text the reader accepts, through the compact text that stands for its value.
  const auto indented_by_value = [](std::string_view text) {
    // The reference is the dynamic value dumped with two-space indentation, or "error".
    auto v = json::parse(text);
    return v ? v->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) : "error";
  };
  // indented_text takes the compact text rather than the original, so key order and number forms
  // come from the compact step.
  const auto indented = [](std::string_view text) {
    auto c = json::compact_text(text);
    return c ? json::indented_text(*c) : "error";
  };
  // 1e400 fails on both sides and so yields "error" twice; the deep rows check indentation across
  // 126 and 127 levels.
  const std::string inputs[] = {
      "{\"b\":1,\"a\":{\"d\":null,\"c\":[1.5,\"x\"]}}",
      " {\"a\":1,\"a\":2,\"b\":3,\"a\":4} ",
      "{\"a#\":1,\"a\\\"\":2,\"a\\u0001\":3,\"a\":4,\"\":5}",
      "{\"\\u00e9\":1,\"\\u00e8\":2,\"z\":3,\"\\ud83d\\ude00\":[]}",
      "[\"\\u0000\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\\\/\",\"{[,:]}\",\"\\\\\"]",
      "[1.50,1e20,-0,-0.0,1e-7,100,1E2,18446744073709551616,-9223372036854775809,2.5e-400]",
      "[1e400]",
      "{}",
      "[]",
      "null",
      "-0",
      "\"x\"",
      "[{},{},[[]],{\"a\":{}},[{}]]",
      std::string(127, '[') + std::string(127, ']'),
      std::string(126, '[') + "{\"a\":[1,{\"b\":2}]}" + std::string(126, ']'),
  };
  for (const auto& text : inputs) EXPECT_EQ(indented(text), indented_by_value(text)) << text;

  // A different seed than the compact test, so other generated values are covered.
  zuvo_test::RandomJson random(23);
  for (int i = 0; i < 3000; ++i) {
    std::string text = random.value();
    ASSERT_EQ(indented(text), indented_by_value(text)) << text;
  }
}

TEST(JsonAppendString, WritesTheStringAsTheValueDoesAndGrowsOnce) {
  // The strings include raw control bytes with a NUL, DEL, valid multi-byte text, and invalid or
  // cut UTF-8. Each must come out exactly as the compact dump of the same string.
  const std::string strings[] = {
      "",
      "plain",
      "\"quoted\" \\ back",
      std::string("\0\x01\x1f\x7f", 4),
      "\b\f\n\r\t/",
      "caf\xc3\xa9 \xf0\x9f\x98\x80",
      "\xff bad",
      "cut \xc3",
  };
  for (const auto& s : strings) {
    std::string out = "{\"text\":";
    json::append_string(out, s);
    EXPECT_EQ(out, "{\"text\":" + json::compact(nlohmann::json(s))) << s;
  }
  // Each of the 100,000 newlines becomes the two characters \n, so the result is 1 + 2 + 200,000 +
  // 1 = 200,004 bytes. The final argument of 1 leaves room for the ']' appended afterwards, and
  // the capacity check confirms that no regrowth happened.
  const std::string large(100'000, '\n');
  std::string out = "[";
  json::append_string(out, large, 1);
  const std::size_t capacity = out.capacity();
  out += ']';
  EXPECT_EQ(out.capacity(), capacity);
  EXPECT_EQ(out.size(), 2 + 2 + 2 * large.size());
}

TEST(JsonCompactText, AReaderWritesOneValueAndStopsBehindIt) {
  // The reader stops right after the first value, which spans 20 bytes, so offset() is 20 and " ,
  // 5" is left unread. Keys come out sorted, and the space inside [1, 2] is dropped.
  json::Reader r("{\"z\":[1, 2],\"a\":\"x\"} , 5");
  auto v = r.compact_value();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "{\"a\":\"x\",\"z\":[1,2]}");
  EXPECT_EQ(r.offset(), 20u);
  json::Reader strict("{\"a\":1,\"a\":2}", {.reject_duplicate_keys = true});
  EXPECT_EQ(strict.compact_value().error().text(), "duplicate field `a` at line 1 column 10");
}

TEST(JsonReader, ErrorsWithoutPositionTakeTheReadersOne) {
  // peek moves past the space after the key, so the reader stands at column 5 when fix_position
  // lends that position to an error created without one. An Error that never gets a position
  // prints its message alone.
  json::Reader r("{\"a\" :");
  ASSERT_TRUE(r.begin_object());
  json::Reader::Cursor cursor;
  auto key = r.next_key(cursor);
  ASSERT_TRUE(key && *key);
  r.peek();
  EXPECT_EQ(r.fix_position(json::Error{"duplicate field `a`"}).text(),
            "duplicate field `a` at line 1 column 5");
  EXPECT_EQ(json::Error{"missing field `id`"}.text(), "missing field `id`");
}

TEST(JsonDescribe, NamesValuesAsDecodingMessagesDo) {
  // Whole doubles keep a .0, strings are quoted, and containers are named sequence and map without
  // their contents.
  EXPECT_EQ(json::describe_unexpected(nlohmann::json::parse("\"stop\"")), "string \"stop\"");
  EXPECT_EQ(json::describe_unexpected(nullptr), "null");
  EXPECT_EQ(json::describe_unexpected(7u), "integer `7`");
  EXPECT_EQ(json::describe_unexpected(-7), "integer `-7`");
  EXPECT_EQ(json::describe_unexpected(2.0), "floating point `2.0`");
  EXPECT_EQ(json::describe_unexpected(false), "boolean `false`");
  EXPECT_EQ(json::describe_unexpected(nlohmann::json::array()), "sequence");
  EXPECT_EQ(json::describe_unexpected(nlohmann::json::object()), "map");
}

TEST(JsonFormatDouble, ShortestFormWithPointOrExponent) {
  // Plain notation runs up to 1e15 and down to 0.00001, with .0 added to whole values. From 1e16
  // upwards and from 1e-6 downwards the shortest exponent form is used, with no plus sign and no
  // leading exponent zeros.
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.25e20, "1.25e20"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(json::format_double(v), text) << v;
}

TEST(JsonDebugQuote, EscapesLikeADebugForm) {
  EXPECT_EQ(vavodez_evur::debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(vavodez_evur::debug_quote(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(vavodez_evur::debug_quote("\x01\x7f\xC2\x85"), "\"\\u{1}\\u{7f}\\u{85}\"");
  EXPECT_EQ(vavodez_evur::debug_quote("caf\xC3\xA9 '"), "\"caf\xC3\xA9 '\"");
}
