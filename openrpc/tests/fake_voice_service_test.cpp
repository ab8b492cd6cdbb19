// The fake voice service that other components' tests rely on, driven through the real client.
#include "fake_voice_service/fake_voice_service.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "fake_voice_service/voice_service_fixture.hpp"
#include "openrpc/transport.hpp"
#include "vavodez_evur/json.hpp"
#include "zuvo_test/wait.hpp"

namespace rt = vavodez_evur::rt;
using nlohmann::json;

namespace {

// Each test gets its own fake on a fresh temporary socket through the fixture's SetUp, so topics,
// folders, behaviours and delays set here never reach another test.
class FakeVoiceServiceTest : public VoiceServiceTest {
 protected:
  // The result, or {"error": display text}.
  json call(const std::string& method, json params = json::object()) {
    // Runs the coroutine to completion on the fixture's runtime and returns its value; a fresh
    // transport is opened for every call, and both a failed open and a failed request are folded
    // into {"error": display text}, so tests compare failures as plain JSON.
    return runtime_.block_on([&]() -> rt::Task<json> {
      auto t = co_await openrpc::RpcTransport::unix(fake_.socket_path().string());
      if (!t) co_return json{{"error", t.error().display()}};
      openrpc::JsonText text{vavodez_evur::json::compact(params)};
      auto r = co_await openrpc::send_rpc_request_text(*t, method, std::move(text));
      if (!r) co_return json{{"error", r.error().display()}};
      // An answer whose text is not JSON makes json::parse throw, which fails the test.
      co_return json::parse(r->text);
    }());
  }
};

}  // namespace

// Kept whole so that list_all_folders can later be compared against exactly this object.
TEST_F(FakeVoiceServiceTest, KeepsTopicsAndFoldersInMemory) {
  json folder = call("voiceservice.create_folder", {{"name", "Work"}, {"parent_path", "/"}});
  // The parent path "/Work" places the topic inside the folder just created, which delete_folder
  // relies on below.
  json topic = call("voiceservice.create_topic", {{"name", "Notes"}, {"parent_path", "/Work"}});
  ASSERT_TRUE(topic.contains("sid")) << topic;
  const std::string sid = topic["sid"];
  EXPECT_EQ(call("voiceservice.rename_topic", {{"topic_sid", sid}, {"new_name", "Plans"}})["name"],
            "Plans");
  EXPECT_EQ(call("voiceservice.save_content", {{"topic_sid", sid}, {"content", "# Plans"}}),
            json({{"success", true}}));
  EXPECT_EQ(
      call("voiceservice.transform_content", {{"topic_sid", sid}, {"style", "summary"}})["style"],
      "summary");
  EXPECT_EQ(call("voiceservice.register_audio",
                 {{"topic_sid", sid}, {"filename", "a.wav"}, {"format", "wav"}, {"size", 44}}),
            json({{"success", true}}));

  json topics = call("voiceservice.list_all_topics");
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0]["content"], "# Plans");
  EXPECT_EQ(topics[0]["audio_files"][0]["filename"], "a.wav");
  EXPECT_EQ(topics[0]["transforms"].size(), 1u);
  // The answer over RPC must equal the in-process accessor, so the JSON-RPC methods and topics()
  // read the same store.
  EXPECT_EQ(topics, fake_.topics());
  EXPECT_EQ(call("voiceservice.list_all_folders"), json::array({folder}));

  // The answer is a bare string, the path audio_root()/sid, and the directory behind it is created
  // on demand.
  const std::string audio_dir = call("voiceservice.get_audio_path", {{"topic_sid", sid}});
  EXPECT_EQ(audio_dir, (fake_.audio_root() / sid).string());
  EXPECT_TRUE(std::filesystem::is_directory(audio_dir));

  EXPECT_EQ(call("voiceservice.delete_audio", {{"topic_sid", sid}, {"filename", "a.wav"}}),
            json({{"success", true}}));
  EXPECT_EQ(call("voiceservice.reset_topic", {{"topic_sid", sid}}), json({{"success", true}}));
  EXPECT_EQ(fake_.topics()[0]["content"], "");
  // Deleting the folder takes the topic below it along.
  EXPECT_EQ(call("voiceservice.delete_folder", {{"folder_sid", folder["sid"]}}),
            json({{"success", true}}));
  EXPECT_EQ(call("voiceservice.list_all_topics"), json::array());
  EXPECT_EQ(call("rpc.health"), json({{"status", "ok"}}));
}

TEST_F(FakeVoiceServiceTest, FailsLikeAServiceWould) {
  // Failures show as "RPC error <code>: <message>": an unknown topic gives -32000, a missing
  // parameter -32602, an unknown method -32601.
  EXPECT_EQ(call("voiceservice.delete_topic", {{"topic_sid", "nope"}}),
            json({{"error", "RPC error -32000: Topic not found: nope"}}));
  EXPECT_EQ(call("voiceservice.rename_topic", json::object()),
            json({{"error", "RPC error -32602: Invalid params: missing or invalid `topic_sid`"}}));
  EXPECT_EQ(call("no.such"), json({{"error", "RPC error -32601: Method not found"}}));
}

TEST_F(FakeVoiceServiceTest, BehavioursAndDiscoveryAreConfigurable) {
  EXPECT_EQ(call("rpc.discover")["methods"],
            fake_voice_service::FakeVoiceService::default_discover_methods());
  fake_.set_discover_methods(json::array({{{"name", "x.y"}}}));
  EXPECT_EQ(call("rpc.discover")["methods"], json::parse(R"([{"name":"x.y"}])"));

  // The method-specific behaviour wins over the catch-all: rpc.health answers "fine" while every
  // other method gets HTTP 503, which the client reports as a transport error quoting the body.
  fake_.set_behaviour(fake_voice_service::Behaviour::http(503, "busy"));
  fake_.set_behaviour("rpc.health", fake_voice_service::Behaviour::with_result("fine"));
  EXPECT_EQ(call("rpc.health"), "fine");
  EXPECT_EQ(call("voiceservice.list_all_topics"),
            json({{"error", "Transport error: HTTP 503 Service Unavailable from /rpc: busy"}}));
  fake_.clear_behaviours();
  EXPECT_EQ(call("voiceservice.list_all_topics"), json::array());

  // Settings and data survive a restart; the log records every connection.
  fake_.add_topic("Kept");
  // stop() removes the socket file; start() on the same path serves the topic added before the
  // stop.
  fake_.stop();
  EXPECT_FALSE(std::filesystem::exists(fake_.socket_path()));
  fake_.start(fake_.socket_path());
  EXPECT_EQ(call("voiceservice.list_all_topics")[0]["name"], "Kept");
  // Waits until every connection logged so far has ended before the log is cleared.
  EXPECT_TRUE(
      fake_.wait_for_ended_connections(fake_.connections().size(), zuvo_test::kHangCeiling));
  fake_.clear_log();
  EXPECT_TRUE(fake_.connections().empty());
}

TEST_F(FakeVoiceServiceTest, AnswerDelayHoldsOnlyThatMethod) {
  const std::string sid = fake_.add_topic("Slow");
  // The delay is set through the RPC method here, and through the setter further down.
  EXPECT_EQ(call("fake.set_answer_delay", {{"method", "voiceservice.save_content"}, {"ms", 3000}}),
            json({{"success", true}}));
  // The request count before the slow call lets the wait below detect exactly that call's arrival.
  const std::size_t before = fake_.requests().size();
  json saved;
  // call blocks until the answer, 3 s late, so the slow save runs on its own thread.
  std::thread slow([&] {
    saved = call("voiceservice.save_content", {{"topic_sid", sid}, {"content", "new"}});
  });
  ASSERT_TRUE(fake_.wait_for_requests(before + 1, zuvo_test::kHangCeiling));
  // Other calls are answered meanwhile, and the save has not taken effect yet.
  EXPECT_EQ(call("voiceservice.list_all_topics")[0]["content"], "");
  slow.join();
  EXPECT_EQ(saved, json({{"success", true}}));
  EXPECT_EQ(fake_.topics()[0]["content"], "new");

  // A zero delay answers at once again.
  fake_.set_answer_delay("voiceservice.save_content", std::chrono::milliseconds(0));
  EXPECT_EQ(call("voiceservice.save_content", {{"topic_sid", sid}, {"content", "x"}}),
            json({{"success", true}}));
  // Without "ms" the call is rejected with -32602.
  EXPECT_EQ(call("fake.set_answer_delay", {{"method", "m"}}),
            json({{"error", "RPC error -32602: Invalid params: missing or invalid `ms`"}}));
}
