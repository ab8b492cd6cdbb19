/*
 * Exercises the OpenRPC client transport over a Unix socket against a fake voice service, plus its
 * request serializer, its response parser and its error texts. Most tests use a fixture that
 * supplies `runtime_`, `socket_`, `fake_` and `dir_`. They drive coroutines to completion with
 * `block_on`, then inspect what the fake logged: raw connections, parsed requests and call ids.
 * Constructing a transport connects once and closes without sending, and each call then opens its
 * own connection. So a single call through `call` shows up as two connections on the fake.
 */
#include "openrpc/transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <vector>

#include "fake_voice_service/fake_voice_service.hpp"
#include "fake_voice_service/voice_service_fixture.hpp"
#include "vavodez_evur/http_status.hpp"
#include "vavodez_evur/json.hpp"
#include "zuvo_test/temp_dir.hpp"
#include "zuvo_test/wait.hpp"

namespace rt = vavodez_evur::rt;
using fake_voice_service::Behaviour;
using nlohmann::json;
using openrpc::RpcClientError;
using openrpc::RpcTransport;
using testing::HasSubstr;
using testing::StartsWith;
using Outcome = vavodez_evur::Expected<openrpc::JsonText, RpcClientError>;

namespace {

// The display text of the constructor's error, or "ok".
std::string probe(rt::Runtime& runtime, const std::filesystem::path& path) {
  // Runs only the asynchronous constructor, so the one connect attempted is the probe, and reports
  // how it ended.
  return runtime.block_on([&]() -> rt::Task<std::string> {
    auto t = co_await RpcTransport::unix(path.string());
    if (t) co_return "ok";
    // Every failure at construction must be of kind `connection`, whatever the OS error was.
    EXPECT_EQ(t.error().kind(), RpcClientError::Kind::connection);
    co_return t.error().display();
  }());
}

// The result of a call, or the error's display text prefixed with "error: ".
std::string show(const Outcome& r) {
  // On success `text` is the result member's JSON text, not the whole response.
  if (r) return r->text;
  return "error: " + r.error().display();
}

// Params as the compact text a call takes.
openrpc::JsonText text_of(const json& params) { return {vavodez_evur::json::compact(params)}; }

// The helper gives each call a transport of its own, so every call costs a probe connection plus
// the call's connection.
class TransportTest : public VoiceServiceTest {
 protected:
  // A fresh transport and one call, as the forwarder makes them.
  Outcome call(std::string method, json params) {
    // A failed constructor ends the call with the constructor's own error, so callers see
    // connection errors and call errors through one `Outcome`.
    return runtime_.block_on([&]() -> rt::Task<Outcome> {
      auto transport = co_await RpcTransport::unix(socket_.string());
      if (!transport) co_return vavodez_evur::unexpected(transport.error());
      co_return co_await openrpc::send_rpc_request_text(*transport, method, text_of(params));
    }());
  }
};

}  // namespace

// Besides the member order jsonrpc, method, params, id, the cases show object keys written sorted
// at every depth. `b,a` becomes `a,b`, and the nested `d,c` becomes `c,d`. Output has no spaces
// and escapes quotes and newlines in strings.
TEST(SerializeRpcRequest, WritesTheFourMembersInDeclarationOrder) {
  struct Case {
    json params;
    std::string text;
  };
  const Case cases[] = {
      {json::parse(R"({"b":1,"a":{"d":null,"c":[1.5,"x"]}})"),
       R"({"jsonrpc":"2.0","method":"m.x","params":{"a":{"c":[1.5,"x"],"d":null},"b":1},"id":42})"},
      {nullptr, R"({"jsonrpc":"2.0","method":"m.x","params":null,"id":42})"},
      {json::array({1, 2}), R"({"jsonrpc":"2.0","method":"m.x","params":[1,2],"id":42})"},
      {"q\"\n", R"({"jsonrpc":"2.0","method":"m.x","params":"q\"\n","id":42})"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The initializer follows the request struct's field order: version, method, params, id.
    openrpc::serialize_rpc_request({"2.0", "m.x", c.params, 42}, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST_F(TransportTest, FirstCallSendsExactlyTheDocumentedBytesAfterAProbe) {
  // The call fails against the fake, but only the bytes on the wire matter here.
  EXPECT_FALSE(call("voiceservice.get_audio_path", json::object()));  // no such topic
  auto conns = fake_.connections();
  // One connection for the probe and one for the call.
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].raw, "");  // the probe: connected and closed without a byte
  const std::string body =
      R"({"jsonrpc":"2.0","method":"voiceservice.get_audio_path","params":{},"id":1})";
  // Content-Length must be the body's byte count, here the 75 characters of the literal above.
  EXPECT_EQ(body.size(), 75u);
  // Headers come in a fixed order, Content-Type, Host, Content-Length, with CRLF line ends and a
  // blank line. The body follows with nothing after it.
  EXPECT_EQ(conns[1].raw,
            "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nHost: localhost\r\n"
            "Content-Length: 75\r\n\r\n" +
                body);
}

// Far more than a Unix socket takes at once: the rest follows as the service reads.
TEST_F(TransportTest, ARequestLargerThanTheSocketTakesArrivesWhole) {
  // Letters need no JSON escaping, so the body's length can be computed exactly from the literal
  // parts.
  const std::string big(4 * 1024 * 1024, 'q');
  EXPECT_FALSE(call("voiceservice.get_audio_path", json{{"topic", big}}));
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body =
      R"({"jsonrpc":"2.0","method":"voiceservice.get_audio_path","params":{"topic":")" + big +
      R"("},"id":1})";
  EXPECT_EQ(requests[0].body.size(), body.size());
  EXPECT_TRUE(requests[0].body == body);  // not printed: 4 MiB
  // The announced length must match the full 4 MiB body, not just the first chunk the socket
  // accepted.
  EXPECT_THAT(requests[0].headers, testing::Contains(std::pair<std::string, std::string>(
                                       "Content-Length", std::to_string(body.size()))));
}

// One transport, three calls: success, HTTP 500, success. The ids 1, 2, 3 show that the failed
// call still consumed its id.
TEST_F(TransportTest, IdsCountFromOneAndFailedCallsUseTheirsUp) {
  auto ids = runtime_.block_on([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto transport = co_await RpcTransport::unix(socket_.string());
    EXPECT_TRUE(transport);
    // The probe takes no id, so the counter starts at 1 when the first call is made.
    EXPECT_EQ(transport->next_id(), 1u);
    EXPECT_EQ(transport->http_path(), "/rpc");
    out.push_back(
        show(co_await openrpc::send_rpc_request_text(*transport, "rpc.health", text_of(json()))));
    // Every later answer is HTTP 500 "down" until `clear_behaviours` restores the normal answer.
    fake_.set_behaviour(Behaviour::http(500, "down"));
    out.push_back(
        show(co_await openrpc::send_rpc_request_text(*transport, "rpc.health", text_of(json()))));
    fake_.clear_behaviours();
    out.push_back(
        show(co_await openrpc::send_rpc_request_text(*transport, "rpc.health", text_of(json()))));
    // Three calls were made, so the next id is 4.
    EXPECT_EQ(transport->next_id(), 4u);
    co_return out;
  }());
  EXPECT_EQ(ids[0], R"({"status":"ok"})");
  EXPECT_EQ(ids[1], "error: Transport error: HTTP 500 Internal Server Error from /rpc: down");
  std::vector<json> seen;
  // The fake logs each request as parsed JSON, so the ids read here are the ones actually sent.
  for (auto& c : fake_.calls()) seen.push_back(c["id"]);
  EXPECT_EQ(seen, (std::vector<json>{1, 2, 3}));
  // Only the transport's own probe comes before the three calls.
  EXPECT_EQ(fake_.connections().size(), 4u);
}

// Twenty-four calls start before any finishes. A set of 24 ids whose smallest is 1 and largest is
// 24 proves the ids are exactly 1 to 24, with no repeat and no gap.
TEST_F(TransportTest, ConcurrentCallsOnOneTransportTakeDistinctIds) {
  constexpr int kCalls = 24;
  auto results = runtime_.block_on([&]() -> rt::Task<int> {
    auto transport = co_await RpcTransport::unix(socket_.string());
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::future<Outcome>> futures;
    for (int i = 0; i < kCalls; ++i)
      futures.push_back(boost::asio::co_spawn(
          ex, openrpc::send_rpc_request_text(*transport, "rpc.health", text_of(json::object())),
          boost::asio::use_future));
    int ok = 0;
    for (auto& f : futures) {
      // `get` blocks, so it runs on a blocking pool instead of the runtime thread that has to
      // drive the spawned calls.
      auto r = co_await rt::spawn_blocking([&f] { return f.get(); });
      ok += r ? 1 : 0;
    }
    co_return ok;
  }());
  EXPECT_EQ(results, kCalls);
  std::set<std::uint64_t> ids;
  // Inserting into a set merges duplicates, so a repeated id would shrink the count checked below.
  for (auto& c : fake_.calls()) ids.insert(c["id"].get<std::uint64_t>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(kCalls));
}

// A missing socket file fails in the constructor's probe, before any call exists.
TEST_F(TransportTest, AnUnreachableSocketFailsAlreadyInTheConstructor) {
  const auto missing = dir_ / "missing.sock";
  EXPECT_EQ(probe(runtime_, missing), "Connection error: Failed to connect to " + missing.string() +
                                          ": No such file or directory (os error 2)");

  // A socket file that nobody listens on any more.
  const auto stale = dir_ / "stale.sock";
  // Binding creates the socket file; closing without ever listening leaves a file whose connects
  // are refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` is zeroed and at most `size - 1` bytes are copied, so the path stays NUL-terminated.
  std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(probe(runtime_, stale), "Connection error: Failed to connect to " + stale.string() +
                                        ": Connection refused (os error 111)");
}

// The service stops after construction, so the call's own connect fails. It still consumed id 1,
// which leaves `next_id` at 2.
TEST_F(TransportTest, ACallWhoseServiceWentAwayFailsWithConnection) {
  auto r = runtime_.block_on([&]() -> rt::Task<Outcome> {
    auto transport = co_await RpcTransport::unix(socket_.string());
    // As the expected message shows, the socket path no longer exists once the fake is stopped.
    fake_.stop();
    auto out = co_await openrpc::send_rpc_request_text(*transport, "rpc.health", text_of(json()));
    EXPECT_EQ(transport->next_id(), 2u);
    co_return out;
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Connection error: Failed to connect to " + socket_.string() +
                                     ": No such file or directory (os error 2)");
}

// A listening socket that accepts nothing, its queue filled by connections of its own, so that
// a further connect finds the listen backlog full.
class FullBacklog {
 public:
  // Listens with backlog 0, then connects non-blocking without ever accepting. The first connect
  // that fails marks the queue as full. If all 16 succeed, the backlog never filled and the test
  // is marked failed.
  explicit FullBacklog(const std::filesystem::path& path) {
    listener_ = bound_socket(path);
    EXPECT_EQ(::listen(listener_, 0), 0);
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_un addr = address(path);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A non-blocking connect to a Unix listener whose queue is full fails with EAGAIN instead
        // of waiting.
        EXPECT_EQ(errno, EAGAIN);
        ::close(fd);
        // The early return is the success path; reaching the end of the loop means the queue never
        // filled.
        return;
      }
      queued_.push_back(fd);
    }
    ADD_FAILURE() << "the backlog did not fill";
  }
  // Closing the queued client ends and the listener frees the backlog; the socket file stays where
  // it was bound.
  ~FullBacklog() {
    for (int fd : queued_) ::close(fd);
    ::close(listener_);
  }

  // Shared by the constructor's connects and `bound_socket`, so both use the same truncated,
  // NUL-terminated path.
  static sockaddr_un address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

 private:
  static int bound_socket(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address(path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  // Stays -1 only if construction never bound a socket.
  int listener_ = -1;
  // These client ends stay open because each one occupies a slot in the listener's queue.
  std::vector<int> queued_;
};

// Makes `path` name the socket bound at `target`, in one atomic step.
void point(const std::filesystem::path& path, const std::filesystem::path& target) {
  // `link` gives the target socket a second name, and `rename` swaps it over `path`. A connect
  // therefore finds either the old socket or the new one, never a missing file.
  const auto next = path.string() + ".next";
  ASSERT_EQ(::link(target.c_str(), next.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0) << std::strerror(errno);
  ::unlink(next.c_str());  // left behind when `path` already named that socket
}

// The first round makes the probe meet the full backlog. The second lets the probe through, then
// re-points the path so the call's own connect meets it. In both rounds the connect keeps waiting
// instead of failing, and once the path leads to the fake, exactly one request arrives.
TEST(TransportBusyService, AFullBacklogDelaysTheConnectAndTheRequestTravelsOnce) {
  zuvo_test::TempDir dir;
  const auto service = dir.path / "rpc.sock";
  const auto busy = dir.path / "busy.sock";
  const auto fake_path = dir.path / "fake.sock";
  fake_voice_service::FakeVoiceService fake;
  fake.start(fake_path);
  FullBacklog full(busy);
  rt::Runtime runtime(2);

  // The probe and then the call's own connect each find the backlog full for a while.
  for (const bool busy_probe : {true, false}) {
    SCOPED_TRACE(busy_probe ? "probe" : "call");
    fake.clear_log();
    // In the probe round the path leads to the busy socket from the start; in the call round it
    // leads to the fake.
    point(service, busy_probe ? busy : fake_path);
    // Declared outside the coroutine so the transport survives the coroutine and the
    // `block_on`-free spawn below.
    std::optional<RpcTransport> transport;
    // Named, so that the coroutine's captures outlive it.
    auto run = [&]() -> rt::Task<Outcome> {
      auto t = co_await RpcTransport::unix(service.string());
      if (!t) co_return vavodez_evur::unexpected(t.error());
      transport.emplace(std::move(*t));
      // Re-pointing after construction means only the call's connect sees the full backlog.
      if (!busy_probe) point(service, busy);
      co_return co_await openrpc::send_rpc_request_text(*transport, "rpc.health",
                                                        text_of(json::object()));
    };
    std::future<Outcome> outcome =
        boost::asio::co_spawn(runtime.executor(), run(), boost::asio::use_future);
    // After 300 ms the call is still pending, so the busy connect is being retried rather than
    // reported as an error.
    EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Nothing was sent while the connect was blocked, which is what rules out a second copy of the
    // request later.
    EXPECT_EQ(fake.requests().size(), 0u);
    // The next connect attempt now reaches the fake and the call completes.
    point(service, fake_path);
    EXPECT_EQ(show(outcome.get()), R"({"status":"ok"})");
    // Attempts on the busy socket never reach the fake, so it counts only the successful probe and
    // the successful call.
    EXPECT_EQ(fake.connections().size(), 2u);  // the probe and the call
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// Here the path never leaves the busy socket, so retrying ends in the EAGAIN text.
TEST(TransportBusyService, ABacklogThatStaysFullFailsAfterAFewSeconds) {
  zuvo_test::TempDir dir;
  const auto busy = dir.path / "busy.sock";
  FullBacklog full(busy);
  rt::Runtime runtime(1);
  EXPECT_EQ(probe(runtime, busy), "Connection error: Failed to connect to " + busy.string() +
                                      ": Resource temporarily unavailable (os error 11)");
}

// A non-2xx status becomes a transport error that quotes the body without parsing it, even a valid
// JSON-RPC body under 500. A 2xx other than 200, here 201, is accepted. An unknown code prints
// `<unknown status code>`. A body that is not valid UTF-8 is still quoted, each bad sequence
// replaced. Error data is appended only when present and not null.
TEST_F(TransportTest, EveryWayTheAnswerCanGoWrongHasItsText) {
  const std::string good = R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})";
  struct Case {
    Behaviour behaviour;
    std::string expected;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {Behaviour::http(404, "no such route"),
       "error: Transport error: HTTP 404 Not Found from /rpc: no such route"},
      {Behaviour::http(404,
                       "\xff\xfe"
                       "bad \xE2\x82"),
       "error: Transport error: HTTP 404 Not Found from /rpc: \xEF\xBF\xBD\xEF\xBF\xBD"
       "bad \xEF\xBF\xBD"},
      {Behaviour::http(500, good),
       "error: Transport error: HTTP 500 Internal Server Error from /rpc: " + good},
      {Behaviour::http(599, ""),
       "error: Transport error: HTTP 599 <unknown status code> from /rpc: "},
      {Behaviour::http(200, ""),
       "error: Deserialization error: Failed to parse response: EOF while parsing a value at line "
       "1 column 0"},
      {Behaviour::http(200, "\xff" + good),
       "error: Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 "
       "bytes from index 0"},
      {Behaviour::http(200, R"({"jsonrpc":"2.0","result":")"
                            "\xE2\x82"),
       "error: Deserialization error: Response is not valid UTF-8: incomplete utf-8 byte sequence "
       "from index 27"},
      {Behaviour::http(200, good + " trailing"),
       "error: Deserialization error: Failed to parse response: trailing characters at line 1 "
       "column 47"},
      {Behaviour::http(200, R"({"jsonrpc":"2.0","result":1})"),
       "error: Deserialization error: Failed to parse response: missing field `id` at line 1 "
       "column 28"},
      {Behaviour::http(201, good), R"({"ok":true})"},
      {Behaviour::rpc_error(-32601, "Method not found"),
       "error: RPC error -32601: Method not found"},
      {Behaviour::rpc_error(-32601, "Method not found", json(nullptr)),
       "error: RPC error -32601: Method not found"},
      {Behaviour::rpc_error(-32601, "Method not found", json(5)),
       "error: RPC error -32601: Method not found (data: 5)"},
      {Behaviour::rpc_error(7, "m", json("x")), "error: RPC error 7: m (data: \"x\")"},
      {Behaviour::with_result(nullptr), "null"},
      {Behaviour::close_without_answer(), "error: Transport error: Request failed: ", true},
      {Behaviour::truncated_body("{\"jsonrpc\"", 100),
       "error: Transport error: Failed to read response body: ", true},
  };
  // Each case goes through `call`, so every behaviour meets a fresh transport and a fresh
  // connection.
  for (const auto& c : cases) {
    fake_.set_behaviour(c.behaviour);
    std::string got = show(call("voiceservice.list_all_topics", json::object()));
    // For prefix cases only the start of the message is fixed; whatever follows is not checked.
    if (c.prefix)
      EXPECT_THAT(got, StartsWith(c.expected));
    else
      EXPECT_EQ(got, c.expected);
  }
}

// A successful call writes nothing to standard error. The failed read of a cut-short answer writes
// exactly one line, which must end in a newline.
TEST_F(TransportTest, ABrokenConnectionIsReportedOnStandardError) {
  testing::internal::CaptureStderr();
  auto ok = call("rpc.health", json::object());
  std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_EQ(quiet, "");

  // From here on every answer comes cut short, so the call fails while reading.
  fake_.set_behaviour(Behaviour::truncated_body("{", 50));
  testing::internal::CaptureStderr();
  auto broken = call("rpc.health", json::object());
  std::string line = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(broken);
  EXPECT_THAT(line, StartsWith("OpenRPC transport: connection error: "));
  EXPECT_EQ(line.back(), '\n');
  // Exactly one newline, and the check above puts it last: one line, no more.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// Interim 1xx heads before the final one are skipped, including several in a row. Interim and
// final heads share the `max_http_head` limit. A head 200 bytes under the limit passes, and one
// byte over fails the request. 101 counts as a final non-2xx answer.
TEST_F(TransportTest, InterimAnswersAreSkippedAndHeadsMayBeAsLargeAsTheServiceAccepts) {
  struct Case {
    Behaviour behaviour;
    std::string expected;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </app.js>; rel=preload\r\n\r\n";
  // The head padding below is sized against this limit, so the cases follow it if the limit
  // changes.
  const std::size_t limit = vavodez_evur::max_http_head;
  const Case cases[] = {
      {Behaviour::normal().after_interim("HTTP/1.1 100 Continue\r\n\r\n"), R"({"status":"ok"})"},
      {Behaviour::normal().after_interim("HTTP/1.1 100 Continue\r\n\r\n" + hints),
       R"({"status":"ok"})"},
      // An interim answer's head has the same limit as a final one.
      {Behaviour::normal().after_interim(hints).with_head_padding(limit - 200),
       R"({"status":"ok"})"},
      {Behaviour::normal().with_head_padding(limit - 200), R"({"status":"ok"})"},
      {Behaviour::http(500, "x").with_head_padding(20000),
       "error: Transport error: HTTP 500 Internal Server Error from /rpc: x"},
      {Behaviour::normal().with_head_padding(limit + 1),
       "error: Transport error: Request failed: ", true},
      // Nothing asked for an upgrade: 101 is a final answer outside 200 to 299.
      {Behaviour::http(101, ""),
       "error: Transport error: HTTP 101 Switching Protocols from /rpc: "},
  };
  for (const auto& c : cases) {
    fake_.set_behaviour(c.behaviour);
    std::string got = show(call("rpc.health", json::object()));
    if (c.prefix)
      EXPECT_THAT(got, StartsWith(c.expected));
    else
      EXPECT_EQ(got, c.expected);
  }
}

// A body of exactly `max_response_body` bytes passes, and one byte more is refused. An announced
// length of 2^40 is refused from the header alone. A body with no length is read only up to the
// limit and then refused.
TEST_F(TransportTest, AnswersAreBoundedInSize) {
  const std::string good = R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})";
  const std::size_t limit = openrpc::max_response_body;
  const std::string too_large =
      "error: Transport error: Failed to read response body: the answer is larger than the limit "
      "of 67108864 bytes (64 MiB)";
  EXPECT_EQ(limit, 64u << 20);
  struct Case {
    Behaviour behaviour;
    std::string expected;
  };
  const Case cases[] = {
      {Behaviour::sized_body(good, limit), R"({"ok":true})"},
      // Refused on its announced length, before a body byte is read.
      {Behaviour::sized_body(good, limit + 1), too_large},
      {Behaviour::sized_body(good, std::size_t{1} << 40), too_large},
      // Without a length the body ends with the connection: read up to the limit only.
      {Behaviour::endless_body(good, limit + 1), too_large},
  };
  for (const auto& c : cases) {
    fake_.clear_log();
    fake_.set_behaviour(c.behaviour);
    // The failing cases report a broken connection on standard error; the capture keeps that
    // output out of the test log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(show(call("voiceservice.list_all_topics", json::object())), c.expected);
    testing::internal::GetCapturedStderr();
    // The call's own connection is closed when the call returns, also mid-body.
    EXPECT_TRUE(fake_.wait_for_ended_connections(2, zuvo_test::kHangCeiling));
  }
}

// A call that never gets an answer is abandoned in two ways. Terminal cancellation makes it finish
// with "Request failed". Destroying the runtime destroys its suspended frame. Either way both
// connections to the fake must end.
TEST_F(TransportTest, AnAbandonedCallClosesItsConnectionAtOnce) {
  fake_.set_behaviour(Behaviour::never_answer());
  enum class Abandon { cancelled, destroyed };
  for (const Abandon how : {Abandon::cancelled, Abandon::destroyed}) {
    fake_.clear_log();
    // A fresh runtime each round, so the `destroyed` round can destroy the one holding the waiting
    // call.
    auto runtime = std::make_unique<rt::Runtime>(1);
    // The transport is held outside the runtime, so `runtime.reset()` destroys the call frame but
    // not the transport.
    auto transport = runtime->block_on([&]() -> rt::Task<std::shared_ptr<RpcTransport>> {
      auto t = co_await RpcTransport::unix(socket_.string());
      if (!t) co_return nullptr;
      co_return std::make_shared<RpcTransport>(std::move(*t));
    }());
    ASSERT_TRUE(transport);
    boost::asio::cancellation_signal cancel;
    std::promise<std::string> outcome;
    boost::asio::co_spawn(
        runtime->executor(),
        openrpc::send_rpc_request_text(*transport, "rpc.health", text_of(json::object())),
        boost::asio::bind_cancellation_slot(cancel.slot(),
                                            [&outcome](std::exception_ptr ep, Outcome r) {
                                              // The handler receives an `exception_ptr` as well as
                                              // the outcome; an exception is reported as its own
                                              // text.
                                              outcome.set_value(ep ? "exception" : show(r));
                                            }));
    // Waiting until the request arrives means the call is suspended waiting for the answer when it
    // is abandoned.
    ASSERT_TRUE(fake_.wait_for_requests(1, zuvo_test::kHangCeiling));
    EXPECT_EQ(fake_.connections().size(), 2u);
    if (how == Abandon::cancelled) {
      // `cancellation_signal` is not thread-safe, so the emit is posted to the executor the call
      // runs on.
      boost::asio::post(runtime->executor(),
                        [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
      EXPECT_THAT(outcome.get_future().get(),
                  StartsWith("error: Transport error: Request failed: "));
    } else {
      runtime.reset();  // the call's frame is destroyed where it waits
    }
    // The probe and the call's connection have both ended, without an answer.
    EXPECT_TRUE(fake_.wait_for_ended_connections(2, zuvo_test::kHangCeiling));
  }
}

// The parser ignores the jsonrpc value ("1.0" passes) and unknown members. It allows surrounding
// whitespace. When `error` is present and not null it wins over `result`, and a null `error`
// counts as absent. The id must be an unsigned 64-bit integer, up to 18446744073709551615.
// Duplicate members, trailing text and trailing commas are rejected. Error columns are 1-based:
// `{"jsonrpc":"2.0","result":1}` has 28 characters, so a missing id is reported at column 28, its
// closing brace.
TEST(ParseRpcResponse, DecodesStrictly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string bad = "error: Deserialization error: Failed to parse response: ";
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","result":1,"error":{"code":-32601,"message":"Method not found"},"id":1})",
       "error: RPC error -32601: Method not found"},
      {R"({"jsonrpc":"2.0","error":null,"result":[1],"id":1})", "[1]"},
      {R"({"jsonrpc":"2.0","result":null,"id":1})", "null"},
      {R"( {"jsonrpc":"1.0","result":{"b":1,"a":2},"id":99,"extra":{"x":[1,{}]}} )",
       R"({"a":2,"b":1})"},
      {R"({"jsonrpc":"2.0","result":1,"id":18446744073709551615})", "1"},
      {R"({"jsonrpc":"2.0","id":1})",
       "error: Invalid response: Response contains neither result nor error"},
      {R"({"jsonrpc":"2.0","id":1,"error":null})",
       "error: Invalid response: Response contains neither result nor error"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"m","data":{"b":1,"a":[]}}})",
       R"(error: RPC error -1: m (data: {"a":[],"b":1}))"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"m","data":null,"more":1}})",
       "error: RPC error -1: m"},
      {R"({"jsonrpc":"2.0","result":1})", bad + "missing field `id` at line 1 column 28"},
      {R"({"id":1,"result":1})", bad + "missing field `jsonrpc` at line 1 column 19"},
      {R"({"jsonrpc":"2.0","result":1,"id":null})",
       bad + "invalid type: null, expected u64 at line 1 column 37"},
      {R"({"jsonrpc":"2.0","result":1,"id":-1})",
       bad + "invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {R"({"jsonrpc":"2.0","result":1,"id":"1"})",
       bad + "invalid type: string \"1\", expected u64 at line 1 column 36"},
      {R"({"jsonrpc":"2.0","result":1,"id":1.0})",
       bad + "invalid type: floating point `1.0`, expected u64 at line 1 column 36"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"result":1})",
       bad + "duplicate field `id` at line 1 column 28"},
      {R"({"jsonrpc":"2.0","id":1,"error":null,"error":null})",
       bad + "duplicate field `error` at line 1 column 44"},
      {R"({"jsonrpc":2,"id":1,"result":1})",
       bad + "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})",
       bad + "invalid type: floating point `1.5`, expected i64 at line 1 column 43"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":9223372036854775808,"message":"m"}})",
       bad + "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 59"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})",
       bad + "missing field `code` at line 1 column 47"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":2}})",
       bad + "invalid type: integer `2`, expected a string at line 1 column 53"},
      {R"({"jsonrpc":"2.0","id":1,"error":"boom"})",
       bad + "invalid type: string \"boom\", expected struct JsonRpcError at line 1 column 38"},
      {"[1]", bad + "invalid type: sequence, expected struct JsonRpcResponse at line 1 column 0"},
      {"\"x\"",
       bad + "invalid type: string \"x\", expected struct JsonRpcResponse at line 1 column 3"},
      {R"({"jsonrpc":"2.0","result":1,"id":1} x)", bad + "trailing characters at line 1 column 37"},
      {R"({"jsonrpc":"2.0","result":[1,],"id":1})", bad + "trailing comma at line 1 column 30"},
      {"", bad + "EOF while parsing a value at line 1 column 0"},
  };
  // The input text is printed with a failing case to identify it.
  for (const auto& c : cases)
    EXPECT_EQ(show(openrpc::parse_rpc_response_text(c.text)), c.expected) << c.text;
}

// `display` is the user-facing text. `debug` names the variant, escapes quotes inside strings and
// shows optional data as `None` or `Some(...)`.
TEST(RpcClientErrorText, DisplayAndDebugForms) {
  EXPECT_EQ(RpcClientError::serialization("s").display(), "Serialization error: s");
  EXPECT_EQ(RpcClientError::timeout("t").display(), "Timeout: t");
  EXPECT_EQ(RpcClientError::invalid_response("i").display(), "Invalid response: i");
  EXPECT_EQ(RpcClientError::rpc_error(-5, "m", std::nullopt).display(), "RPC error -5: m");
  EXPECT_EQ(RpcClientError::connection("a \"b\"").debug(), "Connection(\"a \\\"b\\\"\")");
  EXPECT_EQ(RpcClientError::rpc_error(-32601, "Method not found", std::nullopt).debug(),
            "RpcError { code: -32601, message: \"Method not found\", data: None }");
  EXPECT_EQ(RpcClientError::rpc_error(1, "m", json("x")).debug(),
            "RpcError { code: 1, message: \"m\", data: Some(\"x\") }");
}

TEST(HttpReasonPhrase, KnownAndUnknownCodes) {
  EXPECT_STREQ(vavodez_evur::http_reason_phrase(404), "Not Found");
  EXPECT_STREQ(vavodez_evur::http_reason_phrase(500), "Internal Server Error");
  // An unknown code yields null rather than a phrase; the transport's message shows that case as
  // `<unknown status code>`.
  EXPECT_EQ(vavodez_evur::http_reason_phrase(599), nullptr);
}
