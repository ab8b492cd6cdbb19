/*
 * Tests AiTranscriber against a FakeProvider server whose origin is set in GROQ_API_ORIGIN. The
 * tests check the retries and their waits, the warnings logged for each failed attempt, the error
 * returned after the last of three attempts, when keys are read, and calls from several threads at
 * once. Each test starts with no provider keys, sets the keys it needs, queues server replies, and
 * then compares the transcriber's warn-level log lines and the requests the server received.
 */
#include "vodi_zozed/transcriber.hpp"

#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "vavodez_evur/log_capture.hpp"
#include "zuvo_test/env.hpp"

namespace vodi_zozed::transcriber {
namespace {

using namespace std::chrono_literals;
using vavodez_evur::log::CaptureLog;
using vavodez_evur::log::Level;
using zazizuz_od::testing::FakeProvider;
using zazizuz_od::testing::Reply;

// Views the string's own characters as bytes without copying, so the view is valid only while s
// is; the tests pass string literals.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class AiTranscriberTest : public ::testing::Test {
 protected:
  // Every provider key is unset here, so a test sees only the keys it sets itself.
  void SetUp() override {
    env_.without_proxies();
    for (auto p : zazizuz_od::kAllProviders)
      env_.set(std::string(zazizuz_od::key_variable(p)), std::nullopt);
    env_.set("GROQ_API_ORIGIN", server_.origin());
  }
  // Keeps the warn-level messages from the transcriber's target in the order they were logged, so
  // the exact sequence of failures and retry notices can be compared.
  std::vector<std::string> warnings(const CaptureLog& log) const {
    std::vector<std::string> out;
    for (auto& e : log.events())
      if (e.level == Level::warn && e.target == "vodi_zozed::transcriber") out.push_back(e.message);
    return out;
  }
  zuvo_test::ScopedEnv env_;
  FakeProvider server_;
};

// Other providers have keys but Groq has none, so every attempt fails before any request is made.
// The default waits of 500ms and 1s are both slept, which is why elapsed must be at least 1500ms.
TEST_F(AiTranscriberTest, WithoutAGroqKeyFailsThreeTimesWithTheRealWaits) {
  env_.set("OPENROUTER_API_KEY", "k").set("SAMBANOVA_API_KEY", "k").set("DEEPINFRA_API_KEY", "k");
  CaptureLog log;
  const AiTranscriber t;
  ASSERT_TRUE(log.contains("Initializing AI transcriber..."));
  const auto started = std::chrono::steady_clock::now();
  // "RIFF...." is 8 bytes, which the "Transcribing 8 bytes" log line checks.
  auto r = t.transcribe(bytes("RIFF...."));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  const std::string text =
      "Transcription failed: Model Whisper Large V3 Turbo not available on any configured "
      "provider";
  EXPECT_EQ(r.error(), text);
  EXPECT_GE(elapsed, 1500ms);  // both waits were slept; how much longer is vodi_zozed_bench's
  EXPECT_EQ(warnings(log),
            (std::vector<std::string>{text, "Transcription retry 2/3 after 500ms", text,
                                      "Transcription retry 3/3 after 1s", text}));
  EXPECT_TRUE(log.contains("Transcribing 8 bytes of audio"));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AiTranscriberTest, RetriesUntilAnAttemptSucceeds) {
  env_.set("GROQ_API_KEY", "gsk-test");
  // The 503 fails the first attempt and the queued success answers the second, so the server sees
  // exactly two requests.
  server_.push(Reply::json("{}", 503));
  server_.push(Reply::json(R"({"text":" second try "})"));
  CaptureLog log;
  const AiTranscriber t(zazizuz_od::AiClient::from_env(), RetryWaits{0ms, 0ms});
  auto r = t.transcribe(bytes("RIFF"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, " second try ");  // untrimmed
  EXPECT_EQ(
      warnings(log),
      (std::vector<std::string>{
          R"(Transcription failed: All providers failed: [(Groq, "API error from Groq: HTTP 503")])",
          "Transcription retry 2/3 after 0ms"}));
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer gsk-test");
  // The multipart body has the audio bytes first and "json" third; the middle part is not checked.
  ASSERT_EQ(reqs[1].parts.size(), 3u);
  EXPECT_EQ(reqs[1].parts[0].value, "RIFF");
  EXPECT_EQ(reqs[1].parts[2].value, "json");
}

TEST_F(AiTranscriberTest, ReturnsTheLastOfThreeFailures) {
  env_.set("GROQ_API_KEY", "gsk-test");
  // Three replies for three attempts: the 429 is reported as a rate limit, the 401 by its status,
  // and the third by the message in its error body, which becomes the returned error.
  server_.push(Reply::json("{}", 429));
  server_.push(Reply::json("{}", 401));
  server_.push(Reply::json(R"({"error":{"message":"bad \"audio\""}})"));
  CaptureLog log;
  const AiTranscriber t(zazizuz_od::AiClient::from_env(), RetryWaits{1ms, 2ms});
  auto r = t.transcribe(bytes("RIFF"));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      R"(Transcription failed: All providers failed: [(Groq, "API error from Groq: bad \"audio\"")])");
  const auto w = warnings(log);
  // Three failure messages and two retry notices, whose waits of 1ms and 2ms come from RetryWaits.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(
      w[0],
      R"(Transcription failed: All providers failed: [(Groq, "Rate limit exceeded for provider Groq")])");
  EXPECT_EQ(w[1], "Transcription retry 2/3 after 1ms");
  EXPECT_EQ(
      w[2],
      R"(Transcription failed: All providers failed: [(Groq, "API error from Groq: HTTP 401")])");
  EXPECT_EQ(w[3], "Transcription retry 3/3 after 2ms");
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(AiTranscriberTest, KeysAreReadWhenTheTranscriberIsBuilt) {
  env_.set("GROQ_API_KEY", "first");
  const AiTranscriber t(zazizuz_od::AiClient::from_env(), RetryWaits{0ms, 0ms});
  // Changing the key after construction has no effect, because from_env already read "first".
  env_.set("GROQ_API_KEY", "second");
  ASSERT_TRUE(t.transcribe(bytes("RIFF")));
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), "Bearer first");
}

// Six threads share one const transcriber, and the default reply answers every request they make.
TEST_F(AiTranscriberTest, ServesConcurrentCalls) {
  env_.set("GROQ_API_KEY", "gsk-test");
  server_.set_default(Reply::json(R"({"text":"shared"})"));
  const AiTranscriber t(zazizuz_od::AiClient::from_env(), RetryWaits{0ms, 0ms});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      if (auto r = t.transcribe(bytes("RIFF")); r && *r == "shared") ++ok;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 6);
}

}  // namespace
}  // namespace vodi_zozed::transcriber
