/*
 * Runs an in-process JSON-RPC voice service over a Unix-domain socket for tests, keeping topics
 * and folders in memory and able to answer in scripted, often malformed, ways. start() binds the
 * socket and runs one io_context thread, where accept_loop spawns a serve coroutine for each
 * connection. serve parses HTTP requests with Beast, logs raw bytes and each request, waits any
 * configured delay, then asks answer() for the raw reply text. answer() applies a per-method
 * Behaviour, else the all-methods one, or falls through to call_method, which dispatches on the
 * method name. Test threads configure and inspect everything through FakeVoiceService, sharing
 * Impl's mutex, and wait on its condition variable for requests or ended connections.
 */
#include "fake_voice_service/fake_voice_service.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <set>
#include <system_error>
#include <variant>

#include "vavodez_evur/http_status.hpp"

namespace fake_voice_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using UnixSocket = asio::local::stream_protocol::socket;

// Each factory starts from a default Behaviour and sets only the fields its kind reads in
// answer(); the rest keep their defaults.
Behaviour Behaviour::with_result(json result) {
  Behaviour b;
  b.kind = Kind::result;
  b.result = std::move(result);
  return b;
}

Behaviour Behaviour::rpc_error(std::int64_t code, std::string message, std::optional<json> data) {
  Behaviour b;
  b.kind = Kind::rpc_error;
  b.code = code;
  b.message = std::move(message);
  b.data = std::move(data);
  return b;
}

Behaviour Behaviour::http(unsigned status, std::string body) {
  Behaviour b;
  b.kind = Kind::http;
  b.status = status;
  b.body = std::move(body);
  return b;
}

Behaviour Behaviour::close_without_answer() {
  Behaviour b;
  b.kind = Kind::close_without_answer;
  return b;
}

// The answer declares `declared_length` in Content-Length but sends only `body`, then closes, so a
// declared length above the body size leaves the peer with a short body.
Behaviour Behaviour::truncated_body(std::string body, std::size_t declared_length) {
  Behaviour b;
  b.kind = Kind::truncated_body;
  b.body = std::move(body);
  b.declared_length = declared_length;
  return b;
}

Behaviour Behaviour::never_answer() {
  Behaviour b;
  b.kind = Kind::never_answer;
  return b;
}

// A `length` of 0 means blanks follow the body until the peer disconnects; otherwise blanks pad
// the body up to `length` bytes, with no Content-Length header sent.
Behaviour Behaviour::endless_body(std::string body, std::size_t length) {
  Behaviour b;
  b.kind = Kind::endless_body;
  b.body = std::move(body);
  b.declared_length = length;
  return b;
}

// Like truncated_body, but blanks pad the body up to the declared length and the connection stays
// open for more requests.
Behaviour Behaviour::sized_body(std::string body, std::size_t declared_length) {
  Behaviour b;
  b.kind = Kind::sized_body;
  b.body = std::move(body);
  b.declared_length = declared_length;
  return b;
}

// Const and returning a modified copy, so it chains onto any factory, e.g. Behaviour::http(500,
// "x").after_interim(raw); `raw` is sent verbatim before the answer.
Behaviour Behaviour::after_interim(std::string raw) const {
  Behaviour b = *this;
  b.interim = std::move(raw);
  return b;
}

// Chains like after_interim; the padding goes into the answer's own header block, not into the
// interim text.
Behaviour Behaviour::with_head_padding(std::size_t bytes) const {
  Behaviour b = *this;
  b.head_padding = bytes;
  return b;
}

namespace {

// What a hostile answer adds around the answer text.
struct Extras {
  // Raw bytes written before the answer's status line.
  std::string interim;
  std::size_t head_padding = 0;
  bool endless = false;          // body bytes follow until the peer goes away
  // Written by send_blanks after the answer; ignored when `endless` is set.
  std::uint64_t blank_tail = 0;  // blanks that follow the answer text
};

// Inserts one header field of about `bytes` bytes after the status line.
void pad_head(std::string& out, std::size_t bytes) {
  const auto line_end = out.find("\r\n");
  if (line_end == std::string::npos || bytes == 0) return;
  const std::string name = "X-Padding: ";
  const std::size_t value = bytes > name.size() + 2 ? bytes - name.size() - 2 : 1;
  out.insert(line_end + 2, name + std::string(value, 'p') + "\r\n");
}

// Writes spaces in chunks of at most 64 KiB; e.g. count = 100000 writes 65536 then 34464. With
// `endless` it loops until a write fails. Returns false on a write error, which ends the
// connection.
asio::awaitable<bool> send_blanks(UnixSocket& socket, std::uint64_t count, bool endless) {
  const std::string chunk(65536, ' ');
  while (endless || count > 0) {
    const std::size_t n =
        endless ? chunk.size()
                : static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(chunk.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    count -= endless ? 0 : n;
  }
  co_return true;
}

// Fields map one-to-one onto the JSON of topic_json; audio_files and transforms are JSON arrays
// that call_method appends to.
struct Topic {
  std::string sid, name, parent_path, content;
  json audio_files = json::array();
  json transforms = json::array();
};

struct Folder {
  std::string sid, name, parent_path;
};

json topic_json(const Topic& t) {
  return {{"sid", t.sid},
          {"name", t.name},
          {"parent_path", t.parent_path},
          {"content", t.content},
          {"audio_files", t.audio_files},
          {"transforms", t.transforms}};
}

json folder_json(const Folder& f) {
  return {{"sid", f.sid}, {"name", f.name}, {"parent_path", f.parent_path}};
}

// Falls back to the word "Status" for codes the status table does not name, so any number can
// still form a status line.
const char* reason(unsigned status) {
  const char* known = vavodez_evur::http_reason_phrase(status);
  return known != nullptr ? known : "Status";
}

// The length is separate from the body so callers can declare a Content-Length that differs from
// the bytes actually sent.
std::string http_response(unsigned status, const std::string& body, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + body;
}

// A JSON-RPC failure of a method: its code and message.
struct MethodError {
  std::int64_t code;
  std::string message;
};

json param_object() { return json::object(); }

// Builds one rpc.discover entry; a parameter named "size" gets an integer schema and every other
// one a string schema, and each result gets an empty-object schema.
json method_entry(const std::string& name, const std::string& summary,
                  std::vector<std::pair<std::string, bool>> params) {
  json m = {{"name", name}, {"summary", summary}};
  json ps = json::array();
  for (auto& [p, required] : params)
    ps.push_back({{"name", p},
                  {"required", required},
                  {"schema", {{"type", p == "size" ? "integer" : "string"}}}});
  m["params"] = std::move(ps);
  m["result"] = {{"name", "result"}, {"schema", param_object()}};
  return m;
}

}  // namespace

// Shared state of the service; the io thread's coroutines hold it through shared_from_this, and
// test threads reach it through FakeVoiceService.
struct FakeVoiceService::Impl : std::enable_shared_from_this<Impl> {
  mutable std::mutex mu;
  mutable std::condition_variable changed;

  // Settings and data (under mu).
  std::optional<Behaviour> all_behaviour;
  std::map<std::string, Behaviour> method_behaviours;
  std::map<std::string, std::chrono::milliseconds> answer_delays;
  // Returned as the "methods" of rpc.discover; tests can replace it with set_discover_methods.
  json discover_methods = default_discover_methods();
  std::vector<Topic> topic_list;
  std::vector<Folder> folder_list;
  // One counter feeds both prefixes, so the first topic and then a folder get "t1" and "f2".
  std::uint64_t next_sid = 1;
  std::filesystem::path audio_root_setting;
  // Used only by the next start(); set_listen_backlog after start has no effect on the open
  // acceptor.
  int listen_backlog = asio::socket_base::max_listen_connections;

  // Log (under mu).
  std::vector<Connection> connection_log;
  std::vector<Request> request_log;

  // Serving.
  std::filesystem::path path;
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
  std::thread thread;
  std::set<UnixSocket*> open_sockets;  // touched only on the service's thread

  // Without a setting, a socket at /x/y/svc.sock gives /x/audio.
  std::filesystem::path effective_audio_root() const {
    if (!audio_root_setting.empty()) return audio_root_setting;
    return path.parent_path().parent_path() / "audio";
  }

  // Returns the new entry's index, which serve passes to log_bytes and log_end for this
  // connection.
  std::size_t log_connection() {
    std::lock_guard lk(mu);
    connection_log.push_back({});
    return connection_log.size() - 1;
  }
  void log_bytes(std::size_t index, const char* data, std::size_t n) {
    std::lock_guard lk(mu);
    connection_log[index].raw.append(data, n);
  }
  // Notifies after releasing the lock so wait_for_ended_connections can recount.
  void log_end(std::size_t index) {
    {
      std::lock_guard lk(mu);
      connection_log[index].ended = true;
    }
    changed.notify_all();
  }

  // Runs until the acceptor is closed; other accept errors are skipped and accepting goes on. Each
  // connection gets its own detached coroutine holding a strong reference to Impl.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      asio::co_spawn(*io, serve(shared_from_this(), std::move(socket)), asio::detached);
    }
  }

  // Serves requests on one connection in turn until the peer leaves, a write fails, or an answer
  // asks to close. The socket's address is registered so stop() can close it from the io thread.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, UnixSocket socket) {
    const std::size_t index = self->log_connection();
    self->open_sockets.insert(&socket);
    // Lives outside the request loop so bytes read past one request stay buffered as the start of
    // the next.
    beast::flat_buffer buffer;
    bool open = true;
    while (open) {
      http::request_parser<http::string_body> parser;
      // Eager parsing lets one put() take in body bytes along with the header; removing the body
      // limit lets tests send bodies of any size.
      parser.eager(true);
      parser.body_limit(boost::none);
      bool bad = false;
      while (!parser.is_done()) {
        // Parse what is already buffered before reading more; need_more only means the request is
        // not yet complete.
        if (buffer.size() != 0) {
          boost::system::error_code pec;
          std::size_t used = parser.put(buffer.data(), pec);
          buffer.consume(used);
          if (pec && pec != http::error::need_more) {
            bad = true;
            break;
          }
          if (parser.is_done()) break;
          // The parser took bytes without error, so try the remaining buffer again before blocking
          // on a read.
          if (used != 0 && !pec) continue;
        }
        char chunk[16384];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk),
                                                       asio::as_tuple(asio::use_awaitable));
        // Any read error, including the peer closing, ends the connection without an answer.
        if (ec) {
          open = false;
          break;
        }
        // The raw bytes are logged as read, before parsing, so the connection log also holds
        // malformed input.
        self->log_bytes(index, chunk, n);
        buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(chunk, n)));
      }
      if (!open) break;
      if (bad) {
        // The body "bad request" is 11 bytes; after this answer the connection closes.
        std::string out = http_response(400, "bad request", 11);
        co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        break;
      }
      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (auto& f : msg)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      req.connection = index;
      {
        std::lock_guard lk(self->mu);
        self->request_log.push_back(req);
      }
      // Wakes wait_for_requests once the request is in the log, before the delay and before any
      // answer.
      self->changed.notify_all();

      // The delay applies whatever the behaviour; a timer error ends the connection.
      if (auto delay = self->answer_delay(req); delay.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), delay);
        auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (tec) break;
      }
      std::string out;
      bool close_after = false;
      Extras extras;
      self->answer(req, out, close_after, extras);
      // Padding is inserted before the interim text is prepended, so it lands after the answer's
      // status line and not inside the interim bytes.
      pad_head(out, extras.head_padding);
      out.insert(0, extras.interim);
      // Kinds that produce no answer leave `out` empty; nothing is written unless interim text was
      // set.
      if (!out.empty()) {
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      if ((extras.endless || extras.blank_tail > 0) &&
          !co_await send_blanks(socket, extras.blank_tail, extras.endless))
        break;
      if (close_after) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(UnixSocket::shutdown_both, ignored);
    socket.close(ignored);
    self->open_sockets.erase(&socket);
    self->log_end(index);
  }

  // Parses the body again on its own; a body that is not an object with a string "method" gets no
  // delay.
  std::chrono::milliseconds answer_delay(const Request& req) {
    json call = json::parse(req.body, nullptr, false);
    if (!call.is_object() || !call.contains("method") || !call["method"].is_string())
      return std::chrono::milliseconds(0);
    std::lock_guard lk(mu);
    auto it = answer_delays.find(call["method"].get<std::string>());
    return it == answer_delays.end() ? std::chrono::milliseconds(0) : it->second;
  }

  // Fills `out` with the raw HTTP answer; `close_after` ends the connection after it.
  void answer(const Request& req, std::string& out, bool& close_after, Extras& extras) {
    // Route and HTTP method are checked before any behaviour applies; 13 and 18 are the lengths of
    // the two bodies.
    if (req.target != "/rpc") {
      out = http_response(404, "no such route", 13);
      return;
    }
    if (req.method != "POST") {
      out = http_response(405, "method not allowed", 18);
      return;
    }
    json call = json::parse(req.body, nullptr, false);
    // A non-JSON body is answered before any behaviour is looked up, so behaviours never affect
    // it.
    if (call.is_discarded()) {
      out = rpc_answer(nullptr, nullptr, MethodError{-32700, "Parse error"});
      return;
    }
    // A missing id or a non-object call answers with a null id.
    json id = call.is_object() && call.contains("id") ? call["id"] : json(nullptr);
    std::string method;
    if (call.is_object() && call.contains("method") && call["method"].is_string())
      method = call["method"].get<std::string>();
    json params = call.is_object() && call.contains("params") ? call["params"] : json::object();

    // A method-specific behaviour wins over the all-methods one; with neither, the
    // default-constructed Behaviour is used. An empty method name can still match the all-methods
    // behaviour.
    Behaviour behaviour;
    {
      std::lock_guard lk(mu);
      if (auto it = method_behaviours.find(method); it != method_behaviours.end())
        behaviour = it->second;
      else if (all_behaviour)
        behaviour = *all_behaviour;
    }
    extras.interim = behaviour.interim;
    extras.head_padding = behaviour.head_padding;
    switch (behaviour.kind) {
      // The only kind that reaches the real method handling below.
      case Behaviour::Kind::normal:
        break;
      case Behaviour::Kind::result:
        out = rpc_answer(id, behaviour.result, std::nullopt);
        return;
      case Behaviour::Kind::rpc_error: {
        json error = {{"code", behaviour.code}, {"message", behaviour.message}};
        if (behaviour.data) error["data"] = *behaviour.data;
        json reply = {{"jsonrpc", "2.0"}, {"id", id}, {"error", error}};
        std::string body = reply.dump();
        out = http_response(200, body, body.size());
        return;
      }
      case Behaviour::Kind::http:
        out = http_response(behaviour.status, behaviour.body, behaviour.body.size());
        return;
      case Behaviour::Kind::close_without_answer:
        close_after = true;
        return;
      case Behaviour::Kind::truncated_body:
        out = http_response(200, behaviour.body, behaviour.declared_length);
        close_after = true;
        return;
      // Leaves `out` empty and the connection open; serve returns to reading.
      case Behaviour::Kind::never_answer:
        return;  // the next read waits until the peer goes away
      // No Content-Length is sent, so the body ends only at close. Example: body "ab" with
      // declared_length 10 adds 8 blanks; declared_length 0 sends blanks without end.
      case Behaviour::Kind::endless_body:
        out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
              behaviour.body;
        if (behaviour.declared_length == 0)
          extras.endless = true;
        else if (behaviour.declared_length > behaviour.body.size())
          extras.blank_tail = behaviour.declared_length - behaviour.body.size();
        close_after = true;
        return;
      case Behaviour::Kind::sized_body:
        out = http_response(200, behaviour.body, behaviour.declared_length);
        if (behaviour.declared_length > behaviour.body.size())
          extras.blank_tail = behaviour.declared_length - behaviour.body.size();
        return;
    }
    // Checked only after behaviours, so a scripted behaviour answers even a call with no method.
    if (!call.is_object() || method.empty()) {
      out = rpc_answer(id, nullptr, MethodError{-32600, "Invalid Request"});
      return;
    }
    // call_method reads and writes the data and answer_delays, so it runs under the mutex.
    std::lock_guard lk(mu);
    auto result = call_method(method, params);
    if (auto* e = std::get_if<MethodError>(&result))
      out = rpc_answer(id, nullptr, *e);
    else
      out = rpc_answer(id, std::get<json>(result), std::nullopt);
  }

  static std::string rpc_answer(const json& id, const json& result,
                                const std::optional<MethodError>& error) {
    json reply = {{"jsonrpc", "2.0"}, {"id", id}};
    if (error)
      reply["error"] = {{"code", error->code}, {"message", error->message}};
    else
      reply["result"] = result;
    std::string body = reply.dump();
    return http_response(200, body, body.size());
  }

  using Outcome = std::variant<json, MethodError>;

  // Success returns a null json only as a marker; a present string fills `out`. An optional
  // parameter that is absent succeeds and leaves `out` untouched, but one present with a
  // non-string value is still an error.
  static Outcome param_text(const json& params, const char* name, std::string& out,
                            bool required = true) {
    if (params.is_object() && params.contains(name) && params[name].is_string()) {
      out = params[name].get<std::string>();
      return json(nullptr);
    }
    if (!required && !(params.is_object() && params.contains(name))) return json(nullptr);
    return MethodError{-32602, std::string("Invalid params: missing or invalid `") + name + "`"};
  }

  Topic* find_topic(const std::string& sid) {
    for (auto& t : topic_list)
      if (t.sid == sid) return &t;
    return nullptr;
  }
  Folder* find_folder(const std::string& sid) {
    for (auto& f : folder_list)
      if (f.sid == sid) return &f;
    return nullptr;
  }
  // Builds the sid and advances the counter; callers hold mu.
  std::string new_sid(const char* prefix) { return prefix + std::to_string(next_sid++); }

  // A parent of "" or "/" gives "/name"; parent "/a" with name "b" gives "/a/b".
  static std::string folder_path(const Folder& f) {
    return f.parent_path.empty() || f.parent_path == "/" ? "/" + f.name
                                                         : f.parent_path + "/" + f.name;
  }

  // Called with mu held.
  Outcome call_method(const std::string& method, const json& params) {
    auto text = [&](const char* name, std::string& out,
                    bool required = true) -> std::optional<MethodError> {
      auto r = param_text(params, name, out, required);
      if (auto* e = std::get_if<MethodError>(&r)) return *e;
      return std::nullopt;
    };
    // Fills the caller's `sid` and returns a pointer into topic_list, which is only used before
    // the list is modified.
    auto topic_of = [&](std::string& sid) -> std::variant<Topic*, MethodError> {
      if (auto e = text("topic_sid", sid)) return *e;
      if (Topic* t = find_topic(sid)) return t;
      return MethodError{-32000, "Topic not found: " + sid};
    };
    const std::string ok_text = "ok";

    // Branches are tried in order by exact method name; anything unmatched falls to "Method not
    // found" at the end.
    if (method == "rpc.health") return json{{"status", "ok"}};
    // Lets a client set the delay answer_delay reads for a method; `ms` must be a non-negative
    // integer.
    if (method == "fake.set_answer_delay") {
      std::string name;
      if (auto e = text("method", name)) return *e;
      if (!params.contains("ms") || !params["ms"].is_number_unsigned())
        return MethodError{-32602, "Invalid params: missing or invalid `ms`"};
      answer_delays[name] = std::chrono::milliseconds(params["ms"].get<std::uint64_t>());
      return json{{"success", true}};
    }
    if (method == "rpc.discover")
      return json{{"openrpc", "1.2.6"},
                  {"info", {{"title", "voiceservice"}, {"version", "0.1.0"}}},
                  {"methods", discover_methods}};
    if (method == "voiceservice.list_all_topics") {
      json out = json::array();
      for (auto& t : topic_list) out.push_back(topic_json(t));
      return out;
    }
    if (method == "voiceservice.list_all_folders") {
      json out = json::array();
      for (auto& f : folder_list) out.push_back(folder_json(f));
      return out;
    }
    if (method == "voiceservice.create_topic" || method == "voiceservice.create_folder") {
      std::string name, parent;
      if (auto e = text("name", name)) return *e;
      // parent_path is optional; when absent it stays empty.
      if (auto e = text("parent_path", parent, false)) return *e;
      if (method == "voiceservice.create_topic") {
        Topic t{new_sid("t"), name, parent, ""};
        topic_list.push_back(t);
        return topic_json(t);
      }
      Folder f{new_sid("f"), name, parent};
      folder_list.push_back(f);
      return folder_json(f);
    }
    if (method == "voiceservice.rename_topic") {
      std::string sid, name;
      // The topic is checked before new_name, so a bad topic_sid is reported first.
      auto t = topic_of(sid);
      if (auto* e = std::get_if<MethodError>(&t)) return *e;
      if (auto e = text("new_name", name)) return *e;
      std::get<Topic*>(t)->name = name;
      return topic_json(*std::get<Topic*>(t));
    }
    if (method == "voiceservice.rename_folder" || method == "voiceservice.delete_folder") {
      std::string sid, name;
      if (auto e = text("folder_sid", sid)) return *e;
      Folder* f = find_folder(sid);
      if (!f) return MethodError{-32000, "Folder not found: " + sid};
      if (method == "voiceservice.rename_folder") {
        if (auto e = text("new_name", name)) return *e;
        f->name = name;
        return folder_json(*f);
      }
      // Everything below the folder goes with it.
      const std::string prefix = folder_path(*f);
      auto below = [&](const std::string& parent) {
        return parent == prefix || parent.rfind(prefix + "/", 0) == 0;
      };
      std::erase_if(topic_list, [&](const Topic& t) { return below(t.parent_path); });
      std::erase_if(folder_list,
                    [&](const Folder& x) { return x.sid == sid || below(x.parent_path); });
      return json{{"success", true}};
    }
    if (method == "voiceservice.delete_topic") {
      std::string sid;
      auto t = topic_of(sid);
      if (auto* e = std::get_if<MethodError>(&t)) return *e;
      // Erases by sid, not through the pointer topic_of returned.
      std::erase_if(topic_list, [&](const Topic& x) { return x.sid == sid; });
      return json{{"success", true}};
    }
    if (method == "voiceservice.reset_topic") {
      std::string sid;
      auto t = topic_of(sid);
      if (auto* e = std::get_if<MethodError>(&t)) return *e;
      std::get<Topic*>(t)->content.clear();
      std::get<Topic*>(t)->transforms = json::array();
      return json{{"success", true}};
    }
    if (method == "voiceservice.save_content") {
      std::string sid, content;
      auto t = topic_of(sid);
      if (auto* e = std::get_if<MethodError>(&t)) return *e;
      if (auto e = text("content", content)) return *e;
      std::get<Topic*>(t)->content = content;
      return json{{"success", true}};
    }
    if (method == "voiceservice.transform_content") {
      std::string sid, style;
      auto t = topic_of(sid);
      if (auto* e = std::get_if<MethodError>(&t)) return *e;
      if (auto e = text("style", style)) return *e;
      json entry = {{"filename", sid + "_" + style + ".md"}, {"style", style}};
      std::get<Topic*>(t)->transforms.push_back(entry);
      return entry;
    }
    if (method == "voiceservice.get_audio_path") {
      std::string sid;
      auto t = topic_of(sid);
      if (auto* e = std::get_if<MethodError>(&t)) return *e;
      // The directory is created on each call and a creation error is ignored; the path is
      // returned either way.
      auto dir = effective_audio_root() / sid;
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      return json(dir.string());
    }
    if (method == "voiceservice.delete_audio") {
      std::string sid, filename;
      auto t = topic_of(sid);
      if (auto* e = std::get_if<MethodError>(&t)) return *e;
      if (auto e = text("filename", filename)) return *e;
      auto& files = std::get<Topic*>(t)->audio_files;
      // Removes only the first entry whose filename matches.
      for (auto it = files.begin(); it != files.end(); ++it)
        if ((*it)["filename"] == filename) {
          files.erase(it);
          return json{{"success", true}};
        }
      return MethodError{-32000, "Audio file not found: " + filename};
    }
    if (method == "voiceservice.register_audio") {
      std::string sid, filename, format;
      auto t = topic_of(sid);
      if (auto* e = std::get_if<MethodError>(&t)) return *e;
      if (auto e = text("filename", filename)) return *e;
      if (auto e = text("format", format)) return *e;
      // Rejects negative and fractional sizes; the value is stored as sent.
      if (!params.contains("size") || !params["size"].is_number_unsigned())
        return MethodError{-32602, "Invalid params: missing or invalid `size`"};
      std::get<Topic*>(t)->audio_files.push_back(
          {{"filename", filename}, {"format", format}, {"size", params["size"]}});
      return json{{"success", true}};
    }
    return MethodError{-32601, "Method not found"};
  }
};

FakeVoiceService::FakeVoiceService() : impl_(std::make_shared<Impl>()) {}

FakeVoiceService::~FakeVoiceService() { stop(); }

// Stops any earlier run first, creates the socket's directory and removes a stale socket file,
// since bind fails on an existing path.
void FakeVoiceService::start(const std::filesystem::path& socket_path) {
  stop();
  auto& s = *impl_;
  s.path = socket_path;
  std::error_code fec;
  if (socket_path.has_parent_path())
    std::filesystem::create_directories(socket_path.parent_path(), fec);
  std::filesystem::remove(socket_path, fec);
  s.io = std::make_unique<asio::io_context>(1);
  s.acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(*s.io);
  boost::system::error_code ec;
  asio::local::stream_protocol::endpoint endpoint(socket_path.string());
  s.acceptor->open(endpoint.protocol(), ec);
  if (!ec) s.acceptor->bind(endpoint, ec);
  if (!ec) s.acceptor->listen(s.listen_backlog, ec);
  // On any open, bind or listen error the io objects are dropped, so running() stays false before
  // the throw.
  if (ec) {
    s.acceptor.reset();
    s.io.reset();
    throw std::system_error(ec.value(), std::generic_category(),
                            "fake voice service cannot listen on " + socket_path.string());
  }
  asio::co_spawn(*s.io, s.accept_loop(), asio::detached);
  // The accept loop is spawned before run() starts, so the io thread has work from the outset.
  s.thread = std::thread([io = s.io.get()] { io->run(); });
}

// Does nothing if never started. Closing is posted to the io thread because open_sockets and the
// sockets belong to it; join waits for that and for the coroutines to finish.
void FakeVoiceService::stop() {
  auto& s = *impl_;
  if (!s.io) return;
  asio::post(*s.io, [&s] {
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
    for (UnixSocket* socket : s.open_sockets) {
      socket->shutdown(UnixSocket::shutdown_both, ignored);
      socket->close(ignored);
    }
  });
  // With the acceptor and every socket closed, each task ends and run() returns.
  if (s.thread.joinable()) s.thread.join();
  s.acceptor.reset();
  s.io.reset();
  s.open_sockets.clear();
  std::error_code fec;
  // Removes the socket file; its error is ignored.
  std::filesystem::remove(s.path, fec);
}

void FakeVoiceService::set_listen_backlog(int backlog) { impl_->listen_backlog = backlog; }

bool FakeVoiceService::running() const { return impl_->io != nullptr; }

std::filesystem::path FakeVoiceService::socket_path() const { return impl_->path; }

// Applies to every method without its own behaviour; takes effect from the next request.
void FakeVoiceService::set_behaviour(Behaviour behaviour) {
  std::lock_guard lk(impl_->mu);
  impl_->all_behaviour = std::move(behaviour);
}

void FakeVoiceService::set_behaviour(const std::string& method, Behaviour behaviour) {
  std::lock_guard lk(impl_->mu);
  impl_->method_behaviours[method] = std::move(behaviour);
}

void FakeVoiceService::clear_behaviours() {
  std::lock_guard lk(impl_->mu);
  impl_->all_behaviour.reset();
  impl_->method_behaviours.clear();
}

void FakeVoiceService::set_answer_delay(const std::string& method,
                                        std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  impl_->answer_delays[method] = delay;
}

void FakeVoiceService::set_discover_methods(json methods) {
  std::lock_guard lk(impl_->mu);
  impl_->discover_methods = std::move(methods);
}

json FakeVoiceService::default_discover_methods() {
  json methods = json::array();
  auto add = [&](const char* name, const char* summary,
                 std::vector<std::pair<std::string, bool>> ps) {
    methods.push_back(method_entry(name, summary, std::move(ps)));
  };
  add("rpc.health", "Service health", {});
  add("voiceservice.list_all_topics", "List every topic", {});
  add("voiceservice.list_all_folders", "List every folder", {});
  add("voiceservice.create_topic", "Create a topic", {{"name", true}, {"parent_path", false}});
  add("voiceservice.create_folder", "Create a folder", {{"name", true}, {"parent_path", false}});
  add("voiceservice.rename_topic", "Rename a topic", {{"topic_sid", true}, {"new_name", true}});
  add("voiceservice.rename_folder", "Rename a folder", {{"folder_sid", true}, {"new_name", true}});
  add("voiceservice.delete_topic", "Delete a topic", {{"topic_sid", true}});
  add("voiceservice.delete_folder", "Delete a folder and what it holds", {{"folder_sid", true}});
  add("voiceservice.reset_topic", "Clear a topic's content", {{"topic_sid", true}});
  add("voiceservice.save_content", "Save a topic's content",
      {{"topic_sid", true}, {"content", true}});
  add("voiceservice.transform_content", "Transform a topic's content",
      {{"topic_sid", true}, {"style", true}});
  add("voiceservice.get_audio_path", "Directory for a topic's recordings", {{"topic_sid", true}});
  add("voiceservice.delete_audio", "Delete a recording", {{"topic_sid", true}, {"filename", true}});
  add("voiceservice.register_audio", "Register a recording",
      {{"topic_sid", true}, {"filename", true}, {"format", true}, {"size", true}});
  return methods;
}

std::vector<Connection> FakeVoiceService::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connection_log;
}

std::vector<Request> FakeVoiceService::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->request_log;
}

// Non-JSON bodies become null entries, so positions match requests().
std::vector<json> FakeVoiceService::calls() const {
  std::vector<json> out;
  for (auto& r : requests()) {
    json j = json::parse(r.body, nullptr, false);
    out.push_back(j.is_discarded() ? json(nullptr) : j);
  }
  return out;
}

void FakeVoiceService::clear_log() {
  std::lock_guard lk(impl_->mu);
  impl_->connection_log.clear();
  impl_->request_log.clear();
}

// Counts ended connections each time serve signals; returns false if fewer than `n` have ended
// when the timeout passes.
bool FakeVoiceService::wait_for_ended_connections(std::size_t n,
                                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, timeout, [&] {
    std::size_t ended = 0;
    for (auto& c : impl_->connection_log) ended += c.ended ? 1 : 0;
    return ended >= n;
  });
}

bool FakeVoiceService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, timeout, [&] { return impl_->request_log.size() >= n; });
}

// Seeds data directly, without an RPC; it draws sids from the same counter as the create methods.
std::string FakeVoiceService::add_folder(const std::string& name, const std::string& parent_path) {
  std::lock_guard lk(impl_->mu);
  Folder f{impl_->new_sid("f"), name, parent_path};
  impl_->folder_list.push_back(f);
  return f.sid;
}

std::string FakeVoiceService::add_topic(const std::string& name, const std::string& parent_path) {
  std::lock_guard lk(impl_->mu);
  Topic t{impl_->new_sid("t"), name, parent_path, ""};
  impl_->topic_list.push_back(t);
  return t.sid;
}

json FakeVoiceService::topics() const {
  std::lock_guard lk(impl_->mu);
  json out = json::array();
  for (auto& t : impl_->topic_list) out.push_back(topic_json(t));
  return out;
}

json FakeVoiceService::folders() const {
  std::lock_guard lk(impl_->mu);
  json out = json::array();
  for (auto& f : impl_->folder_list) out.push_back(folder_json(f));
  return out;
}

void FakeVoiceService::set_audio_root(std::filesystem::path root) {
  std::lock_guard lk(impl_->mu);
  impl_->audio_root_setting = std::move(root);
}

// Gives the effective root, which is derived from the socket path when no root was set.
std::filesystem::path FakeVoiceService::audio_root() const {
  std::lock_guard lk(impl_->mu);
  return impl_->effective_audio_root();
}

}  // namespace fake_voice_service
