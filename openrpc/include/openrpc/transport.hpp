#pragma once
// JSON-RPC 2.0 client of the voice service: one HTTP/1.1 POST to "/rpc" per call, each on a
// fresh connection to the service's Unix socket. Every fault on the way, and every error answer,
// becomes one RpcClientError. No step is bounded in time, but an answer is bounded in size, and a
// call that is abandoned (cancelled or destroyed) closes its connection at once. A connect that
// finds the service's listen backlog full is tried again for a few seconds before it fails with
// "Resource temporarily unavailable"; nothing is sent twice, since nothing was sent.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vavodez_evur/expected.hpp"
#include "vavodez_evur/json.hpp"
#include "vavodez_evur/runtime.hpp"

namespace openrpc {

// The largest answer body a call reads; a larger one fails the call with Transport
// "Failed to read response body: the answer is larger than the limit of ...".
inline constexpr std::size_t max_response_body = 64 * 1024 * 1024;

// A JSON value kept as its compact text, keys in byte order at every depth: what the dynamic
// value writes, without the dynamic value's cost of tens of bytes for every member.
struct JsonText {
  std::string text;
};

// The request record; its JSON text has exactly these members, in this order.
struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::string method;
  nlohmann::json params;
  std::uint64_t id = 0;
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // a JSON null counts as absent
};

struct JsonRpcResponse {
  std::string jsonrpc;                // any text; not compared with "2.0"
  std::optional<JsonText> result;     // present whatever its value, null included
  std::optional<JsonRpcError> error;  // a JSON null counts as absent
  std::uint64_t id = 0;               // not compared with the request's
};

class RpcClientError {
 public:
  enum class Kind {
    connection,
    serialization,
    deserialization,
    transport,
    rpc_error,
    timeout,
    invalid_response,
  };

  static RpcClientError connection(std::string text) { return {Kind::connection, std::move(text)}; }
  static RpcClientError serialization(std::string text) {
    return {Kind::serialization, std::move(text)};
  }
  static RpcClientError deserialization(std::string text) {
    return {Kind::deserialization, std::move(text)};
  }
  static RpcClientError transport(std::string text) { return {Kind::transport, std::move(text)}; }
  static RpcClientError timeout(std::string text) { return {Kind::timeout, std::move(text)}; }
  static RpcClientError invalid_response(std::string text) {
    return {Kind::invalid_response, std::move(text)};
  }
  static RpcClientError rpc_error(std::int64_t code, std::string message,
                                  std::optional<nlohmann::json> data);

  RpcClientError() = default;

  Kind kind() const noexcept { return kind_; }
  // The variant's own text (the message for rpc_error).
  const std::string& text() const noexcept { return text_; }
  std::int64_t code() const noexcept { return code_; }                          // rpc_error only
  const std::string& message() const noexcept { return text_; }                 // rpc_error only
  const std::optional<nlohmann::json>& data() const noexcept { return data_; }  // rpc_error only

  // "Connection error: ...", ..., "RPC error {code}: {message}[ (data: {data})]".
  std::string display() const;
  // The variant's name and its contents, e.g. Connection("...") or
  // RpcError { code: -32601, message: "Method not found", data: None }.
  std::string debug() const;

 private:
  RpcClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::transport;
  std::string text_;
  std::int64_t code_ = 0;
  std::optional<nlohmann::json> data_;
};

// The client object: a socket path and an id counter; it holds no connection.
class RpcTransport {
 public:
  // Connects once to `socket_path` as a probe and closes that connection at once without
  // sending a byte. Fails with Connection "Failed to connect to {path}: {os error}".
  static vavodez_evur::rt::Task<vavodez_evur::Expected<RpcTransport, RpcClientError>> unix(
      std::string socket_path);

  RpcTransport(RpcTransport&& other) noexcept;
  RpcTransport& operator=(RpcTransport&&) = delete;

  const std::string& socket_path() const noexcept { return socket_path_; }
  const std::string& http_path() const noexcept { return http_path_; }
  // The id the next call will take.
  std::uint64_t next_id() const noexcept { return next_id_.load(); }
  // Takes an id (fetch-and-add); an id is used up even if its call fails.
  std::uint64_t take_id() const noexcept { return next_id_.fetch_add(1); }

 private:
  explicit RpcTransport(std::string socket_path);

  std::string socket_path_;
  std::string http_path_ = "/rpc";
  mutable std::atomic<std::uint64_t> next_id_{1};
};

// One call: the answer's `result` as compact text (the text its value would write), appended
// to `into`, or the error; the request carries `params` as they are. A caller that wraps the
// result in text of its own passes the text before it as `into`, so that the result is written
// once. The call drives its own connection: cancelling the call (terminal cancellation) or
// destroying it closes that connection at once. Interim (1xx) answers are skipped. Calls on one
// transport may run concurrently; the transport must outlive the call.
vavodez_evur::rt::Task<vavodez_evur::Expected<JsonText, RpcClientError>> send_rpc_request_text(
    const RpcTransport& transport, std::string method, JsonText params, std::string into = {});

// Decodes a response text (already known to be UTF-8) strictly, as the record JsonRpcResponse:
// the `result` appended to `into`, RpcError for an `error` member, Deserialization "Failed to
// parse response: ..." (messages name "struct JsonRpcResponse" and "struct JsonRpcError" and
// carry the reader's position) or InvalidResponse.
vavodez_evur::Expected<JsonText, RpcClientError> parse_rpc_response_text(std::string_view text,
                                                                         std::string into = {});

// Compact text, members in declaration order; keys inside `params` in byte order.
void serialize_rpc_request(const JsonRpcRequest& request, std::string& out);

}  // namespace openrpc
