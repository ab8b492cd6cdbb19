#include "ruvo_vedez_ov/rpc_proxy.hpp"

#include <nlohmann/json.hpp>

#include "openrpc/transport.hpp"
#include "vavodez_evur/json.hpp"
#include "vavodez_evur/utf8.hpp"

namespace ruvo_vedez_ov {

namespace rt = vavodez_evur::rt;
using nlohmann::json;
using vavodez_evur::Expected;
using vavodez_evur::unexpected;

namespace {

using vavodez_evur::json::compact;

// `text` is what compact_text wrote.
RpcCall request_parts(std::string text) {
  RpcCall parts;
  std::string_view params;
  vavodez_evur::json::visit_members(text, [&](const std::string& key, std::string_view value) {
    if (key == "method") {
      if (auto m = vavodez_evur::json::string_value(value)) parts.method = std::move(*m);
    } else if (key == "params") {
      params = value;
    } else if (key == "id") {
      parts.id = value;
    }
  });
  if (params.data() != nullptr) {
    // The params are most of a large request: cut out in place rather than copied.
    const std::size_t begin = static_cast<std::size_t>(params.data() - text.data());
    text.erase(begin + params.size());
    text.erase(0, begin);
    parts.params = std::move(text);
  }
  return parts;
}

constexpr std::string_view kResultLead = ",\"jsonrpc\":\"2.0\",\"result\":";

}  // namespace

std::string rpc_result_reply(std::string_view id, std::string_view result) {
  std::string reply = "{\"id\":";
  reply.reserve(reply.size() + id.size() + result.size() + 32);
  reply += id;
  reply += kResultLead;
  reply += result;
  reply += '}';
  return reply;
}

std::string rpc_error_reply(std::string_view error, std::string_view id) {
  std::string reply = "{\"error\":";
  reply += error;
  reply += ",\"id\":";
  reply += id;
  reply += ",\"jsonrpc\":\"2.0\"}";
  return reply;
}

// The request is never held as a dynamic value, whose small members cost tens of bytes each:
// it is rewritten as the compact text that value would write, and its params travel as that
// text, so the voice service receives the same bytes.
rt::Task<Expected<ForwardReply, ForwardError>> forward_rpc(std::filesystem::path rpc_socket,
                                                           std::string request) {
  auto written = vavodez_evur::json::compact_text(request);
  if (!written)
    co_return unexpected(ForwardError{ForwardError::Kind::json, written.error().text()});
  std::string().swap(request);
  RpcCall parts = request_parts(std::move(*written));
  co_return co_await forward_call(std::move(rpc_socket), std::move(parts));
}

rt::Task<Expected<ForwardReply, ForwardError>> forward_call(std::filesystem::path rpc_socket,
                                                            RpcCall call) {
  auto transport =
      co_await openrpc::RpcTransport::unix(vavodez_evur::utf8_lossy(rpc_socket.native()));
  if (!transport)
    co_return unexpected(ForwardError{ForwardError::Kind::connection, transport.error().display()});

  // The result is written once, into the reply that carries it.
  std::string lead = "{\"id\":";
  lead += call.id;
  lead += kResultLead;
  const std::size_t result_at = lead.size();
  openrpc::JsonText params{std::move(call.params)};
  auto result = co_await openrpc::send_rpc_request_text(*transport, std::move(call.method),
                                                        std::move(params), std::move(lead));
  ForwardReply reply;
  if (result) {
    reply.text = std::move(result->text);
    reply.result_at = result_at;
    reply.result_size = reply.text.size() - result_at;
    reply.text += '}';
    co_return reply;
  }
  const auto& e = result.error();
  json error = json::object();
  if (e.kind() == openrpc::RpcClientError::Kind::rpc_error) {
    error["code"] = e.code();
    if (e.data()) error["data"] = *e.data();
    error["message"] = e.message();
  } else {
    error["code"] = -32000;
    error["message"] = e.display();
  }
  reply.text = rpc_error_reply(compact(error), call.id);
  reply.error = std::move(result.error());
  co_return reply;
}

rt::Task<std::string> rpc_proxy_reply(std::filesystem::path rpc_socket, std::string body) {
  auto reply = co_await forward_rpc(std::move(rpc_socket), std::move(body));
  if (reply) co_return std::move(reply->text);
  json error = json::object();
  error["code"] = -32000;
  error["message"] = reply.error().display();
  co_return rpc_error_reply(compact(error), "null");
}

}  // namespace ruvo_vedez_ov
