/*
 * Tests rpc_proxy_reply, which reads a JSON-RPC body, forwards its method and params to the fake
 * voice service over the socket, and answers with the caller's id. RpcProxyTest runs the reply to
 * completion and reads back what the fake recorded: connections, call bodies and raw requests. In
 * these tests each forward opens an empty probe connection first and then sends the call with id
 * 1. The reply restores the caller's id as the same JSON value. The proxy's own failures become
 * -32000 errors, while the service's errors pass through unchanged. read_rpc_call is checked
 * against a reference built on compact_text over thousands of generated texts.
 */
#include "ruvo_vedez_ov/rpc_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fake_voice_service/fake_voice_service.hpp"
#include "fake_voice_service/voice_service_fixture.hpp"
#include "vavodez_evur/json.hpp"
#include "zuvo_test/random_json.hpp"

namespace rt = vavodez_evur::rt;
using fake_voice_service::Behaviour;
using nlohmann::json;
using ruvo_vedez_ov::ForwardError;
using testing::StartsWith;

namespace {

// Fixture with helpers that run the proxy to completion and look at the last call the fake
// received.
class RpcProxyTest : public VoiceServiceTest {
 protected:
  // Returns the exact reply text, so key order and number formatting are compared as bytes.
  std::string reply(std::string body) {
    return runtime_.block_on(ruvo_vedez_ov::rpc_proxy_reply(socket_, std::move(body)));
  }
  json reply_json(std::string body) { return json::parse(reply(std::move(body))); }
  // The body of the one call that reached the voice service.
  json last_call() {
    auto calls = fake_.calls();
    // Returns a marker string instead of indexing an empty list, so a failed expectation shows
    // that nothing arrived.
    return calls.empty() ? json("no call") : calls.back();
  }
};

}  // namespace

TEST_F(RpcProxyTest, ForwardsACallAndAnswersWithTheCallersId) {
  fake_.add_topic("Groceries", "/home");
  const std::string got =
      reply(R"({"jsonrpc":"2.0","id":7,"method":"voiceservice.list_all_topics","params":{}})");
  // The result is the fake's topics in compact form; the caller's id 7 is put back in place of the
  // forwarded id.
  EXPECT_EQ(got, R"({"id":7,"jsonrpc":"2.0","result":)" + fake_.topics().dump() + "}");
  EXPECT_THAT(got, StartsWith(R"({"id":7,"jsonrpc":"2.0","result":[{"audio_files":[])"));
  // The voice service saw a probe, then the call with the transport's own id.
  auto conns = fake_.connections();
  ASSERT_EQ(conns.size(), 2u);
  // The first connection carries no bytes; it is the probe that comes before the call.
  EXPECT_EQ(conns[0].raw, "");
  EXPECT_EQ(last_call(), json::parse(R"({"jsonrpc":"2.0","method":"voiceservice.list_all_topics",
                                         "params":{},"id":1})"));
}

TEST_F(RpcProxyTest, EveryForwardProbesBeforeItsCall) {
  for (int i = 0; i < 3; ++i) reply(R"({"jsonrpc":"2.0","id":"x","method":"rpc.health"})");
  auto conns = fake_.connections();
  ASSERT_EQ(conns.size(), 6u);
  // Connections 0, 2 and 4 are the empty probes, and 1, 3 and 5 are the calls.
  for (std::size_t i = 0; i < conns.size(); ++i) EXPECT_EQ(conns[i].raw.empty(), i % 2 == 0) << i;
  // The caller's id "x" never reaches the service; each call goes out with id 1.
  for (auto& call : fake_.calls()) EXPECT_EQ(call["id"], 1);
}

// Unlike the transport errors further down, a failed connect answers with id null, even though the
// request gave 7.
TEST_F(RpcProxyTest, AStoppedVoiceServiceIsAConnectionErrorWithoutId) {
  fake_.stop();
  EXPECT_EQ(
      reply(R"({"jsonrpc":"2.0","id":7,"method":"voiceservice.list_all_topics","params":{}})"),
      R"({"error":{"code":-32000,"message":"Connection error: Failed to connect to )" +
          socket_.string() +
          R"~(: No such file or directory (os error 2)"},"id":null,"jsonrpc":"2.0"})~");
}

// Text that is not exactly one JSON value gets -32000 with the parser's message and id null.
// Nesting depth is capped, so 128 open brackets fail with a recursion limit.
TEST_F(RpcProxyTest, ABodyThatIsNotOneJsonValueIsAnsweredWithoutCalling) {
  EXPECT_EQ(
      reply(""),
      R"({"error":{"code":-32000,"message":"EOF while parsing a value at line 1 column 0"},"id":null,"jsonrpc":"2.0"})");
  const std::pair<std::string, std::string> cases[] = {
      {"ping", "expected value at line 1 column 1"},
      {R"({"id":1,"method":"rpc.health"} x)", "trailing characters at line 1 column 32"},
      {"{\"id\":1,\"method\":\"\xff\"}", "invalid unicode code point at line 1 column 20"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& [body, message] : cases) {
    json r = reply_json(body);
    EXPECT_EQ(r, json({{"error", {{"code", -32000}, {"message", message}}},
                       {"id", nullptr},
                       {"jsonrpc", "2.0"}}))
        << body;
  }
  // Not even a probe connection was opened.
  EXPECT_TRUE(fake_.connections().empty());
}

// The id is echoed as JSON: strings stay strings, object keys are sorted, and 1.50 is written back
// as 1.5. A missing id becomes null.
TEST_F(RpcProxyTest, TheIdComesBackAsTheSameJsonValue) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("abc")", R"("abc")"}, {"12", "12"},    {"-3", "-3"},
      {"null", "null"},         {"1.50", "1.5"}, {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})"},
  };
  for (const auto& [id, back] : cases) {
    std::string got = reply(R"({"jsonrpc":"2.0","method":"rpc.health","id":)" + id + "}");
    EXPECT_EQ(got, R"({"id":)" + back + R"(,"jsonrpc":"2.0","result":{"status":"ok"}})");
  }
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","method":"rpc.health"})"),
            R"({"id":null,"jsonrpc":"2.0","result":{"status":"ok"}})");
}

// Members are read leniently. A body that is not an object, or a method that is not a string,
// forwards the empty method. A missing params becomes {}, but an explicit null is kept. Of
// duplicate keys, the last one wins.
TEST_F(RpcProxyTest, RequestMembersAreTakenAsTheyAre) {
  struct Case {
    std::string body;
    json method;  // as the voice service received it
    json params;
  };
  const Case cases[] = {
      {"[1,2]", "", json::object()},
      {"3", "", json::object()},
      {R"({"method":5,"params":[1]})", "", json::array({1})},
      {R"({"method":"rpc.health","params":null})", "rpc.health", nullptr},
      {R"({"method":"x.y"})", "x.y", json::object()},
      {R"({"method":"a","method":"b"})", "b", json::object()},
  };
  for (const auto& c : cases) {
    reply(c.body);
    json call = last_call();
    EXPECT_EQ(call["method"], c.method) << c.body;
    EXPECT_EQ(call["params"], c.params) << c.body;
  }
  // A body that is no object has no id to give back; the voice service's error passes through.
  EXPECT_EQ(reply("[1,2]"),
            R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})");
}

// Object keys are sent and returned sorted by bytes, whatever order the caller or the service
// used. The forwarded body here puts jsonrpc, method, params and id in that order.
TEST_F(RpcProxyTest, KeysTravelInByteOrderBothWays) {
  reply(
      R"({"id":1,"method":"voiceservice.save_content","params":{"topic_sid":"t9","content":"x"}})");
  auto requests = fake_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(
      requests.back().body,
      R"({"jsonrpc":"2.0","method":"voiceservice.save_content","params":{"content":"x","topic_sid":"t9"},"id":1})");

  fake_.set_behaviour(
      Behaviour::http(200, R"({"jsonrpc":"2.0","id":1,"result":{"b":1,"a":{"d":2,"c":3}}})"));
  EXPECT_EQ(reply(R"({"id":4,"method":"m"})"),
            R"({"id":4,"jsonrpc":"2.0","result":{"a":{"c":3,"d":2},"b":1}})");
}

// The service's error replies keep their code, message and data; a null data is dropped, but a
// zero data is kept. HTTP, shape and encoding failures become -32000 with a prefixed message. All
// of them carry the caller's id 9.
TEST_F(RpcProxyTest, TheVoiceServicesErrorsPassThroughAndOtherFailuresBecomeMinus32000) {
  struct Case {
    Behaviour behaviour;
    std::string reply;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {Behaviour::rpc_error(-32601, "Method not found"),
       R"({"error":{"code":-32601,"message":"Method not found"},"id":9,"jsonrpc":"2.0"})"},
      {Behaviour::rpc_error(-32601, "Method not found", json(nullptr)),
       R"({"error":{"code":-32601,"message":"Method not found"},"id":9,"jsonrpc":"2.0"})"},
      {Behaviour::rpc_error(12, "bad", json::parse(R"({"z":1,"y":[2]})")),
       R"({"error":{"code":12,"data":{"y":[2],"z":1},"message":"bad"},"id":9,"jsonrpc":"2.0"})"},
      {Behaviour::rpc_error(-1, "zero", json(0)),
       R"({"error":{"code":-1,"data":0,"message":"zero"},"id":9,"jsonrpc":"2.0"})"},
      {Behaviour::http(500, "oops"),
       R"({"error":{"code":-32000,"message":"Transport error: HTTP 500 Internal Server Error from /rpc: oops"},"id":9,"jsonrpc":"2.0"})"},
      {Behaviour::http(200, "{\"jsonrpc\":\"2.0\",\"id\":1}"),
       R"({"error":{"code":-32000,"message":"Invalid response: Response contains neither result nor error"},"id":9,"jsonrpc":"2.0"})"},
      {Behaviour::http(200, "\xff"),
       R"({"error":{"code":-32000,"message":"Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},"id":9,"jsonrpc":"2.0"})"},
      {Behaviour::close_without_answer(),
       R"({"error":{"code":-32000,"message":"Transport error: Request failed: )", true},
  };
  for (const auto& c : cases) {
    fake_.set_behaviour(c.behaviour);
    std::string got = reply(R"({"jsonrpc":"2.0","id":9,"method":"voiceservice.list_all_topics"})");
    // For a connection closed without an answer, only the start of the message is compared.
    if (c.prefix)
      EXPECT_THAT(got, StartsWith(c.reply));
    else
      EXPECT_EQ(got, c.reply);
  }
}

// forward_rpc reports kind json for a body it cannot parse and kind connection for a missing
// socket. Only the connection message carries a prefix in display().
TEST_F(RpcProxyTest, ForwardRpcTellsItsOwnTwoFailuresApart) {
  auto bad = runtime_.block_on(ruvo_vedez_ov::forward_rpc(socket_, "{"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ForwardError::Kind::json);
  EXPECT_EQ(bad.error().display(), "EOF while parsing an object at line 1 column 1");

  // A socket path that is not valid UTF-8 is shown with replacement characters.
  const auto missing = dir_ / "\xff.sock";
  auto down = runtime_.block_on(ruvo_vedez_ov::forward_rpc(missing, "{}"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, ForwardError::Kind::connection);
  EXPECT_EQ(down.error().display(),
            "Connection error: Failed to connect to " + dir_.string() +
                "/\xEF\xBF\xBD.sock: No such file or directory (os error 2)");
  // Even with the socket missing, the proxy's reply must still be valid JSON text.
  EXPECT_NO_THROW(json::parse(runtime_.block_on(ruvo_vedez_ov::rpc_proxy_reply(missing, "{}"))));
}

namespace {

// What compact_text and a read of its members give: the reference for the one-pass read.
ruvo_vedez_ov::RpcCall call_from_compact_text(std::string_view compact) {
  ruvo_vedez_ov::RpcCall call;
  // Members are visited in order, so a repeated key overwrites the earlier one, and a method that
  // is not a string leaves the empty method. params and id keep their compact text.
  vavodez_evur::json::visit_members(compact, [&](const std::string& key, std::string_view value) {
    if (key == "method")
      call.method = vavodez_evur::json::string_value(value).value_or("");
    else if (key == "params")
      call.params = value;
    else if (key == "id")
      call.id = value;
  });
  return call;
}

}  // namespace

// Differential test: read_rpc_call must accept and reject exactly the texts compact_text does,
// with the same error text. On success it must give the same method, params and id as the
// reference.
TEST(ReadRpcCall, GivesWhatTheCompactTextGivesWithTheSameFailures) {
  zuvo_test::RandomJson gen(20261217);
  const char* keys[] = {"\"method\"",  "\"params\"",       "\"id\"",
                        "\"jsonrpc\"", "\"m\\u0065thod\"", "\"x\""};
  std::uint32_t pick = 7;
  // A linear congruential step; only the bits above the lowest eight are used, since the low bits
  // of such a generator repeat quickly.
  auto next = [&](std::uint32_t n) {
    pick = pick * 1664525u + 1013904223u;
    return (pick >> 8) % n;
  };
  std::size_t failures = 0, members = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // One text in eight is a random value; the rest are objects of zero to five members drawn from
    // the key list.
    if (next(8) == 0) {
      text = gen.value();  // not an object, or one of random keys
    } else {
      text = " {";
      for (std::uint32_t m = 0, n = next(6); m < n; ++m) {
        const std::uint32_t k = next(6);
        text += (m ? "," : "") + std::string(keys[k]) + ":";
        // Half the method members get a realistic name string, and the rest get random values.
        text += k == 0 && next(2) == 0 ? "\"voiceservice.list_all_topics\"" : gen.value(1);
      }
      text += "}\n";
    }
    // Every fourth text is broken: cut short, or with a stray byte inside or after it.
    switch (next(4) == 0 ? next(3) : 3) {
      case 0:
        // Truncates to a random length shorter than the text, possibly empty.
        text.resize(next(static_cast<std::uint32_t>(text.size())));
        break;
      case 1:
        text.insert(next(static_cast<std::uint32_t>(text.size())), 1, "x,}]\xff\""[next(6)]);
        break;
      case 2:
        text += " 1";
        break;
    }
    auto compact = vavodez_evur::json::compact_text(text);
    auto call = ruvo_vedez_ov::read_rpc_call(text);
    ASSERT_EQ(bool(call), bool(compact)) << text;
    if (!compact) {
      ++failures;
      EXPECT_EQ(call.error().text(), compact.error().text()) << text;
      continue;
    }
    const auto want = call_from_compact_text(*compact);
    EXPECT_EQ(call->method, want.method) << text;
    EXPECT_EQ(call->params, want.params) << text;
    EXPECT_EQ(call->id, want.id) << text;
    // Counts texts where at least one member differs from its default, so the check below shows
    // the generator often reached the members that are read.
    if (want.params != "{}" || want.id != "null" || !want.method.empty()) ++members;
  }
  // Both kinds were met often.
  EXPECT_GT(failures, 500u);
  EXPECT_GT(members, 1500u);
}

// The members must be copied to strings of their own size, not keep the megabyte request's
// storage.
TEST(ReadRpcCall, ASmallMemberOfALargeRequestHoldsOnlyItsOwnSize) {
  const std::string request =
      R"({"id":7,"method":"voiceservice.save_content","params":{"content":")" +
      std::string(1 << 20, 'a') + R"("}})";
  auto call = ruvo_vedez_ov::read_rpc_call(request);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, "7");
  EXPECT_LT(call->id.capacity(), 4096u);
  // params is the whole object, whose {"content":" and "} framing adds 14 bytes to the megabyte of
  // a's.
  EXPECT_EQ(call->params.size(), (1u << 20) + 14);
  EXPECT_LT(call->params.capacity(), call->params.size() + 4096);
}
