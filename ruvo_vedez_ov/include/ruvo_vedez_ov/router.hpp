#pragma once
// The route table and the three layers around it (base path, CORS, x-frame-options).
#include <memory>
#include <string>
#include <vector>

#include "ruvo_vedez_ov/config.hpp"
#include "ruvo_vedez_ov/http.hpp"

namespace ruvo_vedez_ov {

using Handler = vavodez_evur::rt::Task<http::Response> (*)(const AppState&, http::Request&);

enum class RouteMethod { Get, Post };

struct Route {
  std::string path;  // exact match
  RouteMethod method;
  Handler handler;
};

// Immutable once built; shared by every connection.
class Router {
 public:
  Router(std::shared_ptr<const AppState> state, std::vector<Route> routes);

  // Runs the layers and the matching route; never throws for a well-formed request.
  vavodez_evur::rt::Task<http::Response> dispatch(http::Request& req) const;

  const AppState& state() const noexcept { return *state_; }

 private:
  vavodez_evur::rt::Task<http::Response> route(http::Request& req) const;

  std::shared_ptr<const AppState> state_;
  std::vector<Route> routes_;
};

// The service's router with every route of the process.
std::shared_ptr<const Router> build_router(std::shared_ptr<const AppState> state);

// The base path from `x-forwarded-prefix`: visible ASCII or TAB only, trailing "/" removed.
std::string base_path_of(const http::Request& req);

}  // namespace ruvo_vedez_ov
