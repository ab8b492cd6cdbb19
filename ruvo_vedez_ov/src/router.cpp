#include "ruvo_vedez_ov/router.hpp"

#include "ruvo_vedez_ov/assets.hpp"
#include "ruvo_vedez_ov/static_files.hpp"

namespace ruvo_vedez_ov {

namespace bhttp = boost::beast::http;
using vavodez_evur::rt::Task;

namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

bool is_tree(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

http::Response preflight() {
  http::Response res(200);
  res.add("access-control-allow-origin", "*");
  res.add("vary", std::string(kVary));
  res.add("access-control-allow-methods", "GET,POST,DELETE,OPTIONS");
  res.add("access-control-allow-headers", "content-type,accept,authorization");
  return res;
}

void add_cors(http::Response& res) {
  res.set("access-control-allow-origin", "*");
  res.set("access-control-expose-headers", "content-type,content-disposition");
  res.add("vary", std::string(kVary));
}

}  // namespace

std::string base_path_of(const http::Request& req) {
  auto it = req.headers.find("x-forwarded-prefix");
  if (it == req.headers.end()) return {};
  std::string_view v = it->value();
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

Router::Router(std::shared_ptr<const AppState> state, std::vector<Route> routes)
    : state_(std::move(state)), routes_(std::move(routes)) {}

Task<http::Response> Router::dispatch(http::Request& req) const {
  http::Response res;
  if (req.method == bhttp::verb::options) {
    res = preflight();  // every OPTIONS request is a preflight; no route sees it
  } else {
    req.base_path = base_path_of(req);
    res = co_await route(req);
    add_cors(res);
  }
  res.set("x-frame-options", "ALLOWALL");
  co_return res;
}

Task<http::Response> Router::route(http::Request& req) const {
  const std::string_view path = req.path();
  bool path_known = false;
  RouteMethod known_method = RouteMethod::Get;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    path_known = true;
    known_method = r.method;
    const bool get_like = req.method == bhttp::verb::get || req.method == bhttp::verb::head;
    if (r.method == RouteMethod::Get && get_like) {
      http::Response res = co_await r.handler(*state_, req);
      if (req.method == bhttp::verb::head) res.omit_body = true;
      co_return res;
    }
    if (r.method == RouteMethod::Post && req.method == bhttp::verb::post)
      co_return co_await r.handler(*state_, req);
  }
  if (path_known) {
    http::Response res(405);
    res.add("allow", known_method == RouteMethod::Get ? "GET,HEAD" : "POST");
    co_return res;
  }
  if (is_tree(path, "/files/audio"))
    co_return serve_tree(state_->data_dir / "audio",
                         path.substr(std::string_view("/files/audio").size()), req);
  if (is_tree(path, "/files/transforms"))
    co_return serve_tree(state_->data_dir / "transforms",
                         path.substr(std::string_view("/files/transforms").size()), req);
  co_return serve_static_asset(req);
}

}  // namespace ruvo_vedez_ov
