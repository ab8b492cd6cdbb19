#pragma once
#include <span>
#include <string_view>

#include "ruvo_vedez_ov/config.hpp"
#include "ruvo_vedez_ov/http.hpp"

namespace ruvo_vedez_ov {

struct EmbeddedAsset {
  std::string_view path;  // relative, "/" separated
  std::string_view bytes;
};

// The page's files compiled into the program, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// `<meta ...>` and `<base ...>` for a prefix; both empty for the empty prefix.
std::string html_escape(std::string_view s);
std::string render_index(std::string_view page, std::string_view base_path);

// The page's Content-Security-Policy: everything from its own origin only (the WebSocket
// included), its inline scripts by their SHA-256, nothing inline otherwise. No frame-ancestors:
// hosts on other origins embed the page.
std::string page_security_policy(std::string_view page);

// The fallback for every path no route claims, whatever the method.
http::Response serve_static_asset(const http::Request& req);

http::Response health_answer();
http::Response service_record_answer();

}  // namespace ruvo_vedez_ov
