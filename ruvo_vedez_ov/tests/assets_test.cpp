// The page's compiled-in files: lookup, types, base-path injection, and the bytes on the wire.
#include "ruvo_vedez_ov/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "zuvo_test/service_process.hpp"

using namespace zuvo_test;
using ruvo_vedez_ov::embedded_assets;
using ruvo_vedez_ov::render_index;
using ruvo_vedez_ov::serve_static_asset;

namespace {

// Builds a bare GET whose base_path is the prefix the page must carry; an empty one serves at the
// root.
ruvo_vedez_ov::http::Request get(std::string target, std::string base_path = "") {
  ruvo_vedez_ov::http::Request r;
  r.method = boost::beast::http::verb::get;
  r.target = std::move(target);
  r.base_path = std::move(base_path);
  return r;
}

// Exact-path lookup; an unknown path yields an empty view, so the pointer checks below would fail
// rather than pass.
std::string_view asset(std::string_view path) {
  for (const auto& a : embedded_assets())
    if (a.path == path) return a.bytes;
  return {};
}

// A response's bytes are the built part followed by the referenced stored part; index.html uses
// both, the other files only the second.
std::string wire_body(const ruvo_vedez_ov::http::Response& r) {
  return r.body + std::string(r.static_body);
}

// The texts of the page's inline scripts, as the browser hashes them.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  constexpr std::string_view open = "<script>", close = "</script>";
  // Only bare <script> tags count, so a tag with attributes is skipped; an unclosed tag ends the
  // search.
  for (std::size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
    at += open.size();
    const std::size_t end = html.find(close, at);
    if (end == std::string_view::npos) break;
    out.emplace_back(html.substr(at, end - at));
  }
  return out;
}

// Gives a CSP hash source: SHA-256 of the exact script text, Base64-encoded, wrapped as
// 'sha256-…'. EVP_EncodeBlock writes 44 characters plus a terminator for 32 bytes, which the
// 64-byte buffer holds.
std::string sha256_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Counts non-overlapping matches, resuming after each one.
std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

}  // namespace

// Every file must be found despite the ?v=1 query and the /voice prefix, with status 200, its
// type, a known start, and a content-length equal to the bytes on the wire.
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
      {"lists.js", "text/javascript", "// The cached lists"},
      {"menu.js", "text/javascript", "// The context menu"},
      {"player.js", "text/javascript", "// The audio player"},
      {"preview.js", "text/javascript", "// The Markdown preview"},
      {"recording.js", "text/javascript", "// The recording session"},
      {"rpc.js", "text/javascript", "// The only way the page reaches the voice service"},
      {"saves.js", "text/javascript", "// The save queue"},
      {"tools.js", "text/javascript", "// The header's tools"},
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
  // With every case served, an equal size means the table holds no file beyond these.
  ASSERT_EQ(table.size(), std::size(cases));
  for (const auto& c : cases) {
    auto r = serve_static_asset(get("/" + c.path + "?v=1", "/voice"));
    EXPECT_EQ(r.status, 200) << c.path;
    ASSERT_NE(r.find("content-type"), nullptr) << c.path;
    EXPECT_EQ(*r.find("content-type"), c.type) << c.path;
    EXPECT_TRUE(wire_body(r).starts_with(c.starts_with))
        << c.path << ": " << wire_body(r).substr(0, 40);
    EXPECT_EQ(r.content_length(), wire_body(r).size()) << c.path;
    // index.html is left out because its head is built per prefix, which the next test checks.
    if (c.path != "index.html") {
      // Stored bytes go out as they are, by reference.
      EXPECT_TRUE(r.body.empty()) << c.path;
      // Pointer equality shows the response points at the compiled-in bytes rather than a copy.
      EXPECT_EQ(r.static_body.data(), asset(c.path).data()) << c.path;
    }
  }
  // The icon style sheet's font addresses are relative and name the served files.
  std::string_view icons = asset("vendor/bootstrap-icons.min.css");
  EXPECT_NE(icons.find("url(\"fonts/bootstrap-icons.woff2?"), std::string_view::npos);
}

// Each prefix, one of them full of HTML-special characters, must give exactly render_index's
// output. The built part stays under 400 bytes, and the referenced part ends where the stored page
// ends, so only the head is built.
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
  // /index.html must be served like /, with both markers replaced by the meta and base tags and no
  // marker left.
  auto voice = wire_body(serve_static_asset(get("/index.html", "/voice")));
  EXPECT_NE(voice.find("<meta name=\"base-path\" content=\"/voice\">"), std::string::npos);
  EXPECT_NE(voice.find("<base href=\"/voice/\">"), std::string::npos);
  EXPECT_EQ(voice.find("<!-- BASE_"), std::string::npos);
}

// Over the real socket, GET must carry the stored bytes whole and HEAD the same content-length
// with no body, for a script, a large stylesheet and a binary font.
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
  // Both requests go in one write. A first body that ran long or short would corrupt the second
  // answer. The prefix's trailing slash must still render as /voice.
  c.send(
      "GET /?x HTTP/1.1\r\nhost: x\r\nx-forwarded-prefix: /voice/\r\n\r\nGET /app.css "
      "HTTP/1.1\r\nhost: x\r\n\r\n");
  auto page = c.read_response();
  auto css = c.read_response();
  ASSERT_TRUE(page && css);
  EXPECT_EQ(page->body, render_index(asset("index.html"), "/voice"));
  EXPECT_EQ(css->body, asset("app.css"));
}

// For each prefix, including one that holds </script>, and for both page targets, the policy must
// hash each inline script of the body as served and nothing more.
TEST(EmbeddedAssets, PagePolicyHoldsItsOwnOriginAndItsInlineScriptsWhateverThePrefix) {
  ServiceProcess svc;
  const char* prefixes[] = {"", "x-forwarded-prefix: /voice/\r\n",
                            "x-forwarded-prefix: /a\"b<c>&'</script>\r\n"};
  for (std::string prefix : prefixes) {
    for (std::string target : {"/", "/index.html"}) {
      auto r =
          request(svc.socket(), "GET " + target + " HTTP/1.1\r\nhost: x\r\n" + prefix + "\r\n");
      ASSERT_TRUE(r) << prefix;
      ASSERT_EQ(r->count("content-security-policy"), 1) << prefix;
      const std::string policy = *r->header("content-security-policy");
      EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << policy;
      // Every inline script of the page as served runs, and nothing else inline does.
      const auto scripts = inline_scripts(r->body);
      // At least two, so the hash checks cannot pass on a page with no inline script.
      ASSERT_GE(scripts.size(), 2u);
      for (const auto& s : scripts)
        EXPECT_NE(policy.find(sha256_source(s)), std::string::npos) << prefix << s.substr(0, 60);
      // Together with the loop above, an equal count means the policy permits exactly the scripts
      // found.
      EXPECT_EQ(occurrences(policy, "'sha256-"), scripts.size()) << policy;
      EXPECT_EQ(policy.find("unsafe-"), std::string::npos) << policy;
      EXPECT_NE(policy.find("object-src 'none'"), std::string::npos) << policy;
      EXPECT_NE(policy.find("base-uri 'self'"), std::string::npos) << policy;
      // Hosts on other origins frame the page.
      EXPECT_EQ(policy.find("frame-ancestors"), std::string::npos) << policy;
      EXPECT_EQ(r->header("x-frame-options"), "ALLOWALL");
    }
  }
  // Only the page is a document; its scripts and styles carry no policy of their own.
  auto script = request(svc.socket(), "GET /app.js HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_TRUE(script);
  // Only the page carries the policy; the script's response must have none.
  EXPECT_EQ(script->count("content-security-policy"), 0);
}
