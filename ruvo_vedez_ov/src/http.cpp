/*
 * Builds and inspects HTTP responses and reads request bodies. A response keeps its headers as
 * ordered name/value pairs, and helpers make text or JSON responses from a status and text. The
 * body readers buffer a request body as a string or as parsed JSON; on failure they return a ready
 * refusal response (413, 400, 415). The head writer appends the status line and each stored
 * header, adds content-length where needed, and reports whether a date field was present so that
 * the caller can add one.
 */
#include "ruvo_vedez_ov/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "vavodez_evur/ascii.hpp"
#include "vavodez_evur/http_status.hpp"
#include "vavodez_evur/json.hpp"
#include "vavodez_evur/utf8.hpp"

namespace ruvo_vedez_ov::http {

// The descriptor held before is closed first. The source is left at -1, so its destructor closes
// nothing. The self check keeps a self-move from closing its own descriptor.
FileBody& FileBody::operator=(FileBody&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    size = o.size;
    offset = o.offset;
  }
  return *this;
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

const std::string* Response::find(std::string_view name) const noexcept {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

void Response::set(std::string name, std::string value) {
  // Every earlier header with exactly this name (case-sensitive) is removed, and the new one goes
  // to the end, so setting a header can change the header order.
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  headers.emplace_back(std::move(name), std::move(value));
}

Response text_response(unsigned status, std::string text) {
  return Response(status, "text/plain; charset=utf-8", std::move(text));
}

Response json_response(unsigned status, std::string json_text) {
  return Response(status, "application/json", std::move(json_text));
}

Response json_error(unsigned status, std::string_view text) {
  nlohmann::json j = {{"error", text}};
  return json_response(status, vavodez_evur::json::compact(j));
}

bool has_json_content_type(const Request& req) {
  // application/json, or any application/*+json, parameters allowed.
  std::string ct(req.header("content-type"));
  std::transform(ct.begin(), ct.end(), ct.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view essence(ct);
  // For example, "Application/Problem+JSON; charset=utf-8" is lowercased and cut at ';' to
  // "application/problem+json", which passes the suffix test below; only trailing spaces are
  // trimmed.
  essence = essence.substr(0, essence.find(';'));
  while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
  if (essence == "application/json") return true;
  return essence.starts_with("application/") && essence.ends_with("+json");
}

vavodez_evur::rt::Task<vavodez_evur::Expected<std::string, Response>> read_body(Request& req) {
  if (!req.body) co_return std::string();
  auto r = co_await req.body->read_all(kBodyLimit);
  if (!r)
    co_return vavodez_evur::unexpected(
        text_response(r.error() == "length limit exceeded" ? 413 : 400,
                      "Failed to buffer the request body: " + r.error()));
  co_return std::move(*r);
}

vavodez_evur::rt::Task<vavodez_evur::Expected<std::string, Response>> read_json_body(Request& req) {
  if (!has_json_content_type(req))
    co_return vavodez_evur::unexpected(
        text_response(415, "Expected request with `Content-Type: application/json`"));
  co_return co_await read_body(req);
}

namespace {

using vavodez_evur::hex_value;

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // The decoded bytes may not be valid UTF-8, so the result goes through utf8_lossy.
  return vavodez_evur::utf8_lossy(out);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // The condition uses <= so that the text after the last '&' is still read. For example, "a=1&&b"
  // yields ("a","1") and ("b",""), and the empty middle part is skipped. An empty query yields no
  // pairs.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(form_decode(pair), std::string());
    else
      out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
  }
  return out;
}

Response query_refusal(std::string_view reason) {
  return text_response(400, "Failed to deserialize query string: " + std::string(reason));
}

vavodez_evur::rt::Task<vavodez_evur::Expected<nlohmann::json, Response>> parse_json_body(
    Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return vavodez_evur::unexpected(std::move(body.error()));
  auto value = vavodez_evur::json::parse(*body);
  if (!value)
    co_return vavodez_evur::unexpected(
        text_response(400, "Failed to parse the request body as JSON: " + value.error().text()));
  co_return std::move(*value);
}

Response json_shape_refusal(std::string_view reason) {
  return text_response(
      422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

std::string_view reason_phrase(unsigned status) noexcept {
  const char* reason = vavodez_evur::http_reason_phrase(status);
  // Statuses with no known phrase still get a well-formed status line.
  return reason != nullptr ? reason : "Unknown";
}

void append_status_line(std::string& out, unsigned status) {
  out.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
  out.append(reason_phrase(status)).append("\r\n");
}

bool append_head_fields(std::string& out, const Response& res) {
  using namespace std::string_view_literals;
  append_status_line(out, res.status);
  bool has_date = false, has_length = false;
  for (const auto& [name, value] : res.headers) {
    // These checks match only lowercase names, because names are compared exactly as stored.
    if (name == "date") has_date = true;
    if (name == "content-length") has_length = true;
    out.append(name).append(": "sv).append(value).append("\r\n"sv);
  }
  // Content-length is only added when the response has none and its status can carry a body.
  if (!has_length && status_has_body(res.status))
    out.append("content-length: "sv).append(std::to_string(res.content_length())).append("\r\n"sv);
  return has_date;
}

}  // namespace ruvo_vedez_ov::http
