/*
 * Tests the shared types: the display text of each AiError variant, the debug_quote escaping those
 * texts use, the per-provider tables and default base URLs, and the two JSON answer readers,
 * TranscriptionResponse::parse and ApiErrorResponse::parse. The readers are strict about the
 * records they read (exact value types, no repeated keys, nothing after the top-level value) but
 * ignore the contents of values they do not read. The last test feeds both readers bodies just
 * under the response size limit, built to be large, deeply nested and full of repeated keys.
 */
#include "zazizuz_od/types.hpp"

#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "vavodez_evur/utf8.hpp"
#include "zuvo_test/env.hpp"

namespace zazizuz_od {
namespace {

// AllProvidersFailed lists each provider with its message quoted by debug_quote, and shows an
// empty list as [].
TEST(AiErrorTest, DisplayTexts) {
  const std::pair<AiError, std::string> cases[] = {
      {AiError::NoApiKey{}, "No API key configured for any available provider"},
      {AiError::ApiKeyNotFound{Provider::SambaNova}, "API key not found for provider SambaNova"},
      {AiError::HttpRequest{"io: Connection refused"},
       "HTTP request failed: io: Connection refused"},
      {AiError::ParseResponse{"x"}, "Failed to parse response: x"},
      {AiError::Api{Provider::Groq, 401, "HTTP 401"}, "API error from Groq: HTTP 401"},
      {AiError::Api{Provider::DeepInfra, std::nullopt, "bad key"},
       "API error from DeepInfra: bad key"},
      {AiError::ModelNotAvailable{"Whisper Large V3 Turbo"},
       "Model Whisper Large V3 Turbo not available on any configured provider"},
      {AiError::VerificationFailed{3, "no"}, "Verification failed after 3 retries: no"},
      {AiError::Timeout{120}, "Request timed out after 120 seconds"},
      {AiError::RateLimited{Provider::Groq}, "Rate limit exceeded for provider Groq"},
      {AiError::EmptyResponse{Provider::OpenRouter},
       "Empty response from OpenRouter - no content returned (check API key and model "
       "availability)"},
      {AiError::InvalidRequest{"y"}, "Invalid request: y"},
      {AiError::AllProvidersFailed{{{Provider::Groq, "Rate limit exceeded for provider Groq"}}},
       "All providers failed: [(Groq, \"Rate limit exceeded for provider Groq\")]"},
      {AiError::AllProvidersFailed{{{Provider::Groq, "a"}, {Provider::SambaNova, "b"}}},
       "All providers failed: [(Groq, \"a\"), (SambaNova, \"b\")]"},
      {AiError::AllProvidersFailed{{}}, "All providers failed: []"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(AiErrorTest, DebugQuoteEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable stays
      {"nb\xC2\xA0sp", R"("nb\u{a0}sp")"},                           // no-break space
      {"zw\xE2\x80\x8Bj", R"("zw\u{200b}j")"},                       // zero-width space
      {"{\"error\":1}", R"("{\"error\":1}")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vavodez_evur::debug_quote(in), out) << in;
}

TEST(ProviderTest, TablesAndDefaultBaseUrls) {
  zuvo_test::ScopedEnv env;
  // All origin variables are cleared so the built-in defaults apply.
  for (Provider p : kAllProviders) env.set(std::string(origin_variable(p)), std::nullopt);
  EXPECT_EQ(display_name(Provider::OpenRouter), "OpenRouter");
  EXPECT_EQ(key_variable(Provider::DeepInfra), "DEEPINFRA_API_KEY");
  EXPECT_EQ(default_base_url(Provider::Groq), "https://api.groq.com/openai/v1");
  EXPECT_EQ(default_base_url(Provider::OpenRouter), "https://openrouter.ai/api/v1");
  EXPECT_EQ(default_base_url(Provider::SambaNova), "https://api.sambanova.ai/v1");
  EXPECT_EQ(default_base_url(Provider::DeepInfra), "https://api.deepinfra.com/v1/openai");

  // An origin replaces the scheme and host but keeps the provider's path, with a trailing slash on
  // the origin dropped; an empty origin counts as unset.
  env.set("GROQ_API_ORIGIN", "http://127.0.0.1:9/");
  EXPECT_EQ(default_base_url(Provider::Groq), "http://127.0.0.1:9/openai/v1");
  env.set("GROQ_API_ORIGIN", "");
  EXPECT_EQ(default_base_url(Provider::Groq), "https://api.groq.com/openai/v1");
}

// Text is kept verbatim and duration is optional, with null allowed, and whitespace around the
// object is accepted. A missing or repeated text, wrong types, trailing content, a byte order mark
// and a trailing comma are all refused.
TEST(TranscriptionResponseTest, Reading) {
  struct Case {
    std::string body;
    std::optional<std::string> text;
    std::optional<double> duration = std::nullopt;
  };
  const Case cases[] = {
      {R"({"text":"hi"})", "hi"},
      {R"({"text":"hi","duration":null,"x_groq":{"id":"r1"}})", "hi"},
      {R"({"text":"  padded  ","duration":2.5})", "  padded  ", 2.5},
      {R"({"duration":3,"text":""})", "", 3.0},
      {" \r\n\t{\"text\":\"ws\"} \n", "ws"},
      {R"({"text":"a","extra":{"k":1,"k":2}})", "a"},  // ignored values are not checked
      {R"({"duration":1.5})", std::nullopt},
      {R"({"text":"a","text":"b"})", std::nullopt},
      {R"({"text":"a"}x)", std::nullopt},
      {R"({"text":"a"}{})", std::nullopt},
      {R"({"text":1})", std::nullopt},
      {R"({"text":"a","duration":"1"})", std::nullopt},
      {R"(["text"])", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{\"text\":\"bom\"}", std::nullopt},
      {R"({"text":"a",})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = TranscriptionResponse::parse(c.body);
    ASSERT_EQ(r.has_value(), c.text.has_value()) << c.body;
    if (!r) continue;
    EXPECT_EQ(r->text, *c.text) << c.body;
    EXPECT_EQ(r->duration, c.duration) << c.body;
  }
}

// A code may be a number or a string and is kept as text, so 400 becomes "400"; a null code or
// type gives no value. Other code types, a non-string type, a missing message, a non-object error,
// repeated keys at either level and trailing content are refused.
TEST(ApiErrorResponseTest, Reading) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> code = std::nullopt;
  };
  const Case cases[] = {
      {R"({"error":{"message":"m","type":"invalid_request_error","code":400}})", true, "400"},
      {R"({"error":{"message":"m","code":"model_not_found"}})", true, "model_not_found"},
      {R"({"error":{"message":"m","code":null,"type":null}})", true},
      {R"({"error":{"message":"m"},"other":1})", true},
      {R"({"error":{"message":"m","code":true}})", false},
      {R"({"error":{"message":"m","code":[1]}})", false},
      {R"({"error":{"message":"m","type":3}})", false},
      {R"({"error":{"code":400}})", false},
      {R"({"error":"m"})", false},
      {R"({"error":{"message":"a","message":"b"}})", false},
      {R"({"error":{"message":"a"},"error":{"message":"b"}})", false},
      {R"({"error":{"message":"a"}} !)", false},
  };
  for (const auto& c : cases) {
    auto r = ApiErrorResponse::parse(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) continue;
    // Every body containing a quoted "a" is refused, so only "m" is ever compared.
    EXPECT_EQ(r->error.message, c.body.find("\"a\"") != std::string::npos ? "a" : "m");
    EXPECT_EQ(r->error.code, c.code) << c.body;
  }
}

// Answers as large as the body limit allows, nested and full of repeated keys where no record
// is read: only the root's and the error object's own keys are checked, so reading them costs
// one pass over the text (a reader that noted every repeat by its key path needed time and
// memory growing with the square of the nesting).
TEST(AnswerReadingTest, HostileNestingNearTheSizeLimit) {
  // One byte below the 10 MiB body limit, the largest body an exchange can return.
  constexpr std::size_t kLimit = 10 * 1024 * 1024 - 1;
  // 100 levels under long keys, then one object repeating a key until the limit.
  auto junk = [&](std::size_t room) {
    std::string open, close;
    for (int level = 0; level < 100; ++level) {
      // Each level's key is 4096 letters plus its level number, so the 100 keys differ and are
      // long.
      open += "{\"" + std::string(4096, 'a') + std::to_string(level) + "\":";
      close += "}";
    }
    std::string inner = "{\"k\":0";
    // Each repeat adds 6 characters; the loop stops before the inner object and the wrappers would
    // overrun room.
    const std::size_t fill = room - open.size() - close.size() - 2;
    while (inner.size() + 6 <= fill) inner += ",\"k\":0";
    return open + inner + "}" + close;
  };
  // Deeper than the reader's nesting limit: refused at once instead of walked.
  auto deep = [&](std::size_t room) {
    const std::string level = "{\"k\":0,\"k\":0,\"n\":";
    // Each level costs its opening text plus one closing brace, and the final '0' takes one more
    // byte.
    const std::size_t n = (room - 1) / (level.size() + 1);
    std::string out;
    out.reserve(room);
    for (std::size_t i = 0; i < n; ++i) out += level;
    out += '0';
    out.append(n, '}');
    return out;
  };
  // Each head leaves the value of x open for the junk; the cases append the closing braces.
  const std::string text_head = R"({"text":"hi","x":)";
  const std::string error_head = R"({"error":{"message":"m","x":)";
  struct Case {
    const char* name;
    std::string body;
    bool text_ok, error_ok;
  } cases[] = {
      {"repeats below the answer", text_head + junk(kLimit - text_head.size() - 1) + "}", true,
       false},
      {"repeats below the error", error_head + junk(kLimit - error_head.size() - 2) + "}}", false,
       true},
      {"a root key repeated after them",
       text_head + junk(kLimit - text_head.size() - 14) + R"(,"text":"b"})", false, false},
      {"nesting past the limit", text_head + deep(kLimit - text_head.size() - 1) + "}", false,
       false},
  };
  for (const auto& c : cases) {
    // Each body must lie within 64 bytes below the limit, so the readers are tested at
    // near-maximal size.
    ASSERT_LT(c.body.size(), kLimit + 1) << c.name;
    ASSERT_GT(c.body.size(), kLimit - 64) << c.name;
    auto text = TranscriptionResponse::parse(c.body);
    EXPECT_EQ(text.has_value(), c.text_ok) << c.name;
    if (text) {
      EXPECT_EQ(text->text, "hi");
    }
    auto error = ApiErrorResponse::parse(c.body);
    EXPECT_EQ(error.has_value(), c.error_ok) << c.name;
    if (error) {
      EXPECT_EQ(error->error.message, "m");
    }
  }
}

}  // namespace
}  // namespace zazizuz_od
