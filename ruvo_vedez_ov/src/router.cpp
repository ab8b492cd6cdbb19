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

// The page may be framed by anyone: on every answer, a preflight's too.
void add_frame_options(http::Response& res) { res.set("x-frame-options", "ALLOWALL"); }

// The CORS and x-frame-options layers, on every answer but a preflight (which has CORS of its own).
http::Response with_layers(http::Response res) {
  add_cors(res);
  add_frame_options(res);
  return res;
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
    : state_(std::move(state)), routes_(std::move(routes)), fixed_(routes_.size()) {
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (!routes_[i].fixed) continue;
    Fixed& f = fixed_[i].emplace();
    f.answer = with_layers(routes_[i].fixed());
    f.has_date = http::append_head_fields(f.head, f.answer);
  }
}

Router::Routed Router::route(http::Request& req) const {
  Routed out;
  if (req.method == bhttp::verb::options) {
    out.answer = preflight();  // every OPTIONS request is a preflight; no route sees it
    add_frame_options(*out.answer);
    return out;
  }
  const std::string_view path = req.path();
  bool path_known = false;
  RouteMethod known_method = RouteMethod::Get;
  const bool get_like = req.method == bhttp::verb::get || req.method == bhttp::verb::head;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    if (r.path != path) continue;
    path_known = true;
    known_method = r.method;
    if ((r.method == RouteMethod::Get && get_like) ||
        (r.method == RouteMethod::Post && req.method == bhttp::verb::post)) {
      // A HEAD request has the body of a fixed answer left out where the head is written. A
      // fixed answer needs nothing of the request, its base path neither.
      if (fixed_[i]) {
        out.fixed = &*fixed_[i];
      } else {
        req.base_path = base_path_of(req);
        out.waits = &r;
      }
      return out;
    }
  }
  if (path_known) {
    http::Response res(405);
    res.add("allow", known_method == RouteMethod::Get ? "GET,HEAD" : "POST");
    out.answer = with_layers(std::move(res));
  } else if (is_tree(path, "/files/audio")) {
    out.answer = with_layers(serve_tree(state_->data_dir / "audio",
                                        path.substr(std::string_view("/files/audio").size()), req));
  } else if (is_tree(path, "/files/transforms")) {
    out.answer =
        with_layers(serve_tree(state_->data_dir / "transforms",
                               path.substr(std::string_view("/files/transforms").size()), req));
  } else {
    req.base_path = base_path_of(req);  // the page's links follow it
    out.answer = with_layers(serve_static_asset(req));
  }
  return out;
}

Task<http::Response> Router::run(const Route& route, http::Request& req) const {
  http::Response res = co_await route.handler(*state_, req);
  if (route.method == RouteMethod::Get && req.method == bhttp::verb::head) res.omit_body = true;
  co_return with_layers(std::move(res));
}

}  // namespace ruvo_vedez_ov
