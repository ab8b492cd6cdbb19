#pragma once
// The service's request and response types, shared by the connection engine, the router and
// every handler. Handlers never see Beast or socket types.
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vavodez_evur/expected.hpp"
#include "vavodez_evur/runtime.hpp"

namespace ruvo_vedez_ov::http {

namespace beast = boost::beast;
using UnixSocket = boost::asio::local::stream_protocol::socket;

// Every request body is limited to this many bytes.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct Response;

// What the connection offers a handler for reading the request body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body; more than `limit` bytes is an error. Sends "100 Continue" first when
  // the client asked for it.
  virtual vavodez_evur::rt::Task<vavodez_evur::Expected<std::string, std::string>> read_all(
      std::size_t limit) = 0;
};

// A connection taken over after "101 Switching Protocols": the socket and the bytes the client
// sent behind the request head.
struct Upgraded {
  UnixSocket socket;
  std::string leftover;
};

struct Request {
  beast::http::verb method = beast::http::verb::unknown;
  std::string method_text;
  std::string target;  // as sent: path and query, not decoded
  unsigned version = 11;
  beast::http::fields headers;
  std::string base_path;             // set by the base-path layer
  std::shared_ptr<BodySource> body;  // null when there is nothing to read
  bool upgrade_possible = false;     // the connection can hand its socket over

  std::string_view path() const noexcept {
    std::string_view t(target);
    return t.substr(0, t.find('?'));
  }
  std::string_view query() const noexcept {
    std::string_view t(target);
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  }
  std::string_view header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view() : std::string_view(it->value());
  }
};

// A file streamed as the body: `size` bytes from `offset` on.
struct FileBody {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  FileBody() = default;
  FileBody(int f, std::uint64_t s, std::uint64_t off = 0) : fd(f), size(s), offset(off) {}
  FileBody(FileBody&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size), offset(o.offset) {}
  FileBody& operator=(FileBody&& o) noexcept;
  ~FileBody();
};

struct Response {
  unsigned status = 200;
  // Names in lower case; a name may repeat.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes that live as long as the program (compiled-in assets), sent after `body` uncopied.
  std::string_view static_body;
  std::shared_ptr<FileBody> file;            // when set, the body is this file
  bool omit_body = false;                    // HEAD: the length is kept, the body is not sent
  std::function<void(Upgraded)> on_upgrade;  // for 101: takes the connection over
  std::shared_ptr<void> hold;                // kept until the response is written or dropped

  Response() = default;
  explicit Response(unsigned s) : status(s) {}
  Response(unsigned s, std::string content_type, std::string b) : status(s), body(std::move(b)) {
    if (!content_type.empty()) headers.emplace_back("content-type", std::move(content_type));
  }

  std::uint64_t content_length() const noexcept {
    return file ? file->size : body.size() + static_body.size();
  }
  const std::string* find(std::string_view name) const noexcept;
  void set(std::string name, std::string value);  // replaces every entry of that name
  void add(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

// Plain-text and JSON answers used across handlers.
Response text_response(unsigned status, std::string text);
Response json_response(unsigned status, std::string json_text);
// {"error": text}
Response json_error(unsigned status, std::string_view text);

// Framework refusals, written once for every handler.
vavodez_evur::rt::Task<vavodez_evur::Expected<std::string, Response>> read_body(Request& req);
// The body of a JSON request: 415 without a JSON content type, then as read_body.
vavodez_evur::rt::Task<vavodez_evur::Expected<std::string, Response>> read_json_body(Request& req);
bool has_json_content_type(const Request& req);
// read_json_body, then the strict JSON reader: 400 "Failed to parse the request body as JSON: ..."
// for text that is not one JSON value.
vavodez_evur::rt::Task<vavodez_evur::Expected<nlohmann::json, Response>> parse_json_body(
    Request& req);
// 422 "Failed to deserialize the JSON body into the target type: ..." for JSON of the wrong shape.
Response json_shape_refusal(std::string_view reason);

std::string_view reason_phrase(unsigned status) noexcept;

// Whether an answer of this status carries a body (and a content-length): not 101, 204 or 304.
constexpr bool status_has_body(unsigned status) noexcept {
  return status != 101 && status != 204 && status != 304;
}
// "HTTP/1.1 <status> <reason>\r\n"
void append_status_line(std::string& out, unsigned status);
// The status line and fields of `res`'s head, and its content-length where one applies: all of
// the head that is the same for every request. True when the fields hold a date.
bool append_head_fields(std::string& out, const Response& res);

// A query string read as URL-encoded form data: pairs split at "&" (empty ones skipped), each
// at its first "=", "+" as a blank, "%XX" as a byte, invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);
// 400 "Failed to deserialize query string: ..." for a query-string refusal.
Response query_refusal(std::string_view reason);

}  // namespace ruvo_vedez_ov::http
