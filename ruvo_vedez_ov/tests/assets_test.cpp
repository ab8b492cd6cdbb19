// The page's compiled-in files: lookup, types, base-path injection, and the bytes on the wire.
#include "ruvo_vedez_ov/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "zuvo_test/service_process.hpp"

using namespace zuvo_test;
using ruvo_vedez_ov::embedded_assets;
using ruvo_vedez_ov::render_index;
using ruvo_vedez_ov::serve_static_asset;

namespace {

ruvo_vedez_ov::http::Request get(std::string target, std::string base_path = "") {
  ruvo_vedez_ov::http::Request r;
  r.method = boost::beast::http::verb::get;
  r.target = std::move(target);
  r.base_path = std::move(base_path);
  return r;
}

std::string_view asset(std::string_view path) {
  for (const auto& a : embedded_assets())
    if (a.path == path) return a.bytes;
  return {};
}

std::string wire_body(const ruvo_vedez_ov::http::Response& r) {
  return r.body + std::string(r.static_body);
}

}  // namespace

TEST(EmbeddedAssets, TableIsSortedAndEveryFileHasItsType) {
  auto table = embedded_assets();
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  struct Case {
    std::string path, type, starts_with;
  };
  const Case cases[] = {
      {"app.css", "text/css", "/*"},
      {"app.js", "text/javascript", "// The admin page's entry"},
      {"helpers.js", "text/javascript", "// The page's pure helpers"},
      {"index.html", "text/html", "<!DOCTYPE html>"},
      {"menu.js", "text/javascript", "// The context menu"},
      {"player.js", "text/javascript", "// The audio player"},
      {"preview.js", "text/javascript", "// The Markdown preview"},
      {"recording.js", "text/javascript", "// The recording session"},
      {"rpc.js", "text/javascript", "// The only way the page reaches the voice service"},
      {"topics.js", "text/javascript", "// The topic controller"},
      {"tree.js", "text/javascript", "// The topic tree"},
      {"ui.js", "text/javascript", "// Small DOM helpers"},
      {"vendor/bootstrap-icons.min.css", "text/css", "/*!\n * Bootstrap Icons v1.11.3"},
      {"vendor/bootstrap.bundle.min.js", "text/javascript", "/*!\n  * Bootstrap v5.3.2"},
      {"vendor/bootstrap.min.css", "text/css", "@charset \"UTF-8\";/*!\n * Bootstrap  v5.3.2"},
      {"vendor/fonts/bootstrap-icons.woff", "font/woff", "wOFF"},
      {"vendor/fonts/bootstrap-icons.woff2", "font/woff2", "wOF2"},
      {"vendor/github-dark.min.css", "text/css", "pre code.hljs"},
      {"vendor/github.min.css", "text/css", "pre code.hljs"},
      {"vendor/highlight.min.js", "text/javascript", "/*!\n  Highlight.js v11.9.0"},
      {"vendor/marked.min.js", "text/javascript", "/**\n * marked v12.0.0"},
  };
  ASSERT_EQ(table.size(), std::size(cases));
  for (const auto& c : cases) {
    auto r = serve_static_asset(get("/" + c.path + "?v=1", "/voice"));
    EXPECT_EQ(r.status, 200) << c.path;
    ASSERT_NE(r.find("content-type"), nullptr) << c.path;
    EXPECT_EQ(*r.find("content-type"), c.type) << c.path;
    EXPECT_TRUE(wire_body(r).starts_with(c.starts_with))
        << c.path << ": " << wire_body(r).substr(0, 40);
    EXPECT_EQ(r.content_length(), wire_body(r).size()) << c.path;
    if (c.path != "index.html") {
      // Stored bytes go out as they are, by reference.
      EXPECT_TRUE(r.body.empty()) << c.path;
      EXPECT_EQ(r.static_body.data(), asset(c.path).data()) << c.path;
    }
  }
  // The icon style sheet's font addresses are relative and name the served files.
  std::string_view icons = asset("vendor/bootstrap-icons.min.css");
  EXPECT_NE(icons.find("url(\"fonts/bootstrap-icons.woff2?"), std::string_view::npos);
}

TEST(EmbeddedAssets, PageHeadIsBuiltPerPrefixAndTheRestIsReferenced) {
  const std::string_view page = asset("index.html");
  ASSERT_NE(page.find("<!-- BASE_PATH_META -->"), std::string_view::npos);
  const char* prefixes[] = {"", "/voice", "/a\"b<c>&'"};
  for (std::string prefix : prefixes) {
    auto r = serve_static_asset(get("/", prefix));
    EXPECT_EQ(wire_body(r), render_index(page, prefix)) << prefix;
    EXPECT_LT(r.body.size(), 400u) << "only the head that holds the markers is built";
    EXPECT_EQ(r.static_body.data() + r.static_body.size(), page.data() + page.size());
  }
  auto voice = wire_body(serve_static_asset(get("/index.html", "/voice")));
  EXPECT_NE(voice.find("<meta name=\"base-path\" content=\"/voice\">"), std::string::npos);
  EXPECT_NE(voice.find("<base href=\"/voice/\">"), std::string::npos);
  EXPECT_EQ(voice.find("<!-- BASE_"), std::string::npos);
}

TEST(EmbeddedAssets, ServedWholeOverTheSocketAndHeadKeepsTheLength) {
  ServiceProcess svc;
  for (std::string path :
       {"app.js", "vendor/bootstrap.min.css", "vendor/fonts/bootstrap-icons.woff2"}) {
    auto r = request(svc.socket(), "GET /" + path + " HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, asset(path)) << path;
    EXPECT_EQ(r->header("content-length"), std::to_string(asset(path).size())) << path;
    auto head = request(svc.socket(), "HEAD /" + path + " HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(head) << path;
    EXPECT_EQ(head->body, "") << path;
    EXPECT_EQ(head->header("content-length"), std::to_string(asset(path).size())) << path;
  }
  // Two answers on one connection: the referenced bytes end where the next answer begins.
  RawClient c(svc.socket());
  c.send(
      "GET /?x HTTP/1.1\r\nhost: x\r\nx-forwarded-prefix: /voice/\r\n\r\nGET /app.css "
      "HTTP/1.1\r\nhost: x\r\n\r\n");
  auto page = c.read_response();
  auto css = c.read_response();
  ASSERT_TRUE(page && css);
  EXPECT_EQ(page->body, render_index(asset("index.html"), "/voice"));
  EXPECT_EQ(css->body, asset("app.css"));
}
