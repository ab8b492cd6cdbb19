#pragma once
// The route table and the three layers around it (base path, CORS, x-frame-options).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ruvo_vedez_ov/config.hpp"
#include "ruvo_vedez_ov/http.hpp"

namespace ruvo_vedez_ov {

using Handler = vavodez_evur::rt::Task<http::Response> (*)(const AppState&, http::Request&);
// An answer that is the same for every request: made once, with the router.
using FixedAnswer = http::Response (*)();

enum class RouteMethod { Get, Post };

struct Route {
  Route(std::string p, RouteMethod m, Handler h) : path(std::move(p)), method(m), handler(h) {}
  Route(std::string p, RouteMethod m, FixedAnswer a) : path(std::move(p)), method(m), fixed(a) {}

  std::string path;  // exact match
  RouteMethod method;
  Handler handler = nullptr;  // one of the two
  FixedAnswer fixed = nullptr;
};

// Immutable once built; shared by every connection.
class Router {
 public:
  Router(std::shared_ptr<const AppState> state, std::vector<Route> routes);

  // A route's fixed answer, layers included, and the start of its head up to what each request
  // adds (http::append_head_fields).
  struct Fixed {
    http::Response answer;
    std::string head;
    bool has_date = false;
  };
  // Where a request goes: its answer, layers included, when nothing has to be waited for (a
  // preflight, a fixed answer, a file, the page, an error); else the route whose handler `run`
  // awaits.
  struct Routed {
    std::optional<http::Response> answer;  // made for this request
    const Fixed* fixed = nullptr;          // or held by the router
    const Route* waits = nullptr;
    const http::Response* ready() const noexcept {
      return fixed ? &fixed->answer : answer ? &*answer : nullptr;
    }
  };
  Routed route(http::Request& req) const;
  // Runs a route that waits, layers included; `req` went through `route` first.
  vavodez_evur::rt::Task<http::Response> run(const Route& route, http::Request& req) const;

  const AppState& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<const AppState> state_;
  std::vector<Route> routes_;
  std::vector<std::optional<Fixed>> fixed_;  // by the index of the route
};

// The service's router with every route of the process.
std::shared_ptr<const Router> build_router(std::shared_ptr<const AppState> state);

// The base path from `x-forwarded-prefix`: visible ASCII or TAB only, trailing "/" removed.
std::string base_path_of(const http::Request& req);

}  // namespace ruvo_vedez_ov
