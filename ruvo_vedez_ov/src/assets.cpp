#include "ruvo_vedez_ov/assets.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ruvo_vedez_ov/static_files.hpp"

extern const unsigned char zuvo_asset_app_js[];
extern const std::size_t zuvo_asset_app_js_size;
extern const unsigned char zuvo_asset_index_html[];
extern const std::size_t zuvo_asset_index_html_size;

namespace ruvo_vedez_ov {

using vavodez_evur::rt::Task;

namespace {

std::string_view bytes_of(const unsigned char* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() {
  static const EmbeddedAsset table[] = {
      {"app.js", bytes_of(zuvo_asset_app_js, zuvo_asset_app_js_size)},
      {"index.html", bytes_of(zuvo_asset_index_html, zuvo_asset_index_html_size)},
  };
  return table;
}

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
  if (!base_path.empty()) {
    std::string escaped = html_escape(base_path);
    meta = "<meta name=\"base-path\" content=\"" + escaped + "\">";
    base = "<base href=\"" + escaped + "/\">";
  }
  std::string out(page);
  replace_all(out, "<!-- BASE_PATH_META -->", meta);
  replace_all(out, "<!-- BASE_HREF -->", base);
  return out;
}

http::Response serve_static_asset(const http::Request& req) {
  std::string path(req.path());
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size()
                                                                 : path.find_first_not_of('/'));
  if (path.empty()) path = "index.html";
  std::replace(path.begin(), path.end(), '\\', '/');
  auto table = embedded_assets();
  auto it =
      std::lower_bound(table.begin(), table.end(), path,
                       [](const EmbeddedAsset& a, const std::string& p) { return a.path < p; });
  if (it == table.end() || it->path != path) return http::Response(404, "", "Not found");

  const std::size_t slash = path.rfind('/');
  std::string_view file_name =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  http::Response res(
      200, std::string(mime_type_for(file_name)),
      path == "index.html" ? render_index(it->bytes, req.base_path) : std::string(it->bytes));
  res.add("cache-control", "public, max-age=3600");
  return res;
}

Task<http::Response> health_handler(const AppState&, http::Request&) {
  static const std::string body =
      nlohmann::json{{"service", "ruvo_vedez_ov"}, {"status", "ok"}, {"version", "0.5.0"}}.dump();
  co_return http::json_response(200, body);
}

Task<http::Response> service_record_handler(const AppState&, http::Request&) {
  static const std::string body = nlohmann::json{
      {"description", "Zuvo Voice UI \u2014 admin dashboard and WebSocket audio streaming"},
      {"name", "ruvo_vedez_ov"},
      {"protocol", "ui"},
      {"socket", "ui"},
      {"title", "Zuvo Voice Admin UI"},
      {"version", "0.5.0"}}.dump();
  co_return http::json_response(200, body);
}

}  // namespace ruvo_vedez_ov
