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

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json error_reply(json error, json id) {
  json reply = json::object();
  reply["error"] = std::move(error);
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

}  // namespace

rt::Task<Expected<std::string, ForwardError>> forward_rpc(std::filesystem::path rpc_socket,
                                                          std::string request) {
  auto parsed = vavodez_evur::json::parse(request);
  if (!parsed) co_return unexpected(ForwardError{ForwardError::Kind::json, parsed.error().text()});

  std::string method;
  json params = json::object();
  json id = nullptr;
  if (parsed->is_object()) {
    if (auto it = parsed->find("method"); it != parsed->end() && it->is_string())
      method = it->get<std::string>();
    if (auto it = parsed->find("params"); it != parsed->end()) params = std::move(*it);
    if (auto it = parsed->find("id"); it != parsed->end()) id = std::move(*it);
  }

  auto transport =
      co_await openrpc::RpcTransport::unix(vavodez_evur::utf8_lossy(rpc_socket.native()));
  if (!transport)
    co_return unexpected(ForwardError{ForwardError::Kind::connection, transport.error().display()});

  auto result =
      co_await openrpc::send_rpc_request(*transport, std::move(method), std::move(params));
  if (result) {
    json reply = json::object();
    reply["id"] = std::move(id);
    reply["jsonrpc"] = "2.0";
    reply["result"] = std::move(*result);
    co_return compact(reply);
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
  co_return compact(error_reply(std::move(error), std::move(id)));
}

rt::Task<std::string> rpc_proxy_reply(std::filesystem::path rpc_socket, std::string body) {
  auto reply = co_await forward_rpc(std::move(rpc_socket), std::move(body));
  if (reply) co_return std::move(*reply);
  json error = json::object();
  error["code"] = -32000;
  error["message"] = reply.error().display();
  co_return compact(error_reply(std::move(error), nullptr));
}

}  // namespace ruvo_vedez_ov
