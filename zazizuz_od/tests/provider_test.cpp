/*
 * Tests transcribe_with_provider and its request-building helpers. The pure helpers (URL joining,
 * multipart boundary and body, temperature text, UTF-8 repair) are checked directly against exact
 * strings. ExchangeTest then runs full exchanges against FakeProvider, a local server that replays
 * queued Reply values and records each request it receives, and checks the headers sent and how
 * statuses, encodings, the body size limit, timeouts, redirects, malformed answers and proxy
 * variables map onto AiError variants and their display texts. Each fixture owns its own server
 * and environment guard, and SetUp calls without_proxies before every test.
 */
#include "zazizuz_od/provider.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_provider.hpp"
#include "zuvo_test/env.hpp"

namespace zazizuz_od {
namespace {

using testing::FakeProvider;
using testing::Reply;
using namespace std::chrono_literals;

// Views the string's bytes as unsigned without copying, so the span is only valid while s is
// alive.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Only the response format is set, which gives the three-part body the service tests expect.
TranscriptionOptions service_options() {
  TranscriptionOptions o;
  o.response_format = ResponseFormat::Json;
  return o;
}

// ---- request building ----

TEST(RequestBuildingTest, Url) {
  // The origin variable is removed so the built-in Groq address is used.
  zuvo_test::ScopedEnv env;
  env.set("GROQ_API_ORIGIN", std::nullopt);
  ProviderConfig c{Provider::Groq, "k", std::nullopt, 120};
  EXPECT_EQ(detail::transcription_url(c), "https://api.groq.com/openai/v1/audio/transcriptions");
  // Trailing slashes are trimmed before the path is appended; a base of only slashes trims to
  // nothing and leaves just the path.
  for (const char* base : {"http://h/v1", "http://h/v1/", "http://h/v1///"}) {
    c.base_url = base;
    EXPECT_EQ(detail::transcription_url(c), "http://h/v1/audio/transcriptions") << base;
  }
  c.base_url = "///";
  EXPECT_EQ(detail::transcription_url(c), "/audio/transcriptions");
}

TEST(RequestBuildingTest, Boundary) {
  using namespace std::chrono;
  const system_clock::time_point at(
      duration_cast<system_clock::duration>(nanoseconds(1'700'000'000'123'456'789LL)));
  // The boundary is derived from the time point alone. Pre-epoch and epoch times give the same
  // fixed suffix, while two times one nanosecond apart give different boundaries.
  EXPECT_EQ(detail::make_boundary(at), "----WebKitFormBoundary42c2c9ab68d09840");
  EXPECT_EQ(detail::make_boundary(system_clock::time_point(seconds(-5))),
            "----WebKitFormBoundary5555555555555555");
  EXPECT_EQ(detail::make_boundary(system_clock::time_point{}),
            "----WebKitFormBoundary5555555555555555");
  EXPECT_NE(detail::make_boundary(at), detail::make_boundary(at + nanoseconds(1)));
}

// The file part always comes first, with a fixed filename and octet-stream type; parts are framed
// with CRLF and the body ends with the closing delimiter followed by CRLF.
TEST(RequestBuildingTest, ServiceBodyHasThreeParts) {
  const std::string body =
      detail::build_multipart_body("B", "whisper-large-v3-turbo", bytes("RIFF"), service_options());
  EXPECT_EQ(body,
            "--B\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n"
            "RIFF\r\n"
            "--B\r\n"
            "Content-Disposition: form-data; name=\"model\"\r\n"
            "\r\n"
            "whisper-large-v3-turbo\r\n"
            "--B\r\n"
            "Content-Disposition: form-data; name=\"response_format\"\r\n"
            "\r\n"
            "json\r\n"
            "--B--\r\n");
  // Empty audio still gives a file part.
  const std::string empty = detail::build_multipart_body("B", "m", {}, {});
  // With no audio the file part's blank header line is followed directly by the CRLF that precedes
  // the next delimiter.
  EXPECT_NE(empty.find("application/octet-stream\r\n\r\n\r\n--B\r\n"), std::string::npos);
}

TEST(RequestBuildingTest, AllOptionsInOrder) {
  TranscriptionOptions o;
  o.language = "en";
  o.prompt = "names: Zuvo";
  o.response_format = ResponseFormat::VerboseJson;
  o.temperature = 0.2f;
  o.timestamp_granularities = {TimestampGranularity::Word, TimestampGranularity::Segment};
  const std::string body = detail::build_multipart_body("B", "m", bytes("a"), o);
  bool ok = false;
  auto parts = testing::parse_multipart(body, "B", &ok);
  ASSERT_TRUE(ok);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& p : parts) got.emplace_back(p.name, p.value);
  // Fields follow a fixed order, and each timestamp granularity becomes its own repeated field
  // with a [] suffix.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"file", "a"},
      {"model", "m"},
      {"language", "en"},
      {"prompt", "names: Zuvo"},
      {"response_format", "verbose_json"},
      {"temperature", "0.2"},
      {"timestamp_granularities[]", "word"},
      {"timestamp_granularities[]", "segment"}};
  EXPECT_EQ(got, want);
  // Only the file part carries a Content-Type header.
  for (auto& p : parts)
    EXPECT_EQ(testing::header_value(p.headers, "Content-Type").empty(), p.name != "file");

  // Default options plus an empty granularity list add no fields, leaving only the file and model
  // parts.
  o = {};
  o.timestamp_granularities.emplace();
  EXPECT_EQ(
      testing::parse_multipart(detail::build_multipart_body("B", "m", {}, o), "B", &ok).size(), 2u);
}

TEST(RequestBuildingTest, TemperatureText) {
  // The expected texts are the shortest decimals that read back as the same float, written without
  // exponent or trailing zeros: 0.2f prints as 0.2, 1.5e-45f is written out in full, negative zero
  // keeps its sign, and NaN and infinities get fixed words.
  const std::pair<float, std::string> cases[] = {
      {0.5f, "0.5"},
      {0.2f, "0.2"},
      {1.0f, "1"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {-1.25f, "-1.25"},
      {100.0f, "100"},
      {1e-7f, "0.0000001"},
      {1e10f, "10000000000"},
      {0.1f, "0.1"},
      {1.5e-45f, "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(detail::format_temperature(v), text) << v;
}

// Each byte that cannot start or continue a valid sequence becomes one '?': the truncated two
// bytes before A give two marks, and the overlong form and the surrogate are replaced byte by
// byte. Valid multi-byte characters pass through unchanged.
TEST(RequestBuildingTest, Utf8Replacement) {
  EXPECT_EQ(detail::replace_invalid_utf8("a\xFF"
                                         "b"),
            "a?b");
  EXPECT_EQ(detail::replace_invalid_utf8("\xE2\x82"
                                         "A"),
            "??A");                                                // truncated sequence
  EXPECT_EQ(detail::replace_invalid_utf8("\xC0\xAF"), "??");       // overlong
  EXPECT_EQ(detail::replace_invalid_utf8("\xED\xA0\x80"), "???");  // surrogate
  EXPECT_EQ(detail::replace_invalid_utf8("\xE2\x82\xAC\xF0\x9F\x98\x80"),
            "\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// ---- exchanges with a provider ----

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.without_proxies(); }

  // The base URL points at the fake server but keeps Groq's path prefix, so request targets can be
  // checked against the real layout.
  ProviderConfig config(std::uint64_t timeout_secs = 120) const {
    return ProviderConfig{Provider::Groq, "gsk-test", server_.origin() + "/openai/v1",
                          timeout_secs};
  }
  // Every exchange uses the same model and the Json response format.
  vavodez_evur::Expected<std::string, AiError> call(const ProviderConfig& c,
                                                    std::string_view audio = "RIFFdata") {
    return transcribe_with_provider(c, "whisper-large-v3-turbo", bytes(audio), service_options());
  }
  vavodez_evur::Expected<std::string, AiError> call() { return call(config()); }
  // Successes are rendered too, so failed assertions show what came back.
  static std::string error_text(const vavodez_evur::Expected<std::string, AiError>& r) {
    return r ? "<success: " + r.value() + ">" : r.error().to_string();
  }

  zuvo_test::ScopedEnv env_;
  FakeProvider server_;
};

TEST_F(ExchangeTest, SendsTheMultipartRequest) {
  server_.push(Reply::json(R"({"text":"hello"})"));
  std::string audio = "RIFF";
  // The audio contains NUL, CRLF, a dash pair and 0xFF to show the file part is sent byte for
  // byte; the explicit length keeps the embedded NUL.
  audio += std::string("\0\r\n--\xFF", 6);
  auto r = call(config(), audio);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, R"({"text":"hello"})");

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/openai/v1/audio/transcriptions");
  EXPECT_EQ(q.header("Authorization"), "Bearer gsk-test");
  EXPECT_EQ(q.header("Content-Type"), "multipart/form-data; boundary=" + q.boundary);
  EXPECT_EQ(q.boundary.rfind("----WebKitFormBoundary", 0), 0u);
  // The body goes out with a fixed Content-Length, without chunked encoding or an Expect header.
  EXPECT_EQ(q.header("Content-Length"), std::to_string(q.body.size()));
  EXPECT_EQ(q.header("Accept"), "*/*");
  EXPECT_EQ(q.header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(q.header("User-Agent").empty());
  EXPECT_EQ(q.header("Expect"), "");
  EXPECT_EQ(q.header("Transfer-Encoding"), "");
  ASSERT_TRUE(q.multipart_ok);
  ASSERT_EQ(q.parts.size(), 3u);
  EXPECT_EQ(q.parts[0].name, "file");
  EXPECT_EQ(q.parts[0].filename, "audio.wav");
  EXPECT_EQ(q.parts[0].value, audio);
  EXPECT_EQ(q.parts[1].value, "whisper-large-v3-turbo");
  EXPECT_EQ(q.parts[2].name, "response_format");
  EXPECT_EQ(q.parts[2].value, "json");
}

TEST_F(ExchangeTest, DefaultBaseAddressComesFromTheOriginSetting) {
  env_.set("GROQ_API_ORIGIN", server_.origin());
  ProviderConfig c{Provider::Groq, "k", std::nullopt, 120};
  auto r = call(c);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(server_.requests().at(0).target, "/openai/v1/audio/transcriptions");
}

// A 429 maps to RateLimited whatever its body, even one of 20 MiB, far above the body limit. Other
// failing statuses map to Api errors carrying the status and the text "HTTP n", even when the body
// holds an error message.
TEST_F(ExchangeTest, ErrorStatuses) {
  struct Case {
    Reply reply;
    std::string text;
    std::optional<std::uint16_t> status;
  };
  Reply huge_429 = Reply::json(std::string(20 << 20, 'x'), 429);
  Case cases[] = {
      {Reply::json(R"({"error":{"message":"slow down"}})", 429),
       "Rate limit exceeded for provider Groq", std::nullopt},
      {std::move(huge_429), "Rate limit exceeded for provider Groq", std::nullopt},
      {Reply::json(R"({"error":{"message":"Invalid API Key"}})", 401),
       "API error from Groq: HTTP 401", 401},
      {Reply::text("text/html", "<h1>down</h1>", 503), "API error from Groq: HTTP 503", 503},
      {Reply::json("{}", 400), "API error from Groq: HTTP 400", 400},
  };
  for (auto& c : cases) {
    server_.push(c.reply);
    auto r = call();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
    // Api errors also carry the provider; anything else here must be RateLimited.
    if (auto* api = r.error().get_if<AiError::Api>()) {
      EXPECT_EQ(api->status, c.status);
      EXPECT_EQ(api->provider, Provider::Groq);
    } else {
      EXPECT_NE(r.error().get_if<AiError::RateLimited>(), nullptr);
    }
  }
}

// A 200 body is returned as it is, even one that looks like an error. For text types invalid UTF-8
// is repaired with '?', while JSON and octet-stream bodies with invalid UTF-8 fail. Gzip bodies
// are decoded, an empty gzip body gives an empty result, and undecodable ones fail with the
// decompressor's message.
TEST_F(ExchangeTest, BodiesAreReturnedAsText) {
  struct Case {
    Reply reply;
    std::string want;  // the body, or "!" + the error text
  };
  Reply gz = Reply::json(R"({"text":"zipped"})");
  gz.gzip = true;
  Reply big_gz = Reply::text("text/plain", std::string(11 << 20, 'a'));
  // Decoded, this body exceeds the 10 MiB limit, yet it must succeed because the limit applies to
  // bytes received.
  big_gz.gzip = true;  // far over the limit once decoded, a few KiB as sent
  Reply broken_gz = Reply::json("not gzip at all");
  broken_gz.headers.emplace_back("Content-Encoding", "gzip");
  Reply empty_gz = Reply::json("");
  empty_gz.headers.emplace_back("Content-Encoding", "gzip");
  Reply truncated_gz = Reply::json("");
  truncated_gz.headers.emplace_back("Content-Encoding", "gzip");
  truncated_gz.body = testing::gzip_compress(R"({"text":"cut short"})");
  // The gzip trailer is eight bytes (CRC32 and size), so dropping six cuts into it and the stream
  // ends early.
  truncated_gz.body.resize(truncated_gz.body.size() - 6);
  Case cases[] = {
      {Reply::json(R"({"error":{"message":"in a 200"}})"), R"({"error":{"message":"in a 200"}})"},
      {Reply::json(""), ""},
      {Reply::text("text/plain",
                   "a\xFF"
                   "b"),
       "a?b"},
      {Reply::text("text/plain; charset=utf-8", "\xE2\x82\xAC"), "\xE2\x82\xAC"},
      {Reply::json("a\xFF"
                   "b"),
       "!Failed to parse response: io: stream did not contain valid UTF-8"},
      {Reply::text("application/octet-stream", "\xC3"),
       "!Failed to parse response: io: stream did not contain valid UTF-8"},
      {gz, R"({"text":"zipped"})"},
      {big_gz, std::string(11 << 20, 'a')},
      {empty_gz, ""},
      {broken_gz, "!Failed to parse response: gzip decompression failed: incorrect header check"},
      {truncated_gz,
       "!Failed to parse response: gzip decompression failed: unexpected end of file"},
  };
  for (auto& c : cases) {
    server_.push(c.reply);
    auto r = call();
    if (c.want.rfind("!", 0) == 0) {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().to_string(), c.want.substr(1));
      EXPECT_NE(r.error().get_if<AiError::ParseResponse>(), nullptr);
    } else {
      ASSERT_TRUE(r) << error_text(r);
      EXPECT_TRUE(*r == c.want) << r->substr(0, 100);
    }
  }
}

// The limit is exclusive: one byte under is returned in full, and exactly kMaxBodyBytes is
// refused.
TEST_F(ExchangeTest, BodySizeLimitCountsReceivedBytes) {
  server_.push(Reply::text("text/plain", std::string(detail::kMaxBodyBytes - 1, 'a')));
  auto r = call();
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->size(), detail::kMaxBodyBytes - 1);

  server_.push(Reply::text("text/plain", std::string(detail::kMaxBodyBytes, 'a')));
  r = call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Failed to parse response: the response body is larger than request limit: 10485760");
}

// A head that arrives late yields the Timeout variant, whose text here reads 120 seconds although
// the config sets 1. A body that stalls after the head fails as a ParseResponse with a global
// timeout instead.
TEST_F(ExchangeTest, TimeOuts) {
  Reply no_head = Reply::json(R"({"text":"late"})");
  no_head.delay_head = 3s;
  server_.push(no_head);
  auto r = call(config(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Request timed out after 120 seconds");

  Reply slow_body = Reply::json(R"({"text":"late"})");
  slow_body.delay_body = 3s;
  server_.push(slow_body);
  r = call(config(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to parse response: timeout: global");
}

// Only the error variant and its prefix are pinned, since the rest of the I/O message may vary.
TEST_F(ExchangeTest, ConnectionLostMidBody) {
  Reply cut = Reply::json(R"({"text":"this answer is cut"})");
  cut.drop_mid_body = true;
  server_.push(cut);
  auto r = call();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().get_if<AiError::ParseResponse>(), nullptr) << error_text(r);
  EXPECT_EQ(error_text(r).rfind("Failed to parse response: io: ", 0), 0u) << error_text(r);
}

// Ten 307 hops followed by an answer succeed, an eleventh hop fails, and a redirect to a non-HTTP
// scheme fails with a generic redirect error.
TEST_F(ExchangeTest, Redirects) {
  // 307 keeps the method and the body.
  server_.push(Reply::redirect(307, server_.origin() + "/moved"));
  server_.push(Reply::json(R"({"text":"moved"})"));
  auto r = call();
  ASSERT_TRUE(r) << error_text(r);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/moved");
  EXPECT_EQ(reqs[1].body, reqs[0].body);

  // Ten redirects are followed, the eleventh is not.
  for (int i = 0; i < 10; ++i) server_.push(Reply::redirect(307, "/hop"));
  server_.push(Reply::json(R"({"text":"ten"})"));
  r = call();
  ASSERT_TRUE(r) << error_text(r);
  for (int i = 0; i < 11; ++i) server_.push(Reply::redirect(307, "/hop"));
  r = call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTP request failed: too many redirects");

  server_.push(Reply::redirect(302, "ftp://127.0.0.1/x"));
  r = call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTP request failed: redirect failed");
}

// Every case fails before reaching server_, whose request count stays the same. A CR or LF in the
// key is refused as a header value, and no error text may contain the key.
TEST_F(ExchangeTest, RequestsThatCannotBeSent) {
  struct Case {
    ProviderConfig config;
    std::string text;
  };
  FakeProvider closed_server;
  const std::string closed_origin = closed_server.origin();
  auto with_base = [&](std::string base) {
    auto c = config();
    c.base_url = std::move(base);
    return c;
  };
  auto with_key = [&](std::string key) {
    auto c = config();
    c.api_key = std::move(key);
    return c;
  };
  const std::size_t before = server_.request_count();
  Case cases[] = {
      {with_key("gsk\nInjected: yes"), "HTTP request failed: http: failed to parse header value"},
      {with_key("gsk\r"), "HTTP request failed: http: failed to parse header value"},
      {with_base("ftp://127.0.0.1/v1"), "HTTP request failed: bad uri: unknown scheme: ftp"},
      {with_base("api.groq.com/v1"),
       "HTTP request failed: bad uri: api.groq.com/v1/audio/transcriptions is missing scheme"},
      {with_base("http://"),  // trimmed to "http:"
       "HTTP request failed: bad uri: http:/audio/transcriptions is missing host"},
      {with_base("http://:80/v1"),
       "HTTP request failed: bad uri: http://:80/v1/audio/transcriptions is missing host"},
      {with_base("http://exa mple.com/v1"), "HTTP request failed: http: Bad hostname"},
      {with_base(""), "HTTP request failed: bad uri: /audio/transcriptions is missing scheme"},
      {with_base("http://name.invalid/v1"), "HTTP request failed: host not found"},
  };
  for (auto& c : cases) {
    auto r = call(c.config);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(r.error().to_string().find("gsk"), std::string::npos);
  }
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(ExchangeTest, ConnectionRefused) {
  std::string origin;
  {
    // The server is destroyed at the end of this scope, so its port refuses connections.
    FakeProvider gone;
    origin = gone.origin();
  }
  auto c = config();
  c.base_url = origin + "/v1";
  auto r = call(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTP request failed: io: Connection refused");
}

// The answer head is limited to 65536 bytes: 80 padding lines of 1000 bytes exceed it, as does one
// 120,000-byte line, while one 60,000-byte line stays under it.
TEST_F(ExchangeTest, OversizedAnswerHead) {
  Reply many_lines = Reply::json(R"({"text":"x"})");
  for (int i = 0; i < 80; ++i)
    many_lines.headers.emplace_back("X-Pad-" + std::to_string(i), std::string(1000, 'p'));
  Reply one_long_line = Reply::json(R"({"text":"x"})");
  one_long_line.headers.emplace_back("X-Pad", std::string(120'000, 'p'));
  for (const Reply& reply : {many_lines, one_long_line}) {
    server_.push(reply);
    auto out = call();
    ASSERT_FALSE(out);
    const std::string text = out.error().to_string();
    EXPECT_EQ(text.rfind("HTTP request failed: response header is too big: ", 0), 0u) << text;
    EXPECT_NE(text.find(" > 65536"), std::string::npos) << text;
  }
  // Just under the limit is fine.
  Reply near = Reply::json(R"({"text":"x"})");
  near.headers.emplace_back("X-Pad", std::string(60'000, 'p'));
  server_.push(near);
  EXPECT_TRUE(call());
}

TEST_F(ExchangeTest, MalformedAnswers) {
  // Raw replies bypass Reply's formatting. Garbage or an empty reply fail as protocol errors while
  // sending, and a body shorter than its Content-Length fails as an I/O error while reading.
  const std::pair<std::string, std::string> cases[] = {
      {"garbage\r\n\r\n", "HTTP request failed: protocol: "},
      {"", "HTTP request failed: protocol: Empty reply from server"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", "Failed to parse response: io: "},
  };
  for (const auto& [raw, prefix] : cases) {
    Reply r;
    r.raw = raw;
    server_.push(r);
    auto out = call();
    ASSERT_FALSE(out) << raw;
    EXPECT_EQ(out.error().to_string().rfind(prefix, 0), 0u) << out.error().to_string();
  }
}

// HTTP_PROXY holds an unusable value, so the lower-case variable is taken. The proxy receives the
// full absolute URL as its target, along with the Authorization header, and the .invalid host is
// never resolved locally.
TEST_F(ExchangeTest, ProxyFromTheEnvironment) {
  FakeProvider proxy;
  proxy.push(Reply::json(R"({"text":"via proxy"})"));
  env_.set("HTTP_PROXY", "bogus://");  // unusable: the next variable is taken
  env_.set("http_proxy", proxy.origin());
  auto c = config();
  c.base_url = "http://provider.invalid/openai/v1";
  auto r = call(c);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, R"({"text":"via proxy"})");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://provider.invalid/openai/v1/audio/transcriptions");
  EXPECT_EQ(proxy.requests()[0].header("Authorization"), "Bearer gsk-test");

  // ALL_PROXY comes first; NO_PROXY names hosts that go direct.
  env_.set("ALL_PROXY", proxy.origin());
  env_.set("http_proxy", "http://127.0.0.1:9");
  env_.set("NO_PROXY", "127.0.0.1");
  r = call();
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ExchangeTest, ConcurrentCallsShareNothing) {
  // The default reply serves every request that has no queued reply, so all eight threads get the
  // same answer.
  server_.set_default(Reply::json(R"({"text":"same"})"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (auto r = call(); r && *r == R"({"text":"same"})") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace zazizuz_od
