// The connection engine with test-only routes: slow, failing, body-reading and upgrading handlers.
#include "ruvo_vedez_ov/http_session.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "zuvo_test/service_process.hpp"

namespace asio = boost::asio;
namespace rv = ruvo_vedez_ov;
using vavodez_evur::rt::Task;
using namespace zuvo_test;

namespace {

// Answers once the test releases it, however long that takes; notes when its connection's end
// cancels it first.
std::atomic<int> g_slow_started{0};
// Written by the tests and read by slow_handler on the server's threads. It is global across
// tests, so each test that uses /slow sets it first.
std::atomic<bool> g_slow_released{false};
// Set only when slow_handler's timer wait throws, which happens when its connection's task is
// cancelled while it waits.
std::atomic<bool> g_slow_cancelled{false};

// Checks the release flag every 5 ms instead of waiting on a signal, so a store from the test
// thread is seen within one tick. If the wait throws, it records the cancellation and still builds
// a response, and the tests check that nothing of it reaches the client.
Task<rv::http::Response> slow_handler(const rv::AppState&, rv::http::Request&) {
  ++g_slow_started;
  asio::steady_timer t(co_await asio::this_coro::executor);
  try {
    while (!g_slow_released) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  } catch (const boost::system::system_error&) {
    g_slow_cancelled = true;
  }
  co_return rv::http::text_response(200, "slow");
}

// Fails at once on every call. The test expects the server to close this connection without any
// bytes and to keep serving the others.
Task<rv::http::Response> throwing_handler(const rv::AppState&, rv::http::Request&) {
  throw std::runtime_error("handler fault");
  // Never reached. Its only effect is to make the function a coroutine.
  co_return rv::http::Response(200);
}

Task<rv::http::Response> echo_handler(const rv::AppState&, rv::http::Request& req) {
  // read_body yields either the whole body or a ready-made refusal response, such as the 413 in
  // BodiesLimitsAndContinue, which is passed on unchanged.
  auto body = co_await rv::http::read_body(req);
  if (!body) co_return std::move(body.error());
  // The echoed prefix is capped at 16 bytes, so the 2 MiB case answers only "got 2097152:"
  // followed by 16 'z'.
  co_return rv::http::text_response(
      200, "got " + std::to_string(body->size()) + ":" + body->substr(0, 16));
}

// Takes {"text": string}: the framework's JSON refusals in front of a handler.
Task<rv::http::Response> json_handler(const rv::AppState&, rv::http::Request& req) {
  // Content-type and syntax refusals (415, 400) come back from here as responses. The shape check
  // below adds the 422.
  auto value = co_await rv::http::parse_json_body(req);
  if (!value) co_return std::move(value.error());
  // Valid JSON of the wrong shape, such as {"text":1}, is refused by the framework's 422 helper.
  if (!value->is_object() || !value->contains("text") || !(*value)["text"].is_string())
    co_return rv::http::json_shape_refusal("missing field `text`");
  co_return rv::http::text_response(200, (*value)["text"].get<std::string>());
}

// Each of these also serves a route with a fixed answer (the path with "-now").
rv::http::Response dated_now() {
  // The explicit date header lets a test check that the server keeps a handler's date and adds no
  // second one.
  rv::http::Response r(200, "text/plain", "d");
  r.add("date", "Thu, 01 Jan 2026 00:00:00 GMT");
  return r;
}
// Builds the same response as the plain function dated_now, so the coroutine route and the
// plain-function route can be compared.
Task<rv::http::Response> dated_handler(const rv::AppState&, rv::http::Request&) {
  co_return dated_now();
}

// A head larger than any socket buffer: it goes out in parts.
constexpr std::size_t kWideHeader = 1 << 20;
rv::http::Response wide_now() {
  rv::http::Response r(200, "text/plain", "w");
  // A single header value of kWideHeader (1 MiB) bytes, so the response head alone has to be
  // written across many partial writes.
  r.add("x-wide", std::string(kWideHeader, 'w'));
  return r;
}
Task<rv::http::Response> wide_handler(const rv::AppState&, rv::http::Request&) {
  co_return wide_now();
}

// A body larger than any socket buffer, answered at once.
rv::http::Response heavy_now() {
  // Only the body is large here; the head stays small.
  return rv::http::Response(200, "text/plain", std::string(kWideHeader, 'h'));
}

Task<rv::http::Response> upgrade_handler(const rv::AppState&, rv::http::Request&) {
  // The 101 answer carries an on_upgrade callback, which receives the raw socket and any bytes the
  // session read past the request head.
  rv::http::Response r(101);
  r.add("connection", "upgrade");
  r.add("upgrade", "echo");
  r.on_upgrade = [](rv::http::Upgraded up) {
    // The socket and the message are moved into shared_ptrs captured by the write's completion
    // handler. This keeps both alive until the write finishes, after which the last reference
    // drops and the socket is destroyed.
    auto sock = std::make_shared<rv::http::UnixSocket>(std::move(up.socket));
    auto msg = std::make_shared<std::string>("leftover=" + up.leftover);
    asio::async_write(*sock, asio::buffer(*msg), [sock, msg](auto, auto) {});
  };
  co_return r;
}

class SessionServer {
 public:
  // runtime_ is built before acceptor_ because the acceptor needs runtime_.io(). The declaration
  // order of the fields below gives this order.
  SessionServer() : runtime_(2), acceptor_(runtime_.io()) {
    path_ = (dir_.path / "s.sock").string();
    auto state = std::make_shared<rv::AppState>();
    state->data_dir = dir_.path;
    state->tts = std::make_shared<rv::TtsService>();
    // The "-now" entries point at plain functions, while the others point at coroutine handlers.
    router_ = std::make_shared<const rv::Router>(
        state, std::vector<rv::Route>{{"/slow", rv::RouteMethod::Get, &slow_handler},
                                      {"/throw", rv::RouteMethod::Get, &throwing_handler},
                                      {"/echo", rv::RouteMethod::Post, &echo_handler},
                                      {"/dated", rv::RouteMethod::Get, &dated_handler},
                                      {"/json", rv::RouteMethod::Post, &json_handler},
                                      {"/wide", rv::RouteMethod::Get, &wide_handler},
                                      {"/upgrade", rv::RouteMethod::Get, &upgrade_handler},
                                      {"/dated-now", rv::RouteMethod::Get, &dated_now},
                                      {"/wide-now", rv::RouteMethod::Get, &wide_now},
                                      {"/heavy-now", rv::RouteMethod::Get, &heavy_now}});
    acceptor_.open(asio::local::stream_protocol());
    acceptor_.bind(asio::local::stream_protocol::endpoint(path_));
    acceptor_.listen();
    // The accept loop runs detached on the runtime and ends only when the acceptor reports an
    // error.
    asio::co_spawn(runtime_.io(), accept(), asio::detached);
  }
  // Closes the acceptor on its own executor rather than from the test thread, because the accept
  // loop uses it on the runtime's threads. Waiting on the promise makes sure the close has
  // happened before any member is destroyed.
  ~SessionServer() {
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  const std::string& path() const { return path_; }

 private:
  Task<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      // Each accepted socket gets a new strand, so one connection's work never runs concurrently
      // with itself, while different connections may run on either runtime thread.
      auto s = co_await acceptor_.async_accept(asio::make_strand(runtime_.io()),
                                               asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor in the destructor makes the pending accept fail, and this ends the
      // loop.
      if (ec) co_return;
      auto ex = s.get_executor();
      // Every session shares the one router through its own copy of the shared_ptr.
      asio::co_spawn(ex, rv::serve_connection_task(std::move(s), router_), asio::detached);
    }
  }
  // Declared first so that it is destroyed last, after the socket file inside it is no longer in
  // use.
  TempDir dir_;
  std::string path_;
  vavodez_evur::rt::Runtime runtime_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::shared_ptr<const rv::Router> router_;
};

}  // namespace

TEST(HttpSession, HalfCloseDropsTheRequestInFlight) {
  SessionServer srv;
  g_slow_released = false;
  g_slow_cancelled = false;
  RawClient c(srv.path());
  c.send("GET /slow HTTP/1.1\r\nhost: x\r\n\r\n");
  // Half-closing while /slow waits is expected to end the exchange: no response is written, and
  // the handler is cancelled.
  c.shutdown_write();
  EXPECT_EQ(c.read_to_end(), "");  // closed without a response
  EXPECT_TRUE(wait_until([] { return g_slow_cancelled.load(); }));

  // Same request on a connection that stays open: releasing the handler then lets its answer
  // through.
  RawClient keep(srv.path());  // without the half-close the answer comes
  keep.send("GET /slow HTTP/1.1\r\nhost: x\r\n\r\n");
  g_slow_released = true;
  auto r = keep.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
}

TEST(HttpSession, PipelinedBytesDuringASlowHandlerWait) {
  SessionServer srv;
  g_slow_released = false;
  // g_slow_started is never reset, so progress is measured against its value when the test begins.
  const int started = g_slow_started;
  RawClient c(srv.path());
  c.send("GET /slow HTTP/1.1\r\nhost: x\r\n\r\n");
  // Waiting until the handler has started makes sure the second request arrives while the first is
  // still pending.
  ASSERT_TRUE(wait_until([&] { return g_slow_started > started; }));
  c.send("GET /dated HTTP/1.1\r\nhost: x\r\n\r\n");
  g_slow_released = true;
  auto a = c.read_response();
  auto b = c.read_response();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "slow");
  EXPECT_EQ(b->body, "d");
}

TEST(HttpSession, AFaultEndsOnlyItsConnection) {
  SessionServer srv;
  // Runs once with the coroutine route and once with the plain-function "-now" route.
  for (std::string now : {"", "-now"}) {
    RawClient c(srv.path());
    c.send("GET /throw HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(c.read_to_end(), "") << now;
    // A fresh connection is still served after the fault.
    auto r = request(srv.path(), "GET /dated" + now + " HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("date"), "Thu, 01 Jan 2026 00:00:00 GMT");  // a handler's date is kept
    EXPECT_EQ(r->count("date"), 1);
  }
}

TEST(HttpSession, PipelinedAnswersAtOnceAndWaitingOnesKeepTheirOrder) {
  SessionServer srv;
  // Released beforehand, so /slow answers after at most one timer tick and stays in order behind
  // the other requests.
  g_slow_released = true;
  RawClient c(srv.path());
  c.send(
      "GET /dated-now HTTP/1.1\r\nhost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\nhi"
      "GET /dated-now HTTP/1.1\r\nhost: x\r\n\r\n"
      "GET /slow HTTP/1.1\r\nhost: x\r\n\r\n"
      "HEAD /dated-now HTTP/1.1\r\nhost: x\r\n\r\n"
      "GET /dated-now HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n"
      "GET /dated-now HTTP/1.1\r\nhost: x\r\n\r\n");
  // The answers come back in request order. An empty expected body marks the fifth answer, to
  // HEAD, which is the only one read with read_response(true).
  for (std::string body : {"d", "got 2:hi", "d", "slow", ""}) {
    auto r = c.read_response(body.empty());
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->body, body);
  }
  // The sixth request says connection: close, so the seventh request is never answered and the
  // socket closes.
  auto last = c.read_response();  // the connection closes after it: the next request is unread
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(c.closed_within());
}

TEST(HttpSession, BodiesLimitsAndContinue) {
  SessionServer srv;
  {
    RawClient c(srv.path());
    c.send(
        "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhelloPOST /echo "
        "HTTP/1.1\r\nhost: x\r\n"
        "transfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(c.read_response()->body, "got 5:hello");
    EXPECT_EQ(c.read_response()->body, "got 5:abcde");
  }
  {
    // 100 Continue only once the handler reads, and before the final answer.
    RawClient c(srv.path());
    c.send("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\nexpect: 100-continue\r\n\r\n");
    auto interim = c.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
    c.send("abc");
    EXPECT_EQ(c.read_response()->body, "got 3:abc");
  }
  {
    // A handler that never reads sends no 100 Continue.
    RawClient c(srv.path());
    c.send(
        "POST /nothing HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\nexpect: 100-continue\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  struct Case {
    std::string name, head;
    std::size_t size;
    int status;
  } cases[] = {
      {"exactly 2 MiB", "content-length: 2097152\r\n", 2097152, 200},
      {"one byte over", "content-length: 2097153\r\n", 2097153, 413},
      {"chunked over", "transfer-encoding: chunked\r\n", 2097153, 413},
  };
  for (const auto& k : cases) {
    RawClient c(srv.path());
    std::string body(k.size, 'z');
    std::string wire =
        k.head.starts_with("transfer") ? "200001\r\n" + body + "\r\n0\r\n\r\n" : body;
    // The head goes first and the body follows from another thread. This way the main thread can
    // read a 413 even if the server stops reading partway, leaving the writer blocked or failing;
    // its exceptions are ignored.
    c.send("POST /echo HTTP/1.1\r\nhost: x\r\n" + k.head + "\r\n");
    std::thread writer([&] {
      try {
        c.send(wire);
      } catch (...) {
      }
    });
    auto r = c.read_response();
    writer.join();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    if (k.status == 413) {
      EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded") << k.name;
    }
  }
}

TEST(HttpSession, UpgradeHandsOverSocketAndLeftoverBytes) {
  SessionServer srv;
  RawClient c(srv.path());
  // "EARLY" follows the head in the same write, so the session reads it along with the head and
  // must pass it on as leftover.
  c.send("GET /upgrade HTTP/1.1\r\nhost: x\r\nconnection: upgrade\r\nupgrade: echo\r\n\r\nEARLY");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  EXPECT_FALSE(r->header("content-length").has_value());
  std::string rest = c.pending();
  while (rest.size() < std::string("leftover=EARLY").size() && c.fill()) rest = c.pending();
  EXPECT_EQ(rest, "leftover=EARLY");
}

TEST(HttpSession, JsonRefusals) {
  SessionServer srv;
  // content_type is either empty or a full header line ending in CRLF. content-length always
  // matches the body.
  auto post = [&](const std::string& content_type, const std::string& body) {
    auto r = request(srv.path(), "POST /json HTTP/1.1\r\nhost: x\r\n" + content_type +
                                     "content-length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                     body);
    return std::to_string(r->status) + " " + r->body;
  };
  const std::string json = "content-type: application/json\r\n";
  EXPECT_EQ(post(json, R"({"text":"hi"})"), "200 hi");
  EXPECT_EQ(post("content-type: application/json; charset=utf-8\r\n", R"({"text":"hi"})"),
            "200 hi");
  EXPECT_EQ(post("", R"({"text":"hi"})"),
            "415 Expected request with `Content-Type: application/json`");
  EXPECT_EQ(post("content-type: text/plain\r\n", R"({"text":"hi"})"),
            "415 Expected request with `Content-Type: application/json`");
  // The body is truncated right after the colon, so the parser reports the end of input at column
  // 8.
  EXPECT_EQ(
      post(json, R"({"text":)"),
      "400 Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 8");
  EXPECT_EQ(post(json, R"({"text":1})"),
            "422 Failed to deserialize the JSON body into the target type: missing field `text`");
}

// Bytes, or the end of input, that the reactor reported before the connection's task first
// looked at its socket: a wait alone would never wake for them.
TEST(HttpSession, InputReportedBeforeTheTaskStartsIsSeen) {
  struct Case {
    const char* name;
    bool end_input;  // the client sends nothing and shuts down its side
    const char* expected_start;
  } cases[] = {
      {"a request", false, "HTTP/1.1 200 OK\r\n"},
      {"end of input", true, ""},
  };
  for (const auto& k : cases) {
    asio::io_context ctx(1);
    rv::http::UnixSocket server(ctx), client(ctx);
    // Both ends of the socket pair share ctx, which has not run yet.
    asio::local::connect_pair(server, client);
    if (k.end_input)
      client.shutdown(asio::socket_base::shutdown_send);
    else
      asio::write(client, asio::buffer(std::string("GET /dated HTTP/1.1\r\nhost: x\r\n\r\n")));
    // The guard keeps ctx.run() from returning while the session waits for I/O.
    auto work = asio::make_work_guard(ctx);
    ctx.poll();  // the reactor takes the event while nothing waits on the socket
    auto state = std::make_shared<rv::AppState>();
    auto router = std::make_shared<const rv::Router>(
        state, std::vector<rv::Route>{{"/dated", rv::RouteMethod::Get, &dated_handler}});
    // The session starts only after poll() has consumed the readiness event.
    asio::co_spawn(ctx, rv::serve_connection_task(std::move(server), router), asio::detached);
    std::thread runner([&] { ctx.run(); });
    std::string got;
    bool closed = false;
    const std::string wanted = k.expected_start;
    // Reads until the expected prefix has arrived or, when no prefix is expected, until the peer
    // closes. A poll timeout after kHangCeilingMs also ends the loop.
    while (!closed && (wanted.empty() || got.size() < wanted.size())) {
      pollfd p{client.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, kHangCeilingMs) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(client.native_handle(), buf, sizeof buf, 0);
      // Both EOF and a recv error count as closed.
      if (n <= 0) closed = true;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    // The guard is dropped, the context stopped and the runner joined before ctx and the sockets
    // go out of scope at the end of the iteration.
    work.reset();
    ctx.stop();
    runner.join();
    if (k.end_input) {
      EXPECT_TRUE(closed) << k.name;
      EXPECT_EQ(got, "") << k.name;
    } else {
      EXPECT_EQ(got.substr(0, wanted.size()), wanted) << k.name;
    }
  }
}

// A head that a full socket does not take at once stays whole while other connections of the
// same thread build theirs.
TEST(HttpSession, AnAnswerWaitingForRoomStaysWhole) {
  SessionServer srv;
  struct Case {
    std::string path;
    std::size_t wide_header;
    std::string body;
  } cases[] = {
      {"/wide", kWideHeader, "w"},
      {"/wide-now", kWideHeader, "w"},
      {"/heavy-now", 0, std::string(kWideHeader, 'h')},
  };
  for (const auto& k : cases) {
    RawClient wide(srv.path());
    wide.send("GET " + k.path + " HTTP/1.1\r\nhost: x\r\n\r\n");
    // Once the answer has begun to arrive, the rest of it waits for room: nothing reads it yet.
    ASSERT_TRUE(wait_until([&] {
      int unread = 0;
      return ::ioctl(wide.fd(), FIONREAD, &unread) == 0 && unread > 0;
    }));
    // Other connections of the thread answer meanwhile, in the same scratch buffer for heads.
    for (int i = 0; i < 4; ++i) {
      for (std::string dated : {"/dated", "/dated-now"}) {
        auto r = request(srv.path(), "GET " + dated + " HTTP/1.1\r\nhost: x\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "d");
      }
    }
    auto r = wide.read_response();
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 200);
    // For /heavy-now wide_header is 0, so the expected value is "", which matches value_or("")
    // when the header is absent.
    EXPECT_EQ(r->header("x-wide").value_or(""), std::string(k.wide_header, 'w')) << k.path;
    EXPECT_EQ(r->body, k.body) << k.path;
    // The connection goes on after it.
    wide.send("GET /dated-now HTTP/1.1\r\nhost: x\r\n\r\n");
    auto next = wide.read_response();
    ASSERT_TRUE(next) << k.path;
    EXPECT_EQ(next->body, "d");
  }
}
