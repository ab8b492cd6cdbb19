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

// Keeps a small member's text from holding the room reserved for the rest of a large request.
void fit(std::string& text) {
  if (text.capacity() - text.size() > 4096) text.shrink_to_fit();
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

// One pass of the strict reader over the whole text, which the members it keeps are written
// from as they are read: nothing is read twice and no dynamic value is built. A repeated member
// counts as its last occurrence, as in the dynamic value.
Expected<RpcCall, vavodez_evur::json::Error> read_rpc_call(std::string_view request) {
  using vavodez_evur::json::Reader;
  Reader r(request);
  RpcCall call;
  auto checked = [&](Reader::Status s) -> Expected<RpcCall, vavodez_evur::json::Error> {
    if (!s) return unexpected(std::move(s.error()));
    if (auto f = r.finish(); !f) return unexpected(std::move(f.error()));
    return std::move(call);
  };
  if (r.peek() != '{') return checked(r.skip_value());  // no members to take
  if (auto s = r.begin_object(); !s) return unexpected(std::move(s.error()));
  Reader::Cursor cursor;
  for (;;) {
    auto key = r.next_key(cursor);
    if (!key) return unexpected(std::move(key.error()));
    if (!*key) break;
    if (auto s = r.colon(); !s) return unexpected(std::move(s.error()));
    Reader::Status read;
    const std::string& name = **key;
    if (name == "method") {
      call.method.clear();
      if (r.peek() == '"') {
        auto m = r.string_value();
        if (!m) return unexpected(std::move(m.error()));
        call.method = std::move(*m);
      } else {
        read = r.skip_value();  // not a string: no method
      }
    } else if (name == "params") {
      call.params.clear();
      read = r.compact_value(call.params);
      fit(call.params);
    } else if (name == "id") {
      call.id.clear();
      read = r.compact_value(call.id);
      fit(call.id);
    } else {
      read = r.skip_value();
    }
    if (!read) return unexpected(std::move(read.error()));
  }
  return checked(r.end_object());
}

// The request is never held as a dynamic value, whose small members cost tens of bytes each:
// its params travel as the compact text that value would write, so the voice service receives
// the same bytes.
rt::Task<Expected<ForwardReply, ForwardError>> forward_rpc(std::filesystem::path rpc_socket,
                                                           std::string request) {
  auto call = read_rpc_call(request);
  if (!call) co_return unexpected(ForwardError{ForwardError::Kind::json, call.error().text()});
  std::string().swap(request);
  co_return co_await forward_call(std::move(rpc_socket), std::move(*call));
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
