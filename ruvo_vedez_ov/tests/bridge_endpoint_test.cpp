// POST /rpc and POST /mcp through the real binary, against the fake voice service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "fake_voice_service/fake_voice_service.hpp"
#include "openrpc/transport.hpp"
#include "zuvo_test/proc_stats.hpp"
#include "zuvo_test/random_json.hpp"
#include "zuvo_test/service_process.hpp"

using namespace zuvo_test;
using fake_voice_service::Behaviour;
using fake_voice_service::FakeVoiceService;

namespace {

struct Bridge {
  TempDir sockets;
  FakeVoiceService fake;
  ServiceProcess svc;
  Bridge() : svc({.env = {{"ZUVO_SOCKET_DIR", sockets.path.string()}}}) {
    fake.start(sockets.path / "vodi_zozed" / "rpc.sock");
  }
  HttpResponse post(const std::string& path, const std::string& body,
                    const std::string& headers = "") {
    auto r = request(svc.socket(), "POST " + path + " HTTP/1.1\r\nhost: x\r\n" + headers +
                                       "content-length: " + std::to_string(body.size()) +
                                       "\r\n\r\n" + body);
    if (!r) throw std::runtime_error("no response");
    return *r;
  }
};

}  // namespace

TEST(RpcEndpoint, ForwardsAndReportsFailuresInsideTheReply) {
  Bridge b;
  b.fake.add_topic("Groceries");
  auto ok = b.post(
      "/rpc", R"({"jsonrpc":"2.0","id":7,"method":"voiceservice.list_all_topics","params":{}})",
      "content-type: application/json\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type"), "application/json");
  EXPECT_TRUE(ok.body.starts_with(R"({"id":7,"jsonrpc":"2.0","result":[)")) << ok.body;
  EXPECT_NE(ok.body.find("Groceries"), std::string::npos);
  // The voice service saw a probe connection, then exactly one POST.
  auto conns = b.fake.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].raw, "");
  EXPECT_TRUE(conns[1].raw.starts_with("POST /rpc HTTP/1.1\r\n"));

  // No content type needed, and an empty body is a parse failure inside a 200.
  auto empty = b.post("/rpc", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(
      empty.body,
      R"({"error":{"code":-32000,"message":"EOF while parsing a value at line 1 column 0"},"id":null,"jsonrpc":"2.0"})");

  b.fake.set_behaviour("voiceservice.delete_topic",
                       Behaviour::rpc_error(-32001, "busy", nlohmann::json{{"x", 1}}));
  auto err = b.post(
      "/rpc",
      R"({"jsonrpc":"2.0","id":"a","method":"voiceservice.delete_topic","params":{"sid":"1"}})");
  EXPECT_EQ(
      err.body,
      R"({"error":{"code":-32001,"data":{"x":1},"message":"busy"},"id":"a","jsonrpc":"2.0"})");

  auto get = request(b.svc.socket(), "GET /rpc HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->header("allow"), "POST");

  b.fake.stop();
  auto down = b.post(
      "/rpc", R"({"jsonrpc":"2.0","id":7,"method":"voiceservice.list_all_topics","params":{}})");
  EXPECT_EQ(down.status, 200);
  std::string prefix =
      R"({"error":{"code":-32000,"message":"Connection error: Failed to connect to )" +
      (b.sockets.path / "vodi_zozed/rpc.sock").string() + ": ";
  EXPECT_TRUE(down.body.starts_with(prefix)) << down.body;
  EXPECT_TRUE(down.body.ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << down.body;
}

TEST(RpcEndpoint, ContinueBodyLimitAndHalfClose) {
  Bridge b;
  {
    RawClient c(b.svc.socket());
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"rpc.health","params":{}})";
    c.send("POST /rpc HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    auto interim = c.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send(body);
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body.starts_with(R"({"id":1,"jsonrpc":"2.0","result":)")) << r->body;
  }
  {
    RawClient c(b.svc.socket());
    c.send("POST /mcp HTTP/1.1\r\nhost: x\r\ncontent-length: 2097153\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  }
  {
    // A voice service that never answers keeps the request open; the client's half-close drops it.
    b.fake.set_behaviour(Behaviour::close_without_answer());
    RawClient c(b.svc.socket());
    std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"voiceservice.list_all_topics","params":{}})";
    c.send("POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    c.shutdown_write();
    std::string got = c.read_to_end();
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 200")) << got;
  }
}

TEST(RpcEndpoint, HalfCloseAndTheEndOfTheCallTogetherStillEndTheConnection) {
  // The voice service's end of the call and the client's end of input reach the service at once
  // (it is stopped meanwhile): whichever it takes up first, the connection must end, not wait for
  // input that the end already said will not come. Which comes first varies; rounds cover both.
  Bridge b;
  b.fake.set_behaviour(Behaviour::never_answer());
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"voiceservice.list_all_topics","params":{}})";
  for (int round = 0; round < 10; ++round) {
    if (round > 0) b.fake.start(b.sockets.path / "vodi_zozed" / "rpc.sock");
    b.fake.clear_log();
    RawClient c(b.svc.socket());
    c.send("POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    ASSERT_TRUE(b.fake.wait_for_requests(1, kHangCeiling)) << round;
    ASSERT_EQ(::kill(b.svc.pid(), SIGSTOP), 0);
    b.fake.stop();  // ends the call's connection
    c.shutdown_write();
    ASSERT_EQ(::kill(b.svc.pid(), SIGCONT), 0);
    std::string got = c.read_to_end();  // throws when the connection stays open
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 200")) << round << ": " << got;
  }
}

TEST(McpEndpoint, ClientSequenceAgainstTheVoiceService) {
  Bridge b;
  b.fake.add_topic("Ideas");
  auto init = b.post(
      "/mcp",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(init.status, 200);
  auto init_json = nlohmann::json::parse(init.body);
  EXPECT_EQ(init_json["result"]["protocolVersion"], "2024-11-05");

  auto notified = b.post("/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(notified.status, 200);
  EXPECT_EQ(notified.body, "{}");

  auto list = nlohmann::json::parse(
      b.post("/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").body);
  std::vector<std::string> names;
  for (auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "voiceservice_list_all_topics"), names.end());
  for (auto& n : names) EXPECT_FALSE(n.starts_with("rpc_")) << n;

  auto call = nlohmann::json::parse(
      b.post(
           "/mcp",
           R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"voiceservice_list_all_topics","arguments":{}}})")
          .body);
  EXPECT_FALSE(call["result"].contains("isError"));
  EXPECT_NE(call["result"]["content"][0]["text"].get<std::string>().find("Ideas"),
            std::string::npos);

  auto parse_error = nlohmann::json::parse(b.post("/mcp", "not json").body);
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  auto unknown =
      nlohmann::json::parse(b.post("/mcp", R"({"jsonrpc":"2.0","id":4,"method":"nope"})").body);
  EXPECT_EQ(unknown["error"]["code"], -32601);
  EXPECT_EQ(unknown["error"]["message"], "Unknown method: 'nope'");
}

namespace {

// The answer to a tools/call with id 7 as it was written when the voice service's answer was read
// into a dynamic value: the result itself when it is a string, else the result indented; the
// error's message (or the failure's text) for a failed call.
std::string answer_through_a_dynamic_value(const std::string& voice_service_answer) {
  nlohmann::json content = {{"type", "text"}};
  nlohmann::json result = nlohmann::json::object();
  auto answered = openrpc::parse_rpc_response_text(voice_service_answer);
  auto called = answered ? vavodez_evur::Expected<nlohmann::json, openrpc::RpcClientError>(
                               nlohmann::json::parse(answered->text))
                         : vavodez_evur::unexpected(answered.error());
  if (called) {
    content["text"] = called->is_string()
                          ? called->get<std::string>()
                          : called->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    const auto& e = called.error();
    content["text"] =
        "Error: " +
        (e.kind() == openrpc::RpcClientError::Kind::rpc_error ? e.message() : e.display());
    result["isError"] = true;
  }
  result["content"] = nlohmann::json::array({content});
  return nlohmann::json{{"id", 7}, {"jsonrpc", "2.0"}, {"result", result}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

TEST(McpEndpoint, ToolTextsAreWhatTheResultReadAsAValueWrites) {
  Bridge b;
  b.fake.set_discover_methods(nlohmann::json::array({{{"name", "any.result"}}}));
  const auto with_result = [](const std::string& result) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}";
  };
  std::vector<std::string> answers = {
      with_result(R"({"b":1,"a":{"d":null,"c":[1.5,"x",{}]},"":[[],{}]})"),
      with_result(R"({"a":1,"b":[true,false],"a":{"z":2,"y":3},"a":[null]})"),
      with_result(
          R"({"\u00e9":"\ud83d\ude00","\u00e8":"\u0000\u001f\u007f","e":"\/\"\\\b\f\n\r\t"})"),
      with_result(R"({"a\"":1,"a#":2,"a\u0001":3,"a":4,"A":5,"a\\":6})"),
      with_result(
          R"([-0,-0.0,0,1.50,1E2,1e20,1e-7,2.5e-400,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,123456789012345678901234567890])"),
      with_result("[1e400]"),
      with_result(R"("a text \"as it is\"\nwith\ttabs \u00e9")"),
      with_result("\"\""),
      with_result("null"),
      with_result("{}"),
      with_result("[]"),
      with_result("0.1e1"),
      with_result(std::string(127, '[') + std::string(127, ']')),
      R"({"result":1,"result":{"z":[],"y":{}},"id":1,"jsonrpc":"2.0"})",
      R"({"jsonrpc":"2.0","id":1})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"boom","data":[1,{"b":1,"a":2}]}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})",
      R"({"jsonrpc":"2.0","id":1,"error":null,"result":{"b":1,"a":1}})",
  };
  zuvo_test::RandomJson random(7);
  for (int i = 0; i < 300; ++i) answers.push_back(with_result(random.value()));

  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"any_result"}})";
  for (const auto& answer : answers) {
    b.fake.set_behaviour("any.result", Behaviour::http(200, answer));
    auto r = b.post("/mcp", call);
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body, answer_through_a_dynamic_value(answer)) << answer;
  }
}

namespace {

std::size_t socket_count(pid_t pid) { return open_sockets(pid).size(); }

// The count once connections that clients have just closed are gone from the service too: the
// same for 50 ms. Taken too early it is only too high, which the checks against it (at most
// this many) allow.
std::size_t settled_sockets(pid_t pid) {
  std::size_t last = socket_count(pid);
  for (int same = 0, i = 0; same < 5 && i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = socket_count(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

std::string post_text(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace

TEST(BridgeEndpoints, DroppedCallsReleaseTheirVoiceServiceConnectionsAtOnce) {
  Bridge b;
  struct Case {
    std::string path;
    std::string body;
    std::size_t calls;
  };
  const Case cases[] = {
      {"/rpc", R"({"jsonrpc":"2.0","id":1,"method":"voiceservice.list_all_topics","params":{}})",
       1000},
      {"/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", 50},
      {"/mcp",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"rpc_health","arguments":{}}})",
       50},
  };
  // One answered call first, so that whatever the service opens on first use is counted.
  b.post("/rpc", R"({"jsonrpc":"2.0","id":1,"method":"rpc.health","params":{}})");
  const std::size_t baseline = settled_sockets(b.svc.pid());
  const std::string baseline_text = describe_sockets(b.svc.pid());
  constexpr std::size_t kBatch = 100;
  for (const auto& c : cases) {
    b.fake.clear_log();
    b.fake.set_behaviour(Behaviour::never_answer());
    for (std::size_t sent = 0; sent < c.calls;) {
      std::vector<std::unique_ptr<RawClient>> clients;
      for (; clients.size() < kBatch && sent < c.calls; ++sent) {
        clients.push_back(std::make_unique<RawClient>(b.svc.socket()));
        clients.back()->send(post_text(c.path, c.body));
      }
      // Every call waits on the voice service before its client goes away.
      ASSERT_TRUE(b.fake.wait_for_requests(sent, kHangCeiling)) << c.path;
    }
    // Each call's probe and its own connection have ended without an answer.
    EXPECT_TRUE(b.fake.wait_for_ended_connections(2 * c.calls, kHangCeiling)) << c.path << c.body;
    // Connections closed by now may still be on their way out of the service: their
    // descriptors are waited for, not counted at a guessed moment.
    EXPECT_TRUE(wait_until([&] { return socket_count(b.svc.pid()) <= baseline; }))
        << c.path << c.body << ": sockets now:" << describe_sockets(b.svc.pid())
        << "\nbefore:" << baseline_text;
  }
  // The service still answers once the voice service does.
  b.fake.clear_behaviours();
  auto ok = b.post("/rpc", R"({"jsonrpc":"2.0","id":9,"method":"rpc.health","params":{}})");
  EXPECT_EQ(ok.body, R"({"id":9,"jsonrpc":"2.0","result":{"status":"ok"}})");
}

TEST(BridgeEndpoints, HostileAnswersReachEveryCallerAsTheSameErrors) {
  Bridge b;
  const std::string good = R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})";
  const std::string too_large =
      "Transport error: Failed to read response body: the answer is larger than the limit of "
      "67108864 bytes (64 MiB)";
  const std::string rpc = R"({"jsonrpc":"2.0","id":7,"method":"rpc.health","params":{}})";
  const std::string call =
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"rpc_health"}})";
  struct Case {
    Behaviour behaviour;  // for rpc.health alone: a tool call's discovery is answered
    std::string path, body, expected;
  };
  const Case cases[] = {
      {Behaviour::endless_body(good, 64u * 1024 * 1024 + 1), "/rpc", rpc,
       R"({"error":{"code":-32000,"message":")" + too_large + R"("},"id":7,"jsonrpc":"2.0"})"},
      {Behaviour::sized_body(good, std::size_t{1} << 30), "/mcp", call,
       R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"Error: )" + too_large +
           R"(","type":"text"}],"isError":true}})"},
      {Behaviour::normal()
           .after_interim("HTTP/1.1 100 Continue\r\n\r\n")
           .with_head_padding(64 * 1024),
       "/rpc", rpc, R"({"id":7,"jsonrpc":"2.0","result":{"status":"ok"}})"},
  };
  for (const auto& c : cases) {
    b.fake.set_behaviour("rpc.health", c.behaviour);
    EXPECT_EQ(b.post(c.path, c.body).body, c.expected);
  }
}

TEST(BridgeEndpoints, AVoiceServiceWithAFullBacklogGetsEveryCallOnce) {
  Bridge b;
  // A backlog of 0 holds one unaccepted connection: concurrent calls find it full.
  b.fake.stop();
  b.fake.set_listen_backlog(0);
  b.fake.start(b.sockets.path / "vodi_zozed" / "rpc.sock");
  constexpr int kRpc = 48;
  constexpr int kMcp = 16;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kRpc + kMcp; ++i) {
    const std::string n = std::to_string(i);
    clients.push_back(std::make_unique<RawClient>(b.svc.socket()));
    clients.back()->send(
        i < kRpc ? post_text("/rpc", R"({"jsonrpc":"2.0","id":)" + n +
                                         R"(,"method":"rpc.health","params":{"n":)" + n + "}}")
                 : post_text("/mcp", R"({"jsonrpc":"2.0","id":)" + n +
                                         R"(,"method":"tools/call","params":{"name":"rpc_health",)"
                                         R"("arguments":{"n":)" +
                                         n + "}}}"));
  }
  for (int i = 0; i < kRpc + kMcp; ++i) {
    auto r = clients[i]->read_response();
    ASSERT_TRUE(r) << i;
    const std::string n = std::to_string(i);
    if (i < kRpc)
      EXPECT_EQ(r->body, R"({"id":)" + n + R"(,"jsonrpc":"2.0","result":{"status":"ok"}})");
    else
      EXPECT_EQ(r->body, R"({"id":)" + n +
                             R"(,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"status\": )"
                             R"(\"ok\"\n}","type":"text"}]}})");
  }
  // Each call reached the voice service exactly once.
  std::map<int, int> seen;
  for (auto& c : b.fake.calls())
    if (c.value("method", "") == "rpc.health") ++seen[c["params"]["n"].get<int>()];
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRpc + kMcp));
  for (auto& [n, count] : seen) EXPECT_EQ(count, 1) << n;
}

// Calls pipelined on one connection follow each other closely: the one after a finished call
// starts while the finished one still winds down. Only the client's own departure may cancel a
// call, so every one is answered with its result.
TEST(RpcEndpoint, PipelinedCallsAreNeverCancelled) {
  Bridge b;
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"voiceservice.list_all_topics","params":{}})";
  const std::string call =
      "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0}, failed{0};
  std::mutex mu;
  std::string first_failure;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&] {
      RawClient client(b.svc.socket());
      std::string all;
      for (int i = 0; i < 50; ++i) all += call;
      client.send(all);
      for (int i = 0; i < 50; ++i) {
        auto r = client.read_response();
        if (!r) {
          ++failed;
          return;
        }
        if (r->body.find("\"result\"") != std::string::npos) {
          ++answered;
        } else {
          ++failed;
          std::lock_guard l(mu);
          if (first_failure.empty()) first_failure = r->body;
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 400);
  EXPECT_EQ(failed, 0) << first_failure;
}
