/*
 * Serves the web page and its libraries from bytes linked into the program, and answers the health
 * and service-record requests with fixed JSON. A request path is found by binary search in the
 * path-sorted asset table. Only index.html is split at its last marker: its head is rebuilt with
 * the escaped base path, and the rest goes out as the stored bytes. The page's
 * Content-Security-Policy lists a SHA-256 hash for each inline script, computed once from the
 * stored page.
 */
#include "ruvo_vedez_ov/assets.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ruvo_vedez_ov/static_files.hpp"

// Compiled in by cmake/embed.cmake: the page's own files (its script as ES modules) and the
// libraries it loads.
#define ZUVO_ASSET(sym)             \
  extern const unsigned char sym[]; \
  extern const std::size_t sym##_size;
ZUVO_ASSET(zuvo_asset_app_css)
ZUVO_ASSET(zuvo_asset_app_js)
ZUVO_ASSET(zuvo_asset_index_html)
ZUVO_ASSET(zuvo_asset_helpers_js)
ZUVO_ASSET(zuvo_asset_lists_js)
ZUVO_ASSET(zuvo_asset_menu_js)
ZUVO_ASSET(zuvo_asset_player_js)
ZUVO_ASSET(zuvo_asset_preview_js)
ZUVO_ASSET(zuvo_asset_recording_js)
ZUVO_ASSET(zuvo_asset_rpc_js)
ZUVO_ASSET(zuvo_asset_saves_js)
ZUVO_ASSET(zuvo_asset_tools_js)
ZUVO_ASSET(zuvo_asset_topics_js)
ZUVO_ASSET(zuvo_asset_tree_js)
ZUVO_ASSET(zuvo_asset_ui_js)
ZUVO_ASSET(zuvo_asset_bootstrap_icons_css)
ZUVO_ASSET(zuvo_asset_bootstrap_js)
ZUVO_ASSET(zuvo_asset_bootstrap_css)
ZUVO_ASSET(zuvo_asset_bootstrap_icons_woff)
ZUVO_ASSET(zuvo_asset_bootstrap_icons_woff2)
ZUVO_ASSET(zuvo_asset_hljs_github_dark_css)
ZUVO_ASSET(zuvo_asset_hljs_github_css)
ZUVO_ASSET(zuvo_asset_hljs_js)
ZUVO_ASSET(zuvo_asset_marked_js)
#undef ZUVO_ASSET

namespace ruvo_vedez_ov {

using vavodez_evur::rt::Task;

namespace {

// Views the embedded bytes in place. The length comes from the matching _size symbol, so binary
// assets such as the fonts may hold zero bytes and need no terminating NUL.
std::string_view bytes_of(const unsigned char* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again; the markers passed here are non-empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

constexpr std::string_view kMetaMarker = "<!-- BASE_PATH_META -->";
constexpr std::string_view kHrefMarker = "<!-- BASE_HREF -->";

// Where the page's part that holds every marker ends.
std::size_t index_split(std::string_view page) {
  // Stays 0 when neither marker is present: the rebuilt head is then empty and the whole page goes
  // out as stored.
  std::size_t end = 0;
  // rfind takes the last copy of each marker, so every copy falls inside the rebuilt head; markers
  // ending at bytes 120 and 180 give a split of 180.
  for (std::string_view marker : {kMetaMarker, kHrefMarker}) {
    const std::size_t at = page.rfind(marker);
    if (at != std::string_view::npos) end = std::max(end, at + marker.size());
  }
  return end;
}

// The shared table lacks the web fonts that the icon style sheet loads.
std::string_view asset_mime_type(std::string_view file_name) {
  if (file_name.ends_with(".woff2")) return "font/woff2";
  if (file_name.ends_with(".woff")) return "font/woff";
  return mime_type_for(file_name);
}

// CSP's hash source for one inline script: the digest of its text exactly as it stands between
// the tags.
std::string script_hash_source(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // SHA-256 gives 32 bytes, and their base64 form takes 4*((32+2)/3) = 44 characters plus the NUL
  // that EVP_EncodeBlock writes, hence 45 bytes here and n = 44.
  unsigned char out[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n)) +
         "'";
}

}  // namespace

std::string page_security_policy(std::string_view page) {
  // The page is ours: script tags are lower case, and one with a src attribute has no text.
  std::string scripts = "'self'";
  // Each pass resumes at the previous script's closing tag. A tag without '>' or without a closing
  // tag ends the scan, and scripts after it get no hash.
  for (std::size_t at = page.find("<script"); at != std::string_view::npos;
       at = page.find("<script", at)) {
    const std::size_t tag_end = page.find('>', at);
    if (tag_end == std::string_view::npos) break;
    const std::size_t close = page.find("</script>", tag_end);
    if (close == std::string_view::npos) break;
    // The tag runs up to but not including '>'. Only tags without " src=" count as inline, and the
    // hashed text is exactly the bytes between '>' and "</script>", whitespace included, so any
    // edit to an inline script changes its hash.
    const std::string_view tag = page.substr(at, tag_end - at);
    if (tag.find(" src=") == std::string_view::npos)
      scripts += " " + script_hash_source(page.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  // data: images are Bootstrap's own (check marks, close buttons) and the page icon.
  return "default-src 'self'; script-src " + scripts +
         "; img-src 'self' data:; object-src 'none'; base-uri 'self'; form-action 'self'";
}

std::span<const EmbeddedAsset> embedded_assets() {
#define ROW(path, sym) \
  { path, bytes_of(sym, sym##_size) }
  // serve_static_asset searches this table with lower_bound, so the rows must stay sorted by the
  // byte order of their paths. For example, "vendor/bootstrap-icons…" comes before
  // "vendor/bootstrap.bundle…" because '-' sorts before '.'.
  static const EmbeddedAsset table[] = {
      ROW("app.css", zuvo_asset_app_css),
      ROW("app.js", zuvo_asset_app_js),
      ROW("helpers.js", zuvo_asset_helpers_js),
      ROW("index.html", zuvo_asset_index_html),
      ROW("lists.js", zuvo_asset_lists_js),
      ROW("menu.js", zuvo_asset_menu_js),
      ROW("player.js", zuvo_asset_player_js),
      ROW("preview.js", zuvo_asset_preview_js),
      ROW("recording.js", zuvo_asset_recording_js),
      ROW("rpc.js", zuvo_asset_rpc_js),
      ROW("saves.js", zuvo_asset_saves_js),
      ROW("tools.js", zuvo_asset_tools_js),
      ROW("topics.js", zuvo_asset_topics_js),
      ROW("tree.js", zuvo_asset_tree_js),
      ROW("ui.js", zuvo_asset_ui_js),
      ROW("vendor/bootstrap-icons.min.css", zuvo_asset_bootstrap_icons_css),
      ROW("vendor/bootstrap.bundle.min.js", zuvo_asset_bootstrap_js),
      ROW("vendor/bootstrap.min.css", zuvo_asset_bootstrap_css),
      ROW("vendor/fonts/bootstrap-icons.woff", zuvo_asset_bootstrap_icons_woff),
      ROW("vendor/fonts/bootstrap-icons.woff2", zuvo_asset_bootstrap_icons_woff2),
      ROW("vendor/github-dark.min.css", zuvo_asset_hljs_github_dark_css),
      ROW("vendor/github.min.css", zuvo_asset_hljs_github_css),
      ROW("vendor/highlight.min.js", zuvo_asset_hljs_js),
      ROW("vendor/marked.min.js", zuvo_asset_marked_js),
  };
#undef ROW
  return table;
}

// Escapes the five characters that could close a quoted attribute or open markup, so a base path
// cannot break out of the attribute it is placed in.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string render_index(std::string_view page, std::string_view base_path) {
  std::string meta, base;
  // With no base path, both markers are replaced by nothing. With "/ui", the head gets
  // content="/ui" and href="/ui/"; the trailing slash makes relative asset URLs resolve under that
  // path.
  if (!base_path.empty()) {
    std::string escaped = html_escape(base_path);
    meta = "<meta name=\"base-path\" content=\"" + escaped + "\">";
    base = "<base href=\"" + escaped + "/\">";
  }
  std::string out(page);
  replace_all(out, kMetaMarker, meta);
  replace_all(out, kHrefMarker, base);
  return out;
}

http::Response serve_static_asset(const http::Request& req) {
  std::string path(req.path());
  // Drops every leading slash: "/" and "//" become empty and so serve index.html, and "/vendor/x"
  // becomes "vendor/x".
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size()
                                                                 : path.find_first_not_of('/'));
  if (path.empty()) path = "index.html";
  // Backslashes become slashes before the lookup, so vendor\marked.min.js names the same asset as
  // vendor/marked.min.js.
  std::replace(path.begin(), path.end(), '\\', '/');
  auto table = embedded_assets();
  // lower_bound returns the first path not less than the request, so an exact match is still
  // checked before the asset is served.
  auto it =
      std::lower_bound(table.begin(), table.end(), path,
                       [](const EmbeddedAsset& a, const std::string& p) { return a.path < p; });
  if (it == table.end() || it->path != path) return http::Response(404, "", "Not found");

  // The MIME type follows the last path segment; for example, "bootstrap-icons.woff2" gives
  // font/woff2.
  const std::size_t slash = path.rfind('/');
  std::string_view file_name =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  http::Response res(200, std::string(asset_mime_type(file_name)), "");
  if (path == "index.html") {
    // Only the head that holds the markers is rebuilt; the rest goes out as stored.
    const std::size_t split = index_split(it->bytes);
    res.body = render_index(it->bytes.substr(0, split), req.base_path);
    res.static_body = it->bytes.substr(split);
    // Built once, on the first request for the page. The stored page never changes, and rendering
    // only replaces the marker comments, so the inline scripts the policy hashes are the same in
    // every answer.
    static const std::string policy = page_security_policy(it->bytes);
    res.add("content-security-policy", policy);
  } else {
    res.static_body = it->bytes;
  }
  // Every asset, the rendered page included, may be cached for an hour.
  res.add("cache-control", "public, max-age=3600");
  return res;
}

http::Response health_answer() {
  // nlohmann::json keeps object keys sorted, so the dumped text always has the same key order.
  return http::json_response(
      200,
      nlohmann::json{{"service", "ruvo_vedez_ov"}, {"status", "ok"}, {"version", "0.5.0"}}.dump());
}

http::Response service_record_answer() {
  std::string body = nlohmann::json{
      {"description", "Zuvo Voice UI \u2014 admin dashboard and WebSocket audio streaming"},
      {"name", "ruvo_vedez_ov"},
      {"protocol", "ui"},
      {"socket", "ui"},
      {"title", "Zuvo Voice Admin UI"},
      {"version", "0.5.0"}}.dump();
  return http::json_response(200, std::move(body));
}

}  // namespace ruvo_vedez_ov
