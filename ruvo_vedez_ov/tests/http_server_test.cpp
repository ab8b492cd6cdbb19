// The HTTP/1.1 engine, router and layers, spoken to in raw bytes over the real socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include "zuvo_test/proc_stats.hpp"
#include "zuvo_test/service_process.hpp"

using namespace zuvo_test;

namespace {

// Every test in the suite shares one service process, started once in SetUpTestSuite and deleted
// in TearDownTestSuite, so a test must not leave the service in a state that the tests after it
// would trip over.
class HttpServer : public ::testing::Test {
 protected:
  // Builds the tree that the file routes serve, under home()/zuvo/var/voice. The file sizes are
  // chosen for the assertions: "RIFFDATA" is 8 bytes, digits.ogg is 10 bytes and empty.ogg is 0
  // bytes. secret.txt sits one level above the data directory, so each escape attempt can be
  // caught by looking for "secret" in the body.
  static void SetUpTestSuite() {
    service_ = new ServiceProcess();
    fs::path data = fs::path(service_->home()) / "zuvo/var/voice";
    fs::create_directories(data / "audio/s1");
    // The transforms root is itself a link to a directory elsewhere: it must keep working.
    fs::path elsewhere = fs::path(service_->home()) / "elsewhere/transforms";
    fs::create_directories(elsewhere / "t1");
    // x.md is later written through this link and so lands in elsewhere/transforms/t1. The range
    // case on /files/transforms/t1/x.md reads it back as 8 bytes, "# Title\n".
    fs::create_directory_symlink(elsewhere, data / "transforms");
    fs::create_directories(data / "audio/withindex");
    std::ofstream(data / "audio/s1/a.wav") << "RIFFDATA";
    // Each byte's value is its own offset, so a body such as "2345" shows that exactly bytes 2
    // through 5 were sent.
    std::ofstream(data / "audio/s1/digits.ogg") << "0123456789";
    std::ofstream(data / "audio/s1/empty.ogg");
    // Served when the directory itself is asked for, as in "/files/audio/withindex/".
    std::ofstream(data / "audio/withindex/index.html") << "<p>index</p>";
    std::ofstream(data / "transforms/t1/x.md") << "# Title\n";
    std::ofstream(fs::path(service_->home()) / "zuvo/var/secret.txt") << "secret";
    ::mkfifo((data / "audio/s1/pipe.wav").c_str(), 0644);
    // Links that lead out of the tree, and one that stays inside.
    fs::path var = fs::path(service_->home()) / "zuvo/var";
    // An absolute link from inside the audio tree to secret.txt. /files/audio/out.txt must answer
    // 404 even though the link's own name lies below the root.
    fs::create_symlink(var / "secret.txt", data / "audio/out.txt");
    fs::create_symlink("../../secret.txt", data / "audio/s1/up.txt");
    // A directory link out of the tree: "/files/audio/outdir/secret.txt" would reach the secret by
    // passing through it.
    fs::create_directory_symlink(var, data / "audio/outdir");
    fs::create_directories(data / "audio/linkedindex");
    // The directory is real and inside the tree, but its index file is a link out.
    // "/files/audio/linkedindex/" must therefore not serve it as the index.
    fs::create_symlink(var / "secret.txt", data / "audio/linkedindex/index.html");
    // A relative link that resolves to s1/a.wav within the audio tree. The test expects it to
    // serve "RIFFDATA", so links as such are not refused.
    fs::create_symlink("s1/a.wav", data / "audio/inside.wav");
  }
  static void TearDownTestSuite() {
    // Deleting the process object ends the service; the pointer is reset so that nothing can reach
    // a freed object.
    delete service_;
    service_ = nullptr;
  }
  // Sends one GET with a host field. Each line in extra_headers must end in CRLF, because the
  // blank line that closes the head is appended right after them. Throws when no response comes
  // back, which fails the calling test.
  static HttpResponse get(const std::string& target, const std::string& extra_headers = "") {
    auto r = request(service_->socket(),
                     "GET " + target + " HTTP/1.1\r\nhost: x\r\n" + extra_headers + "\r\n");
    if (!r) throw std::runtime_error("no response for " + target);
    return *r;
  }
  static ServiceProcess* service_;
};
// The static member needs this out-of-class definition; it stays null until SetUpTestSuite runs.
ServiceProcess* HttpServer::service_ = nullptr;

std::string fields(int n) {
  std::string s;
  // Each name is distinct (x-f0, x-f1, ...). With the host line, fields(99) gives a head of 100
  // fields and fields(100) gives 101, the two sides of the limit tested below.
  for (int i = 0; i < n; ++i) s += "x-f" + std::to_string(i) + ": v\r\n";
  return s;
}

// One header field with a name and a value of the given sizes, CRLF included.
std::string field_of(std::size_t name_size, std::size_t value_size) {
  // The name is "x" plus name_size-1 'n's, so it is exactly name_size bytes long; name_size must
  // be at least 1. Example: field_of(3, 2) gives "xnn: vv\r\n".
  return "x" + std::string(name_size - 1, 'n') + ": " + std::string(value_size, 'v') + "\r\n";
}

// A complete request head of exactly `size` bytes, padded with fields of at most 60,000 bytes.
std::string head_of(std::size_t size, const std::string& target) {
  std::string head = "GET " + target + " HTTP/1.1\r\nhost: x\r\n";
  // Reserved for the closing CRLF, which is appended only after the loop.
  const std::size_t end = 2;  // the blank line
  // Each pass adds one padding field, until only the blank line is missing.
  for (int i = 0; head.size() + end < size; ++i) {
    std::string name = "x-pad" + std::to_string(i) + ": ";
    // The bytes still to fill before the blank line.
    std::size_t left = size - end - head.size();
    // The value size that would make this field fill all of `left`: `left` minus the name and the
    // field's own CRLF.
    std::size_t room = left - name.size() - 2;
    // When room is 60,000 or less, this field ends the head exactly. Otherwise it takes 60,000, or
    // room-32 when room is only a little above 60,000, so that a following field still has space
    // for its name and CRLF. Example: room 60,010 gives a value of 59,978 and leaves 32 bytes. A
    // 60,000-byte value would leave only 10, which is too few for "x-padN: " plus CRLF, and the
    // unsigned room would wrap.
    std::size_t value = room <= 60000 ? room : std::min<std::size_t>(60000, room - 32);
    head += name + std::string(value, 'p') + "\r\n";
  }
  head += "\r\n";
  // Guards the arithmetic: a head of any other size would move the 417,792-byte boundary cases off
  // their mark.
  if (head.size() != size) throw std::logic_error("head_of: " + std::to_string(head.size()));
  return head;
}

}  // namespace

TEST_F(HttpServer, HealthAndDescriptorBodies) {
  auto h = get("/health");
  EXPECT_EQ(h.status, 200);
  // Compared byte for byte. These 59 bytes are the content-length that the HEAD test expects.
  EXPECT_EQ(h.body, R"({"service":"ruvo_vedez_ov","status":"ok","version":"0.5.0"})");
  EXPECT_EQ(h.header("content-type"), "application/json");
  EXPECT_EQ(h.header("access-control-allow-origin"), "*");
  EXPECT_EQ(h.header("access-control-expose-headers"), "content-type,content-disposition");
  EXPECT_EQ(h.header("x-frame-options"), "ALLOWALL");
  EXPECT_TRUE(h.header("date").has_value());
  // Each field name the response carries must be all lowercase.
  for (auto& [name, _] : h.headers)
    for (char c : name) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << name;

  auto d = get("/.well-known/vizizeroruz.json");
  // The keys come in alphabetical order: description, name, protocol, socket, title, version.
  EXPECT_EQ(d.body,
            "{\"description\":\"Zuvo Voice UI \xE2\x80\x94 admin dashboard and WebSocket audio "
            "streaming\","
            "\"name\":\"ruvo_vedez_ov\",\"protocol\":\"ui\",\"socket\":\"ui\",\"title\":\"Zuvo "
            "Voice Admin UI\","
            "\"version\":\"0.5.0\"}");
}

TEST_F(HttpServer, HeadKeepsLengthAndDropsBody) {
  RawClient c(service_->socket());
  // HEAD and GET are sent together on one connection. If the HEAD answer carried body bytes, they
  // would be read as the start of the GET's answer.
  c.send("HEAD /health HTTP/1.1\r\nhost: x\r\n\r\nGET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "application/json");
  // 59 is the length of the /health body checked above, so HEAD reports the size that a GET would
  // send.
  EXPECT_EQ(head->header("content-length"), "59");
  auto next = c.read_response();  // no stray body bytes before the next response
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body.size(), 59u);
}

TEST_F(HttpServer, WrongMethodsAnd405) {
  auto post =
      request(service_->socket(), "POST /health HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n");
  ASSERT_TRUE(post);
  // /health is GET-only. A POST gets 405 and an allow list, with the same CORS and frame headers
  // as other answers.
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->header("allow"), "GET,HEAD");
  EXPECT_EQ(post->body, "");
  EXPECT_EQ(post->header("x-frame-options"), "ALLOWALL");
  EXPECT_EQ(post->header("access-control-allow-origin"), "*");
}

TEST_F(HttpServer, OptionsIsAlwaysAPreflight) {
  // Includes a path no route knows: OPTIONS still answers 200, so preflight handling comes before
  // routing.
  for (std::string path : {"/nothing/here", "/health", "/files/audio/s1/a.wav"}) {
    auto r = request(service_->socket(),
                     "OPTIONS " + path + " HTTP/1.1\r\nhost: x\r\norigin: http://a\r\n\r\n");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    EXPECT_EQ(r->header("access-control-allow-methods"), "GET,POST,DELETE,OPTIONS");
    EXPECT_EQ(r->header("access-control-allow-headers"), "content-type,accept,authorization");
    EXPECT_EQ(r->header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(r->header("x-frame-options"), "ALLOWALL");
    // A preflight carries no body and no content-type.
    EXPECT_FALSE(r->header("content-type").has_value());
  }
}

TEST_F(HttpServer, EmbeddedPageAndFallback) {
  auto page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html");
  EXPECT_EQ(page.header("cache-control"), "public, max-age=3600");
  EXPECT_EQ(page.count("content-type"), 1);
  // With no forwarded prefix, the placeholder is removed and no base element is added.
  EXPECT_EQ(page.body.find("BASE_PATH_META"), std::string::npos);
  EXPECT_EQ(page.body.find("<base"), std::string::npos);
  EXPECT_EQ(get("/index.html").body, page.body);
  EXPECT_EQ(get("//index.html").body, page.body);
  // A prefix made only of slashes yields the same page as no prefix at all.
  EXPECT_EQ(get("/", "x-forwarded-prefix: ///\r\n").body, page.body);

  auto js = get("/app.js?v=2");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "text/javascript");

  // Matching is exact: a different case, a percent-encoded dot, an unknown directory, a backslash
  // and a trailing slash each miss.
  for (std::string miss :
       {"/INDEX.HTML", "/index%2Ehtml", "/static/app.js", "/\\app.js", "/health/"}) {
    auto r = get(miss);
    EXPECT_EQ(r.status, 404) << miss;
    EXPECT_EQ(r.body, "Not found") << miss;
    // The router's 404 body "Not found" is sent with no content-type. The missing-file 404 further
    // down has an empty body instead.
    EXPECT_FALSE(r.header("content-type").has_value()) << miss;
    EXPECT_EQ(r.header("x-frame-options"), "ALLOWALL");
  }
  auto post_root =
      request(service_->socket(), "POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n");
  // The root page also answers POST, while an unknown path gets 404 rather than 405.
  EXPECT_EQ(post_root->status, 200);
  auto post_missing =
      request(service_->socket(), "POST /nothing HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(post_missing->status, 404);
}

TEST_F(HttpServer, BasePathIsEscapedIntoBothMarkers) {
  auto voice = get("/", "x-forwarded-prefix: /voice/\r\n");
  // The trailing slash of "/voice/" is dropped for the meta value and kept, as a single slash, in
  // the base href.
  EXPECT_NE(voice.body.find("<meta name=\"base-path\" content=\"/voice\">"), std::string::npos);
  EXPECT_NE(voice.body.find("<base href=\"/voice/\">"), std::string::npos);

  auto tricky = get("/", "x-forwarded-prefix: /a\"<b>&'c\r\n");
  // All five HTML specials (", <, >, &, ') are escaped the same way in both places.
  EXPECT_NE(tricky.body.find("content=\"/a&quot;&lt;b&gt;&amp;&#39;c\""), std::string::npos);
  EXPECT_NE(tricky.body.find("<base href=\"/a&quot;&lt;b&gt;&amp;&#39;c/\">"), std::string::npos);

  auto high = get("/", "x-forwarded-prefix: /v\xC3\xA9\r\n");  // not visible ASCII: as at the root
  EXPECT_EQ(high.body.find("<meta name=\"base-path\""), std::string::npos);
}

TEST_F(HttpServer, FileTreesServeReadOnlyBelowTheirRoots) {
  auto wav = get("/files/audio/s1/a.wav");
  EXPECT_EQ(wav.status, 200);
  EXPECT_EQ(wav.body, "RIFFDATA");
  EXPECT_EQ(wav.header("content-type"), "audio/wav");
  EXPECT_EQ(get("/files/transforms/t1/x.md").body, "# Title\n");
  EXPECT_EQ(get("/files/audio/withindex/").body, "<p>index</p>");
  EXPECT_EQ(get("/files/audio/inside.wav").body, "RIFFDATA");  // a link that stays inside

  // The fifo made in setup must get an answer rather than block the request on opening or reading.
  EXPECT_EQ(get("/files/audio/s1/pipe.wav").status, 404);  // not a regular file, and no hang

  auto missing = get("/files/audio/x/y.wav");
  EXPECT_EQ(missing.status, 404);
  // A missing file gets 404 with an empty body, unlike the router's "Not found".
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(missing.header("access-control-allow-origin"), "*");
  EXPECT_EQ(missing.header("x-frame-options"), "ALLOWALL");

  auto post =
      request(service_->socket(),
              "POST /files/transforms/t1/x.md HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n");
  // File trees are read-only: POST gets 405.
  EXPECT_EQ(post->status, 405);

  // Raw and percent-encoded dot segments, an encoded slash, a backslash, a NUL, a double slash and
  // three links that lead out.
  for (std::string escape :
       {"/files/audio/../../secret.txt", "/files/audio/%2e%2e/%2E%2E/secret.txt",
        "/files/audio/s1/..%2f..%2f..%2fsecret.txt", "/files/audio/..%5c..%5csecret.txt",
        "/files/audio/s1%00/a.wav", "/files/audio//etc/passwd",
        "/files/audio/s1/../../../secret.txt", "/files/audio/out.txt", "/files/audio/s1/up.txt",
        "/files/audio/outdir/secret.txt", "/files/audio/linkedindex/"}) {
    auto r = get(escape);
    EXPECT_EQ(r.status, 404) << escape;
    // Both checks are made: a 404 whose body held the secret would still fail.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << escape;
  }
}

TEST_F(HttpServer, FileTreesAnswerSingleByteRanges) {
  struct Case {
    std::string target, range;
    int status;
    std::string body, content_range;
  };
  const Case cases[] = {
      {"/files/audio/s1/digits.ogg", "bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"/files/audio/s1/digits.ogg", "bytes=0-", 206, "0123456789", "bytes 0-9/10"},
      {"/files/audio/s1/digits.ogg", "bytes=7-99", 206, "789", "bytes 7-9/10"},
      {"/files/audio/s1/digits.ogg", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"/files/audio/s1/digits.ogg", "bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"/files/audio/s1/digits.ogg", "Bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"/files/audio/s1/digits.ogg", "bytes=10-", 416, "", "bytes */10"},
      {"/files/audio/s1/digits.ogg", "bytes=-0", 416, "", "bytes */10"},
      {"/files/audio/s1/empty.ogg", "bytes=0-", 416, "", "bytes */0"},
      // Several ranges, other units and broken ranges get the whole file.
      {"/files/audio/s1/digits.ogg", "bytes=0-1,4-5", 200, "0123456789", ""},
      {"/files/audio/s1/digits.ogg", "items=0-1", 200, "0123456789", ""},
      {"/files/audio/s1/digits.ogg", "bytes=5-2", 200, "0123456789", ""},
      {"/files/audio/s1/digits.ogg", "bytes=x-", 200, "0123456789", ""},
      {"/files/audio/s1/digits.ogg", "bytes=99999999999999999999-", 200, "0123456789", ""},
      // Two Range fields: together they are a list of two ranges, not one range.
      {"/files/audio/s1/digits.ogg", "bytes=2-5\r\nrange: bytes=7-8", 200, "0123456789", ""},
      {"/files/audio/s1/digits.ogg", "bytes=2-5\r\nrange: bytes=2-5", 200, "0123456789", ""},
      {"/files/audio/s1/digits.ogg", "bytes=2-5\r\nrange: items=1", 200, "0123456789", ""},
      {"/files/transforms/t1/x.md", "bytes=0-1", 206, "# ", "bytes 0-1/8"},
  };
  for (const auto& c : cases) {
    // The CRLF inside some range strings adds a second range field to the same request.
    auto r = get(c.target, "range: " + c.range + "\r\n");
    SCOPED_TRACE(c.target + " " + c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // content-length must match what is sent, which includes 0 for a 416.
    EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    // A missing content-range compares as an empty string, so the 200 cases check that it is
    // absent.
    EXPECT_EQ(r.header("content-range").value_or(""), c.content_range);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
  // Without a range, the whole file is sent, still advertising accept-ranges and a content-type
  // taken from the extension.
  auto plain = get("/files/audio/s1/digits.ogg");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("accept-ranges"), "bytes");
  EXPECT_EQ(plain.header("content-type"), "audio/ogg");
  // An If-Range cannot match without validators of ours: the whole file.
  auto if_range = get("/files/audio/s1/digits.ogg", "range: bytes=2-3\r\nif-range: \"x\"\r\n");
  EXPECT_EQ(if_range.status, 200);
  EXPECT_EQ(if_range.body, "0123456789");

  // HEAD with a range: the part's head, no body; the connection stays in step.
  RawClient c(service_->socket());
  c.send(
      "HEAD /files/audio/s1/digits.ogg HTTP/1.1\r\nhost: x\r\nrange: bytes=3-4\r\n\r\n"
      "GET /files/audio/s1/digits.ogg HTTP/1.1\r\nhost: x\r\nrange: bytes=8-\r\n\r\n");
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 206);
  // The HEAD answer reports the part's 2 bytes, not the file's 10.
  EXPECT_EQ(head->header("content-length"), "2");
  EXPECT_EQ(head->header("content-range"), "bytes 3-4/10");
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 206);
  // The GET behind the HEAD is read cleanly, so no body bytes were sent for the HEAD.
  EXPECT_EQ(next->body, "89");

  // The compiled-in page keeps its full answers.
  auto page = get("/", "range: bytes=0-9\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_GT(page.body.size(), 10u);
  EXPECT_FALSE(page.header("content-range").has_value());
  // The compiled-in page does not advertise ranges at all.
  EXPECT_FALSE(page.header("accept-ranges").has_value());
  auto js = get("/app.js", "range: bytes=-5\r\n");
  EXPECT_EQ(js.status, 200);
  EXPECT_GT(js.body.size(), 5u);
}

// The two answers are told apart by content-type, which shows they come back in the order they
// were asked for.
TEST_F(HttpServer, PipelinedRequestsAnswerInOrder) {
  RawClient c(service_->socket());
  c.send("GET /health HTTP/1.1\r\nhost: x\r\n\r\nGET /app.js HTTP/1.1\r\nhost: x\r\n\r\n");
  auto first = c.read_response();
  auto second = c.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->header("content-type"), "application/json");
  EXPECT_EQ(second->header("content-type"), "text/javascript");
}

TEST_F(HttpServer, ConnectionCloseEndsAfterTheResponse) {
  RawClient c(service_->socket());
  c.send("GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("connection"), "close");
  // The service must close its side after the answer, not wait for another request.
  EXPECT_TRUE(c.closed_within());

  RawClient old(service_->socket());  // HTTP/1.0 without keep-alive closes as well
  old.send("GET /health HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.read_response());
  EXPECT_TRUE(old.closed_within());
}

TEST_F(HttpServer, EndOfInputBehindRequestsClosesTheConnection) {
  // The end of the client's input may already wait behind the bytes of its last request: the
  // connection must still close, whatever was answered before.
  const std::string get = "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
  for (int requests : {1, 2, 3}) {
    // Twenty rounds per count, because the end of input can reach the service together with the
    // requests or after them.
    for (int round = 0; round < 20; ++round) {
      RawClient c(service_->socket());
      std::string all;
      for (int i = 0; i < requests; ++i) all += get;
      c.send(all);
      c.shutdown_write();
      std::string got = c.read_to_end();  // throws when the connection stays open
      // Each /health answer fits in 400 bytes, so more bytes than that per request would mean
      // extra answers.
      EXPECT_LE(got.size(), static_cast<std::size_t>(requests) * 400) << requests;
    }
  }
}

TEST_F(HttpServer, ClientGoneBehindItsLastBytesClosesTheConnection) {
  // A request, whole or begun, may come with the end of input or with the reset of a client that
  // left an answer unread: either way the connection must close, not wait for more. The service
  // is stopped meanwhile, so that it learns of the bytes and the end at once.
  const std::string get = "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
  const pid_t pid = service_->pid();
  // The service's open sockets before the loop are the baseline that every case must fall back to.
  const std::size_t before = open_sockets(pid).size();
  const std::string before_text = describe_sockets(pid);
  // The bytes sent last are either a whole second request or a head cut off partway.
  for (const std::string& last : {get, std::string("GET /health HTTP/1.1\r\nho")}) {
    for (bool reset : {false, true}) {
      auto c = std::make_unique<RawClient>(service_->socket());
      c->send(get);
      pollfd p{c->fd(), POLLIN, 0};
      // Waits until the first answer has arrived unread, so the service is idle when it is
      // stopped.
      ASSERT_EQ(::poll(&p, 1, kHangCeilingMs), 1);  // the answer is there, left unread
      // While the service is stopped, the extra bytes and then the end or reset both queue up.
      // When it resumes, it finds them together.
      ASSERT_EQ(::kill(service_->pid(), SIGSTOP), 0);
      c->send(last);
      if (reset)
        c.reset();
      else
        c->shutdown_write();
      ASSERT_EQ(::kill(service_->pid(), SIGCONT), 0);
      if (c) c->read_to_end();  // throws when the connection stays open
      // The socket count falling back to the baseline shows that the service closed its side too.
      EXPECT_TRUE(wait_until([&] { return open_sockets(pid).size() <= before; }))
          << (reset ? "reset" : "end of input") << " behind " << last.size()
          << " bytes, sockets now:" << describe_sockets(pid) << "\nbefore:" << before_text;
    }
  }
}

TEST_F(HttpServer, HeadLimitsGiveAutomaticAnswers) {
  struct Case {
    std::string name, raw;
    int status;  // 0: served by the router
  };
  // A target of "/" plus 65,533 bytes is accepted and routed to a 404. One byte more gets 414.
  std::string target_ok = "/" + std::string(65533, 'a');  // 65,534 bytes
  std::string target_long = "/" + std::string(65534, 'a');
  // The limits tested: at most 100 fields, names and values of at most 65,533 bytes, and a whole
  // head of at most 417,792 bytes.
  std::vector<Case> cases = {
      {"100 fields", "GET /health HTTP/1.1\r\n" + fields(99) + "host: x\r\n\r\n", 200},
      {"101 fields", "GET /health HTTP/1.1\r\n" + fields(100) + "host: x\r\n\r\n", 431},
      {"65534-byte target", "GET " + target_ok + " HTTP/1.1\r\nhost: x\r\n\r\n", 404},
      {"65535-byte target", "GET " + target_long + " HTTP/1.1\r\nhost: x\r\n\r\n", 414},
      {"HTTP/1.2", "GET /health HTTP/1.2\r\nhost: x\r\n\r\n", 400},
      {"HTTP/2.0", "GET /health HTTP/2.0\r\nhost: x\r\n\r\n", 400},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"head too large", "GET /health HTTP/1.1\r\nx-big: " + std::string(420000, 'b') + "\r\n\r\n",
       431},
      // Field sizes that the field store cannot keep are refused, never met with silence.
      {"65533-byte name", "GET /health HTTP/1.1\r\nhost: x\r\n" + field_of(65533, 1) + "\r\n", 200},
      {"65534-byte name", "GET /health HTTP/1.1\r\nhost: x\r\n" + field_of(65534, 1) + "\r\n", 431},
      {"65535-byte name", "GET /health HTTP/1.1\r\nhost: x\r\n" + field_of(65535, 1) + "\r\n", 431},
      {"65536-byte name", "GET /health HTTP/1.1\r\nhost: x\r\n" + field_of(65536, 1) + "\r\n", 431},
      {"65533-byte value", "GET /health HTTP/1.1\r\nhost: x\r\n" + field_of(3, 65533) + "\r\n",
       200},
      {"65534-byte value", "GET /health HTTP/1.1\r\nhost: x\r\n" + field_of(3, 65534) + "\r\n",
       431},
      {"300000-byte value", "GET /health HTTP/1.1\r\nhost: x\r\n" + field_of(3, 300000) + "\r\n",
       431},
      // The whole head counts, request line included.
      {"head of 417792 bytes", head_of(417792, "/health"), 200},
      {"head of 417793 bytes", head_of(417793, "/health"), 431},
      {"head of 417793 bytes, long target", head_of(417793, "/" + std::string(60000, 'h')), 431},
      {"head of 480000 bytes", head_of(480000, "/health"), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(service_->socket());
    // The answer may come (and the connection close) before all of a refused head is sent.
    std::thread sender([&] {
      try {
        client.send(c.raw);
      } catch (...) {
      }
    });
    auto r = client.read_response();
    sender.join();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // Every refusal other than 404 must also end the connection.
    if (c.status >= 400 && c.status != 404) {
      EXPECT_TRUE(client.closed_within()) << c.name;
    }
  }
}

TEST_F(HttpServer, BodyFramingThatCannotBeTrustedIsRefused) {
  // Bytes behind a body that is not chunked last must never be served as a second request.
  const std::string smuggled = "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
  // In each of these, chunked is missing, not last, given twice, or combined with content-length.
  // Each must get 400 and a close, so that the GET behind it is never answered.
  for (std::string codings :
       {"transfer-encoding: gzip\r\n", "transfer-encoding: chunked, gzip\r\n",
        "transfer-encoding: chunked\r\ntransfer-encoding: gzip\r\n",
        "transfer-encoding: gzip\r\ncontent-length: 5\r\n",
        "transfer-encoding: chunked, chunked\r\n", "transfer-encoding: gzip, chunked, chunked\r\n",
        "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n",
        "transfer-encoding: chunked, gzip, chunked\r\n"}) {
    RawClient c(service_->socket());
    c.send("POST /nothing HTTP/1.1\r\nhost: x\r\n" + codings + "\r\n" + smuggled);
    auto r = c.read_response();
    ASSERT_TRUE(r) << codings;
    EXPECT_EQ(r->status, 400) << codings;
    EXPECT_TRUE(c.closed_within()) << codings;
  }
  // A final "chunked" coding frames the body; the request behind it is served.
  RawClient c(service_->socket());
  // chunked is the last coding, so the body is framed by the chunk of size 3 ("abc") and the
  // zero-size chunk. The GET that follows is a real second request.
  c.send(
      "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
      "transfer-encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
      smuggled);
  auto first = c.read_response();
  auto second = c.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);  // the forwarder's own JSON-RPC refusal of "abc"
  EXPECT_NE(first->body.find("-32000"), std::string::npos);
  EXPECT_EQ(second->status, 200);
  EXPECT_NE(second->body.find("\"status\":\"ok\""), std::string::npos);
}

// Empty lines before a request line are passed over, as RFC 9112 (section 2.2) asks; also after
// a body, where some clients add one.
TEST_F(HttpServer, EmptyLinesBeforeARequestLineAreIgnored) {
  const std::string health = "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
  for (std::string lines : {"\r\n", "\r\n\r\n\r\n", "\n", "\r\n\n"}) {
    RawClient c(service_->socket());
    // Empty lines both after the first request and before the second: both requests must still get
    // 200.
    c.send(lines + health + lines);
    c.send(lines + health);
    for (int i = 0; i < 2; ++i) {
      auto r = c.read_response();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->status, 200) << i;
      EXPECT_NE(r->body.find("\"status\":\"ok\""), std::string::npos);
    }
  }
  // Split between reads: a CR alone waits for its LF.
  RawClient c(service_->socket());
  c.send("\r");
  // The CR arrives in its own send; the service must hold it until the LF that completes the empty
  // line.
  c.send("\n" + health);
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A line that only looks empty is no request.
  RawClient blank(service_->socket());
  // A line holding a space is not empty, so it is taken as a request line and refused with 400.
  blank.send(" \r\n" + health);
  r = blank.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(HttpServer, AbsoluteFormTargetsRouteByPath) {
  struct Case {
    std::string target;
    int status;
    std::string body_has;
  } cases[] = {
      {"http://x/health", 200, "\"status\":\"ok\""},
      {"HTTP://x:80/health?probe=1", 200, "\"status\":\"ok\""},
      {"http://x/files/audio/s1/a.wav", 200, "RIFFDATA"},
      {"http://x", 200, "<html"},
      {"http://x?q=1", 200, "<html"},
      {"http://x/nothing", 404, "Not found"},
  };
  for (const auto& k : cases) {
    auto r = get(k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_NE(r.body.find(k.body_has), std::string::npos) << k.target;
  }
}

TEST_F(HttpServer, Http2PrefaceIsClosedWithoutAnswer) {
  RawClient c(service_->socket());
  // The 24 bytes that open an HTTP/2 connection. The service must close without writing anything.
  c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24));
  EXPECT_EQ(c.read_to_end(), "");
}

TEST_F(HttpServer, IdleConnectionsStayOpen) {
  RawClient idle(service_->socket());
  RawClient partial(service_->socket());
  partial.send("GET /health HTTP/1.1\r\nhost:");
  // fill must throw for both clients: within the wait, no bytes arrive and the service does not
  // close them.
  EXPECT_THROW(idle.fill(300), std::runtime_error);  // nothing arrives, nothing closes
  EXPECT_THROW(partial.fill(300), std::runtime_error);
  // The rest of the head arrives after the pause, and the request is answered. The partly read
  // head was kept across the wait.
  partial.send(" x\r\n\r\n");
  auto r = partial.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpServer, LogsNothingForConnections) {
  std::string before = service_->stdout_text() + service_->stderr_text();
  {
    RawClient c(service_->socket());
    c.send("GARBAGE\r\n\r\n");
    c.read_to_end();
  }
  get("/health");
  // Neither a refused connection nor a served request adds anything to stdout or stderr.
  EXPECT_EQ(service_->stdout_text() + service_->stderr_text(), before);
}
