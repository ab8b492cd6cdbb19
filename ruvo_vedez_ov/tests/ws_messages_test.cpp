/*
 * Checks the websocket message layer against exact text. Client JSON is parsed into a Start, Stop,
 * Listen or Config variant or an error string. Server messages are serialized to compact JSON.
 * Transcripts are searched for the wake phrase, and the handshake accept value is computed. The
 * parse test turns each result into one line through a helper, so a single table of input and
 * expected text covers both the accepted forms and the exact error wording.
 */
#include "ruvo_vedez_ov/ws_messages.hpp"

#include <gtest/gtest.h>

#include "ruvo_vedez_ov/ws.hpp"
#include "ruvo_vedez_ov/ws_speech.hpp"

using namespace ruvo_vedez_ov::ws;

namespace {

// The parse as text: "start topic=<t|-> dir=<d|->", "stop", "listen", "config lang=<l|->", or
// "error: ...".
std::string parsed(std::string_view text) {
  // The result is expected-like: on failure, error() carries the whole message that the table
  // compares word for word.
  auto m = deserialize_client_message(text);
  if (!m) return "error: " + m.error();
  // Absent or null fields print as "-", so "topic=-" stays distinct from an empty topic, which
  // prints as "topic=".
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  if (auto* s = std::get_if<Start>(&*m))
    return "start topic=" + opt(s->topic) + " dir=" + opt(s->audio_dir);
  if (std::holds_alternative<Stop>(*m)) return "stop";
  if (std::holds_alternative<Listen>(*m)) return "listen";
  // Anything not Start, Stop or Listen is read as Config; std::get throws if the variant holds
  // some other alternative, which would fail the test.
  return "config lang=" + opt(std::get<Config>(*m).language);
}

}  // namespace

TEST(ClientMessage, AcceptedFormsAndTheirErrors) {
  // nested(2) is "[[]]"; used as a field value inside the outer object, nested(126) gives the 127
  // levels accepted below.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"type":"start","topic":"t1","audio_dir":"rec"})", "start topic=t1 dir=rec"},
      {R"({"audio_dir":"d","type":"start"})", "start topic=- dir=d"},
      {R"({"type":"start"})", "start topic=- dir=-"},
      {R"({"type":"start","topic":null,"topic2":5})", "start topic=- dir=-"},
      {R"({"type":"start","topic":""})", "start topic= dir=-"},
      {R"({"type":"stop","foo":[1,2,3]})", "stop"},
      {" {\"type\" : \"listen\"} \n\t\r ", "listen"},
      {R"({"type":"config","language":"de"})", "config lang=de"},
      {R"(["start","t1",null])", "start topic=t1 dir=-"},
      {R"(["stop"])", "stop"},
      {R"(["config",null])", "config lang=-"},
      // Errors found while reading carry the position.
      {R"({"topic":"t1"})", "error: missing field `type` at line 1 column 14"},
      {R"([])", "error: missing field `type` at line 1 column 2"},
      {R"({"type":"stop","type":"listen"})", "error: duplicate field `type` at line 1 column 21"},
      {R"({"type":"Start"})",
       "error: unknown variant `Start`, expected one of `start`, `stop`, "
       "`listen`, `config` at line 1 column 15"},
      {R"({"type":7})",
       "error: invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"("stop")",
       "error: invalid type: string \"stop\", expected internally tagged enum "
       "ClientMessage at line 1 column 6"},
      {"null",
       "error: invalid type: null, expected internally tagged enum ClientMessage at line 1 column "
       "4"},
      {"1.5",
       "error: invalid type: floating point `1.5`, expected internally tagged enum "
       "ClientMessage at line 1 column 3"},
      {R"({"type":"stop"} x)", "error: trailing characters at line 1 column 17"},
      {R"({"type":"stop")", "error: EOF while parsing an object at line 1 column 14"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {R"({"type":"stop","x":)" + nested(126) + "}", "stop"},  // 127 levels
      // Field errors found afterwards carry none.
      {R"({"type":"start","topic":7})", "error: invalid type: integer `7`, expected a string"},
      {R"({"type":"config","language":{}})", "error: invalid type: map, expected a string"},
      {R"({"type":"start","topic":"a","topic":"b"})", "error: duplicate field `topic`"},
      {R"(["start","t1"])",
       "error: invalid length 1, expected struct variant ClientMessage::Start with 2 elements"},
      {R"(["start"])",
       "error: invalid length 0, expected struct variant ClientMessage::Start with 2 elements"},
      {R"(["start",true,"x","y"])", "error: invalid type: boolean `true`, expected a string"},
      {R"(["start","a","b","c"])", "error: invalid length 3, expected 2 elements in sequence"},
      {R"(["config"])",
       "error: invalid length 0, expected struct variant ClientMessage::Config with 1 element"},
      {R"(["config",null,null])", "error: invalid length 2, expected 1 element in sequence"},
      {R"(["stop",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"start","topic":7} x)", "error: invalid type: integer `7`, expected a string"},
  };
  // Streams the input after a failed comparison, so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
  // With 127 inner arrays the depth reaches 128, one past the accepted 127, so this pins the limit
  // exactly. Only the prefix is compared.
  EXPECT_TRUE(parsed(R"({"type":"stop","x":)" + nested(127) + "}")
                  .starts_with("error: recursion limit exceeded at line 1 column "));
  // "[" + nested(1) + "]" is "[[]]": a positional message whose tag is an array rather than a
  // string.
  EXPECT_TRUE(parsed("[" + nested(1) + "]")
                  .starts_with("error: invalid type: sequence, expected variant identifier"));
}

TEST(ServerMessage, CompactInDeclarationOrderWithLowerCaseEscapes) {
  struct Case {
    ServerMessage message;
    std::string json;
  } cases[] = {
      {Transcription{"hello world", true},
       R"({"type":"transcription","text":"hello world","is_final":true})"},
      {WakeWord{"hey zuvo", std::nullopt},
       R"({"type":"wake_word","word":"hey zuvo","command":null})"},
      {WakeWord{"hey zuvo", ""}, R"({"type":"wake_word","word":"hey zuvo","command":""})"},
      {Status{"Recording stopped."}, R"({"type":"status","message":"Recording stopped."})"},
      {Error{"a\"b\\c\b\f\n\r\t\x01\x1f\x7f/é"},
       "{\"type\":\"error\",\"message\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é\"}"},
      {Transcription{"bad \xff byte", true},
       "{\"type\":\"transcription\",\"text\":\"bad \xEF\xBF\xBD byte\",\"is_final\":true}"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize(c.message), c.json);
}

// Matching ignores case and surrounding whitespace, and it takes the first occurrence. The command
// is the rest of the transcript with leading spaces dropped and punctuation kept. A comma or a
// double space between the words means no match, and a two-byte character earlier in the text does
// not disturb it.
TEST(WakePhrase, HeardAndCommandFollowTheTranscript) {
  struct Case {
    std::string transcript;
    // The inner optional tells "heard, no command" (nullopt, serialized as null) apart from
    // "heard, empty command" ("").
    std::optional<std::optional<std::string>> outcome;  // nullopt: not heard
  } cases[] = {
      {"Hey Zuvo, open my notes.", std::optional<std::string>(", open my notes.")},
      {"hey zuvo", std::optional<std::string>()},
      {"ZUVO", std::optional<std::string>()},
      {"  Hey Zuvo.  ", std::optional<std::string>(".")},
      {"okay hey zuvo", std::optional<std::string>("")},
      {"they zuvo now", std::optional<std::string>("now")},
      {"zuvoland is open", std::optional<std::string>("land is open")},
      {"hey zuvo hey zuvo stop", std::optional<std::string>("hey zuvo stop")},
      {"\xC4\xB0stanbul, hey zuvo, play", std::optional<std::string>(", play")},
      {"Hey, Zuvo", std::nullopt},
      {"I asked zuvo", std::nullopt},
      {"hey  zuvo", std::nullopt},
      {" \t\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wake_command(c.transcript), c.outcome) << c.transcript;
  // find_wake_word gives the byte offset of a case-insensitive "zuvo", here 2. Three letters are
  // not enough for a match.
  EXPECT_EQ(find_wake_word("a ZuVo b"), 2u);
  EXPECT_EQ(find_wake_word("zuv"), std::nullopt);
  EXPECT_EQ(describe_command(std::nullopt), "None");
  // The Some("...")/None form, with quotes and newlines escaped, is the text that later appears in
  // the wake-word log line.
  EXPECT_EQ(describe_command(std::string("say \"hi\"\n")), "Some(\"say \\\"hi\\\"\\n\")");
}

// websocket_accept turns a client's handshake key into the accept value the server must echo; this
// pins one known key/accept pair.
TEST(WebSocketAccept, Rfc6455Example) {
  EXPECT_EQ(ruvo_vedez_ov::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
