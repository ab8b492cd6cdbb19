/*
 * Tests transcribe_audio against a fake provider server, one request at a time. SetUp fixes the
 * key, origin and model location in the environment. build_both then creates the process-wide
 * cloud and local transcribers under different keys, so each request's Authorization header shows
 * which one handled it. The tests cover refusing an empty body, routing by provider name, trimming
 * of the returned text, the error body when the provider fails, and a single build under
 * concurrent first use.
 */
#include "ruvo_vedez_ov/transcribe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "fake_provider.hpp"
#include "vavodez_evur/log_capture.hpp"
#include "zuvo_test/env.hpp"

namespace ruvo_vedez_ov::transcribe {
namespace {

using vavodez_evur::log::CaptureLog;
using zazizuz_od::testing::FakeProvider;
using zazizuz_od::testing::Reply;
namespace rt = vavodez_evur::rt;

// The process-wide transcribers read their keys once, when built: the cloud one gets
// "cloud-key" and the local one's own cloud fallback "local-key", so the key a request
// carries tells which transcriber sent it.
class EndpointTest : public ::testing::Test {
 protected:
  // Unsetting VODI_ZOZED_STT_LOCAL and pointing the models directory at a missing path leaves the
  // local transcriber without a model. Its requests then reach the fake server through its cloud
  // fallback.
  void SetUp() override {
    env_.without_proxies()
        .set("GROQ_API_KEY", "cloud-key")
        .set("GROQ_API_ORIGIN", server_.origin())
        .set("VODI_ZOZED_STT_LOCAL", std::nullopt)
        .set("VODI_ZOZED_MODELS_DIR", "/nonexistent/whisper-models");
  }
  // Order and key switching matter because each transcriber keeps the key present when it is
  // built. The key is put back to cloud-key afterwards for later requests and builds.
  void build_both() {
    rt_.block_on(cloud_transcriber());
    ::setenv("GROQ_API_KEY", "local-key", 1);
    rt_.block_on(local_transcriber());
    ::setenv("GROQ_API_KEY", "cloud-key", 1);
  }
  TranscribeOutcome run(std::string provider, std::string body = "RIFF-not-really-a-wav") {
    return rt_.block_on(transcribe_audio(std::move(provider), std::move(body)));
  }
  // Returns the Authorization header of the most recent request, or an empty string when the
  // server has seen none.
  std::string last_key() const {
    auto reqs = server_.requests();
    return reqs.empty() ? "" : reqs.back().header("Authorization");
  }

  zuvo_test::ScopedEnv env_;
  FakeProvider server_;
  rt::Runtime rt_{2};
};

// An empty body must fail with 400 before anything is built. The missing initialisation log line
// and zero provider requests show this.
TEST_F(EndpointTest, EmptyBodyIsRefusedBeforeAnyTranscriber) {
  CaptureLog log;
  auto out = run("groq_whisper", "");
  EXPECT_EQ(out.status, 400u);
  EXPECT_EQ(out.body, R"({"error":"Empty audio body"})");
  EXPECT_FALSE(log.contains("Initializing AI transcriber..."));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(EndpointTest, AnswersTheTrimmedTextWithKeysInOrder) {
  build_both();
  // Leading and trailing spaces, tabs and newlines are trimmed. The response also carries a
  // measured duration_ms before the provider field.
  server_.push(Reply::json(R"({"text":" \t hello world\n"})"));
  auto out = run("groq_whisper");
  EXPECT_EQ(out.status, 200u);
  EXPECT_TRUE(std::regex_match(
      out.body,
      std::regex(R"(\{"duration_ms":[0-9]+,"provider":"groq_whisper","text":"hello world"\})")))
      << out.body;
  EXPECT_EQ(last_key(), "Bearer cloud-key");
  ASSERT_EQ(server_.requests().size(), 1u);
  // The body is forwarded unchanged as the first multipart part.
  EXPECT_EQ(server_.requests()[0].parts.at(0).value, "RIFF-not-really-a-wav");
}

TEST_F(EndpointTest, OnlyTheExactCloudNameTakesTheCloudTranscriber) {
  build_both();
  server_.set_default(Reply::json(R"({"text":"routed"})"));
  // Routing is an exact, case-sensitive match on groq_whisper. Any other name, including an empty
  // one or one with a trailing space, goes to the local transcriber.
  const std::pair<std::string, std::string> cases[] = {
      {"groq_whisper", "Bearer cloud-key"},
      {"whisper_local", "Bearer local-key"},
      {"GROQ_WHISPER", "Bearer local-key"},
      {"groq_whisper ", "Bearer local-key"},
      {"", "Bearer local-key"},
      {"groq whisper", "Bearer local-key"},
      {"unknown-engine", "Bearer local-key"},
  };
  for (const auto& [provider, key] : cases) {
    auto out = run(provider);
    ASSERT_EQ(out.status, 200u) << out.body;
    auto j = nlohmann::json::parse(out.body);
    EXPECT_EQ(j.at("provider"), provider);  // echoed as given
    EXPECT_EQ(j.at("text"), "routed");
    EXPECT_EQ(last_key(), key) << "provider \"" << provider << "\"";
  }
}

TEST_F(EndpointTest, TextTrimming) {
  build_both();
  // Unicode spaces at the ends are removed, but the zero-width character is not treated as
  // whitespace. Inner whitespace is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {" \n\t ", ""},
      {"\xE3\x80\x80 wide space\xC2\xA0", "wide space"},  // U+3000, U+00A0
      {"\xE2\x80\x8B"
       "zero width stays",
       "\xE2\x80\x8B"
       "zero width stays"},
      {"inner  space\tkept", "inner  space\tkept"},
  };
  for (const auto& [text, want] : cases) {
    server_.push(Reply::json(nlohmann::json{{"text", text}}.dump()));
    auto out = run("groq_whisper");
    ASSERT_EQ(out.status, 200u) << out.body;
    EXPECT_EQ(nlohmann::json::parse(out.body).at("text"), want);
  }
}

TEST_F(EndpointTest, TranscriptionFailureCarriesThePrefixTwice) {
  build_both();
  // A 401 on every call makes the cloud path fail. The expected body nests the provider's error
  // under two "Transcription failed" prefixes, and one transcription makes three provider
  // requests.
  server_.set_default(Reply::json("{}", 401));
  auto out = run("groq_whisper");
  EXPECT_EQ(out.status, 500u);
  EXPECT_EQ(
      out.body,
      R"({"error":"Transcription failed: Transcription failed: All providers failed: [(Groq, \"API error from Groq: HTTP 401\")]"})");
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(EndpointTest, ConcurrentFirstUsersShareOneCloudTranscriber) {
  server_.set_default(Reply::json(R"({"text":"together"})"));
  CaptureLog log;
  std::vector<std::future<TranscribeOutcome>> results;
  // No build_both here: eight concurrent first calls race to create the cloud transcriber, which
  // must be built at most once.
  for (int i = 0; i < 8; ++i)
    results.push_back(boost::asio::co_spawn(
        rt_.executor(), transcribe_audio("groq_whisper", "RIFF"), boost::asio::use_future));
  for (auto& f : results) EXPECT_EQ(f.get().status, 200u);
  int builds = 0;
  for (auto& m : log.messages("vodi_zozed::transcriber"))
    if (m == "Initializing AI transcriber...") ++builds;
  EXPECT_LE(builds, 1);  // exactly one when this test is the first user in the process
  EXPECT_EQ(server_.request_count(), 8u);
}

}  // namespace
}  // namespace ruvo_vedez_ov::transcribe
