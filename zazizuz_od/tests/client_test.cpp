/*
 * Tests AiClient against a loopback FakeProvider, with each fixture first clearing every
 * provider's key variable and the proxy settings so that only keys a test sets are seen. Most
 * transcription tests build a client with just a Groq entry aimed at the fake server. They script
 * one reply per call with push, then compare the result or the error text as a single string. The
 * usage-log tests add a Db helper that creates a temporary SQLite file and hands its connection to
 * a UsageStore. It then reads the ai_calls rows back through a second connection, tagging each
 * value with its storage type.
 */
#include "zazizuz_od/client.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "fake_provider.hpp"
#include "zazizuz_od/pricing.hpp"
#include "zuvo_test/env.hpp"

namespace zazizuz_od {
namespace {

using testing::FakeProvider;
using testing::Reply;

// Reinterprets the characters of s as bytes without copying, so the span is only valid while s's
// storage lives; every call here passes a string literal.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every transcription here asks for the JSON response format, which later appears as the "json"
// form part.
TranscriptionOptions json_options() {
  TranscriptionOptions o;
  o.response_format = ResponseFormat::Json;
  return o;
}

class KeyEnv : public ::testing::Test {
 protected:
  // Unsetting every provider's key variable means a key exported in the surrounding shell cannot
  // make a provider appear in from_env.
  void SetUp() override {
    env_.without_proxies();
    for (Provider p : kAllProviders) env_.set(std::string(key_variable(p)), std::nullopt);
  }
  zuvo_test::ScopedEnv env_;
};

using FromEnvTest = KeyEnv;

// The expected count of two follows from the four values: Groq (spaces included) and DeepInfra are
// taken, while the empty OpenRouter value and the SambaNova value ending in a byte that is not
// valid UTF-8 are skipped.
TEST_F(FromEnvTest, TakesEveryUsableKey) {
  env_.set("GROQ_API_KEY", " gsk ");
  env_.set("OPENROUTER_API_KEY", "");
  env_.set("SAMBANOVA_API_KEY", "sn\xFF");
  env_.set("DEEPINFRA_API_KEY", "di");
  const AiClient c = AiClient::from_env();
  ASSERT_EQ(c.providers().size(), 2u);
  const auto& groq = c.providers().at(Provider::Groq);
  EXPECT_EQ(groq.provider, Provider::Groq);
  EXPECT_EQ(groq.api_key, " gsk ");  // white space counts as content
  EXPECT_EQ(groq.base_url, std::nullopt);
  EXPECT_EQ(groq.timeout_secs, 120u);
  EXPECT_EQ(c.providers().at(Provider::DeepInfra).api_key, "di");
  // A second client built from the same variables also has no SambaNova entry.
  EXPECT_EQ(AiClient::from_env().providers().count(Provider::SambaNova), 0u);
}

// The three other providers have keys and point at the fake server, yet the request count must
// stay zero: without a usable Groq key the client reports the model unavailable before sending
// anything.
TEST_F(FromEnvTest, WithoutAGroqKeyTheModelIsNotAvailable) {
  FakeProvider server;
  for (Provider p : {Provider::OpenRouter, Provider::SambaNova, Provider::DeepInfra}) {
    env_.set(std::string(key_variable(p)), "key");
    env_.set(std::string(origin_variable(p)), server.origin());
  }
  // Three Groq cases: unset (nullptr becomes nullopt), empty, and a 0xC3 lead byte followed by
  // '(', which does not form a valid UTF-8 character.
  for (const char* groq : {static_cast<const char*>(nullptr), "", "\xC3("}) {
    env_.set("GROQ_API_KEY", groq ? std::optional<std::string>(groq) : std::nullopt);
    auto r = AiClient::from_env().transcribe(bytes("RIFF"), json_options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Model Whisper Large V3 Turbo not available on any configured provider");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

class TranscribeTest : public KeyEnv {
 protected:
  // Only a Groq entry is configured, with a test key, a base URL under the fake server's origin
  // and a 120-second timeout; store and both context strings are passed through, so callers that
  // omit them get none.
  AiClient client(std::shared_ptr<UsageStore> store = {},
                  std::optional<std::string> context_name = {},
                  std::optional<std::string> context_path = {}) {
    AiClient::ProviderMap m;
    m[Provider::Groq] =
        ProviderConfig{Provider::Groq, "gsk-test", server_.origin() + "/openai/v1", 120};
    return AiClient(std::move(m), std::move(context_name), std::move(context_path),
                    std::move(store));
  }
  // Scripts exactly one reply, runs one transcription and flattens the result into "text:..." or
  // "error:..." so that successes and failures fit in one table.
  std::string outcome(const std::string& body, unsigned status = 200) {
    server_.push(Reply::json(body, status));
    auto r = client().transcribe(bytes("RIFF"), json_options());
    return r ? "text:" + *r : "error:" + r.error().to_string();
  }
  FakeProvider server_;
};

TEST_F(TranscribeTest, ReadsTheAnswer) {
  // Text comes back exactly as sent, spaces and empty string included, and extra or null fields
  // are ignored. An error object whose code is a number, string, null or absent becomes an API
  // error naming Groq. A boolean code, a missing text, a duplicated key, bytes after the object or
  // an empty body are parse failures that echo the body.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"text":"  spaced out  "})", "text:  spaced out  "},
      {R"({"text":""})", "text:"},
      {R"({"text":"hi","duration":null,"task":"transcribe"})", "text:hi"},
      {R"({"error":{"message":"model decommissioned","code":400}})",
       R"(error:All providers failed: [(Groq, "API error from Groq: model decommissioned")])"},
      {R"({"error":{"message":"m","code":"x"}})",
       R"(error:All providers failed: [(Groq, "API error from Groq: m")])"},
      {R"({"error":{"message":"m","code":null}})",
       R"(error:All providers failed: [(Groq, "API error from Groq: m")])"},
      {R"({"error":{"message":"m"}})",
       R"(error:All providers failed: [(Groq, "API error from Groq: m")])"},
      {R"({"error":{"message":"m","code":true}})",
       R"(error:All providers failed: [(Groq, "Failed to parse response: Failed to parse transcription response: {\"error\":{\"message\":\"m\",\"code\":true}}")])"},
      {R"({"duration":2})",
       R"(error:All providers failed: [(Groq, "Failed to parse response: Failed to parse transcription response: {\"duration\":2}")])"},
      {R"({"text":"a","text":"b"})",
       R"(error:All providers failed: [(Groq, "Failed to parse response: Failed to parse transcription response: {\"text\":\"a\",\"text\":\"b\"}")])"},
      {R"({"text":"a"} x)",
       R"(error:All providers failed: [(Groq, "Failed to parse response: Failed to parse transcription response: {\"text\":\"a\"} x")])"},
      {"",
       R"(error:All providers failed: [(Groq, "Failed to parse response: Failed to parse transcription response: ")])"},
  };
  // Streaming the body into the failure message shows which case broke.
  for (const auto& [body, want] : cases) EXPECT_EQ(outcome(body), want) << body;
}

TEST(EchoProviderText, CutsLongTextsOnACharacterBoundary) {
  // a is exactly kEchoedBodyBytes long, so it is echoed whole, and each byte past it is counted in
  // the note instead.
  const std::string a(kEchoedBodyBytes, 'a');
  const std::string two_bytes = "\xC3\xA9";
  // Worked example for the last case: a.substr(1) holds K-1 bytes and the two-byte character sits
  // at bytes K-1 and K, so a cut at K would split it; the cut moves back to K-1, and the character
  // plus "z" are the 3 bytes left out.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {a, a},
      {a + "b", a + " [... 1 more bytes left out]"},
      {a + std::string(1 << 20, 'b'), a + " [... 1048576 more bytes left out]"},
      // A character across the cut is left out whole.
      {a.substr(1) + two_bytes + "z", a.substr(1) + " [... 3 more bytes left out]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(echo_provider_text(in), out) << in.size();
}

// A small compressed answer that decodes to 20 MiB, unreadable or with a huge error message:
// the error text keeps only the first KiB of the provider's text.
TEST_F(TranscribeTest, LongProviderTextsAreCutInTheErrorText) {
  // 20 << 20 is 20,971,520 bytes; each body is sent gzip-compressed, so the cut is checked on the
  // text after decompression.
  const std::size_t big = 20u << 20;
  struct Case {
    std::string body;
    std::string prefix;
    std::size_t left_out;
  } cases[] = {
      {std::string(big, '\x01'),
       "All providers failed: [(Groq, \"Failed to parse response: Failed to parse transcription "
       "response: \\u{1}",
       big - kEchoedBodyBytes},
      {R"({"error":{"message":")" + std::string(big, 'm') + R"("}})",
       "All providers failed: [(Groq, \"API error from Groq: mmm", big - kEchoedBodyBytes},
  };
  for (const auto& c : cases) {
    Reply reply = Reply::json(c.body);
    reply.gzip = true;
    server_.push(reply);
    auto r = client().transcribe(bytes("RIFF"), json_options());
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    // Each kept \x01 byte is printed as the five-character escape seen in the first prefix, so six
    // times the kept length bounds the whole text while ruling out anything near the 20 MiB body.
    EXPECT_LT(text.size(), 6 * kEchoedBodyBytes) << text.substr(0, 200);
    EXPECT_TRUE(text.starts_with(c.prefix)) << text.substr(0, 200);
    // The count is of raw body bytes: big minus the kEchoedBodyBytes that were kept.
    EXPECT_TRUE(text.ends_with(" [... " + std::to_string(c.left_out) + " more bytes left out]\")]"))
        << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
  }
}

// With one provider each call makes one request: 429 and 401 fail with different messages, and the
// third call finds the script empty and gets the server's default {"text":"ok"} reply, so three
// requests are recorded.
TEST_F(TranscribeTest, TransportFailuresNameTheProvider) {
  EXPECT_EQ(outcome("{}", 429),
            R"(error:All providers failed: [(Groq, "Rate limit exceeded for provider Groq")])");
  EXPECT_EQ(outcome("{}", 401),
            R"(error:All providers failed: [(Groq, "API error from Groq: HTTP 401")])");
  auto r = client().transcribe(bytes("RIFF"), json_options());
  ASSERT_TRUE(r);
  // Each request carries the caller's audio and options unchanged.
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The three form parts arrive in the order audio, model id, response format.
  EXPECT_EQ(reqs[2].parts.at(0).value, "RIFF");
  EXPECT_EQ(reqs[2].parts.at(1).value, "whisper-large-v3-turbo");
  EXPECT_EQ(reqs[2].parts.at(2).value, "json");
}

TEST_F(TranscribeTest, WithoutAStoreNothingIsRecordedAndPricingStaysUnbuilt) {
  // In a child process, so that no other test has built the table first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        server_.push(Reply::json(R"({"text":"hi"})"));
        auto r = client().transcribe(bytes("RIFF"), json_options());
        std::exit(r && *r == "hi" && !pricing_is_built() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- usage log ----

struct Db {
  explicit Db(bool with_table) {
    // The name joins the process id and this object's address so concurrent processes or two Db
    // objects don't share a file; a leftover file of that name is removed first so each test
    // starts from an empty database.
    path = std::filesystem::temp_directory_path() /
           ("zazizuz_od_usage_" + std::to_string(::getpid()) + "_" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".db");
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Without the table, inserts through the store cannot succeed, which
    // AStoreWithoutTheTableChangesNothing relies on.
    if (with_table) {
      EXPECT_EQ(sqlite3_exec(db,
                             "CREATE TABLE ai_calls (id INTEGER PRIMARY KEY, timestamp_ms INTEGER, "
                             "model TEXT, provider TEXT, operation TEXT, prompt_tokens INTEGER, "
                             "completion_tokens INTEGER, total_tokens INTEGER, cost_usd REAL, "
                             "context_name TEXT, context_path TEXT, duration_ms INTEGER)",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    store = std::make_shared<UsageStore>(db);
  }
  ~Db() {
    // The store is released before its database file is deleted.
    store.reset();
    std::filesystem::remove(path);
  }
  // The rows as read back through a connection of its own, each column typed.
  std::vector<std::vector<std::string>> rows() const {
    // A separate connection shows what reached the file, not state held by the store's own
    // connection.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    std::vector<std::vector<std::string>> out;
    if (sqlite3_prepare_v2(db,
                           "SELECT timestamp_ms, model, provider, operation, prompt_tokens, "
                           "completion_tokens, total_tokens, cost_usd, context_name, context_path, "
                           "duration_ms FROM ai_calls ORDER BY id",
                           -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        std::vector<std::string> row;
        // 11 matches the number of columns in the SELECT.
        for (int i = 0; i < 11; ++i) {
          const char* type = "";
          switch (sqlite3_column_type(s, i)) {
            case SQLITE_INTEGER:
              type = "I:";
              break;
            case SQLITE_FLOAT:
              type = "R:";
              break;
            case SQLITE_TEXT:
              type = "T:";
              break;
            case SQLITE_NULL:
              type = "NULL";
              break;
          }
          // sqlite3_column_text renders INTEGER and REAL values as text and gives null for NULL,
          // so a NULL cell reads exactly "NULL" and a real reads like "R:0.025".
          const auto* text = sqlite3_column_text(s, i);
          row.push_back(type + std::string(text ? reinterpret_cast<const char*>(text) : ""));
        }
        out.push_back(std::move(row));
      }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }
  std::filesystem::path path;
  std::shared_ptr<UsageStore> store;
};

// Three scripted replies for three calls: the first and third succeed and the 429 between them
// fails, so exactly two rows are expected, ordered by id in call order.
TEST_F(TranscribeTest, SuccessfulCallsWriteOneUsageRowEach) {
  Db db(true);
  // Each row's timestamp must be no earlier than this moment.
  const auto before = epoch_millis(std::chrono::system_clock::now());
  server_.push(Reply::json(R"({"text":"one","duration":90})"));
  server_.push(Reply::json("{}", 429));  // failed attempts record nothing
  server_.push(Reply::json(R"({"text":"two"})"));
  // The context name is set and the path left nullopt, which row[9] checks is stored as NULL.
  auto c = client(db.store, "topic-7", std::nullopt);
  ASSERT_TRUE(c.transcribe(bytes("RIFF"), json_options()));
  ASSERT_FALSE(c.transcribe(bytes("RIFF"), json_options()));
  auto r = c.transcribe(bytes("RIFF"), json_options());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "two");

  const auto rows = db.rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row[0].substr(0, 2), "I:");
    EXPECT_GE(std::stoll(row[0].substr(2)), before);
    EXPECT_EQ(row[1], "T:Whisper Large V3 Turbo");
    EXPECT_EQ(row[2], "T:Groq");
    EXPECT_EQ(row[3], "T:transcribe");
    // A transcription records zero for all three token counts.
    EXPECT_EQ(row[4], "I:0");
    EXPECT_EQ(row[5], "I:0");
    EXPECT_EQ(row[6], "I:0");
    EXPECT_EQ(row[8], "T:topic-7");
    EXPECT_EQ(row[9], "NULL");  // absent, not empty text
    EXPECT_EQ(row[10].substr(0, 2), "I:");
    // The whole call goes to a local server, so its recorded duration must stay under ten seconds.
    EXPECT_LT(std::stoll(row[10].substr(2)), 10'000);
  }
  EXPECT_EQ(rows[0][7], "R:0.025");  // 90 s of audio, priced by the hour
  EXPECT_EQ(rows[1][7], "R:0.0");    // no duration and no price for the model
}

// Inserts into the missing table cannot work, yet the text still comes back with its spaces
// intact.
TEST_F(TranscribeTest, AStoreWithoutTheTableChangesNothing) {
  Db db(false);
  server_.push(Reply::json(R"({"text":" kept "})"));
  auto r = client(db.store).transcribe(bytes("RIFF"), json_options());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, " kept ");
}

// With only a timestamp_ms column, preparing the insert fails; the test passes as long as
// record_ai_call returns without throwing or crashing.
TEST(RecordAiCallTest, ATableWithoutTheColumnsIsAbsorbed) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(raw, "CREATE TABLE ai_calls (timestamp_ms INTEGER)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  UsageStore store(raw);
  AiCallRecord rec;
  rec.model = "m";
  record_ai_call(store, rec);  // the prepare fails; nothing escapes
  SUCCEED();
}

}  // namespace
}  // namespace zazizuz_od
