#pragma once
// The JSON-RPC forwarder: relays one request text to the voice service and answers a reply text
// that carries the caller's own `id`. Every voice-service call of the process goes through it,
// each on a fresh transport (a probe connection, then one connection for the call). No step is
// bounded in time.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "openrpc/transport.hpp"
#include "vavodez_evur/expected.hpp"
#include "vavodez_evur/json.hpp"
#include "vavodez_evur/runtime.hpp"

namespace ruvo_vedez_ov {

// JSON-RPC 2.0 reply texts from the compact texts of their parts, keys in byte order as the
// dynamic value writes them: {"id","jsonrpc","result"} and {"error","id","jsonrpc"}.
std::string rpc_result_reply(std::string_view id, std::string_view result);
std::string rpc_error_reply(std::string_view error, std::string_view id);

// A failure of forward_rpc itself, for which no reply text exists.
struct ForwardError {
  enum class Kind {
    json,        // the request is not one JSON value: the reader's message
    connection,  // the voice service's socket cannot be connected: the Connection text
  };
  Kind kind = Kind::json;
  std::string text;

  const std::string& display() const noexcept { return text; }
};

// What forward_rpc hands its caller: the reply text, and what the call gave as it was held,
// so that nobody reads the reply text again.
struct ForwardReply {
  std::string text;  // the reply, compact, keys in byte order
  // The call's failure, the voice service's own error included; none on success.
  std::optional<openrpc::RpcClientError> error;
  // On success, where the result's compact text lies in `text`.
  std::size_t result_at = 0, result_size = 0;

  std::string_view result() const noexcept {
    return std::string_view(text).substr(result_at, result_size);
  }
};

// One call from the members read_rpc_call reads, each as compact text (params and id as
// json::compact_text writes them).
struct RpcCall {
  std::string method;
  std::string params = "{}";
  std::string id = "null";
};

// `method`, `params` and `id` as below, read from one JSON text; the reader's error when the
// text is not one JSON value.
vavodez_evur::Expected<RpcCall, vavodez_evur::json::Error> read_rpc_call(std::string_view request);

// Reads `method` (a string, else ""), `params` (any value, else {}) and `id` (any value, else
// null) from `request`, makes one call, and writes the reply compactly with keys in byte order:
// {"id","jsonrpc","result"} on success; {"error":{"code","data"?,"message"},"id","jsonrpc"} with
// the voice service's own error, or with code -32000 and the failure's display text for any
// other failure of the call.
vavodez_evur::rt::Task<vavodez_evur::Expected<ForwardReply, ForwardError>> forward_rpc(
    std::filesystem::path rpc_socket, std::string request);
// The same for a request already taken apart: nothing is read again.
vavodez_evur::rt::Task<vavodez_evur::Expected<ForwardReply, ForwardError>> forward_call(
    std::filesystem::path rpc_socket, RpcCall call);

// The body of the 200 answer of POST /rpc: forward_rpc's reply, or for its own failure
// {"error":{"code":-32000,"message":...},"id":null,"jsonrpc":"2.0"}.
vavodez_evur::rt::Task<std::string> rpc_proxy_reply(std::filesystem::path rpc_socket,
                                                    std::string body);

}  // namespace ruvo_vedez_ov
