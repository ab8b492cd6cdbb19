#pragma once
// A stand-in for the voice service, for tests: a JSON-RPC 2.0 server over HTTP/1.1 on a Unix
// socket that keeps topics and folders in memory, records every byte it receives, and can be
// told to misbehave. It runs on a thread of its own, independent of the code under test.
//
//   fake_voice_service::FakeVoiceService fake;
//   fake.start(dir / "vodi_zozed" / "rpc.sock");
//   fake.set_behaviour("voiceservice.delete_topic", Behaviour::rpc_error(-32001, "busy"));
//   ... fake.connections(), fake.requests() ...
//   fake.stop();  // also done by the destructor
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fake_voice_service {

// How the service answers a call.
struct Behaviour {
  enum class Kind {
    normal,                // the method's own answer
    result,                // a 200 answer with `result`
    rpc_error,             // a 200 answer with `error`
    http,                  // exactly `status` and `body` (any bytes, also empty or not UTF-8)
    close_without_answer,  // reads the request, then closes the connection
    truncated_body,        // announces `declared_length` body bytes, sends `body`, closes
    // Hostile peers.
    never_answer,  // reads the request and keeps the connection open without a byte
    endless_body,  // a 200 head without a length, `body`, then blanks up to `declared_length`
                   // bytes (0: until the peer goes away), then closes
    sized_body,    // announces `declared_length` bytes and sends them all: `body`, then blanks
  };
  Kind kind = Kind::normal;
  nlohmann::json result;
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // sent as `data` when present (JSON null included)
  unsigned status = 200;
  std::string body;
  std::size_t declared_length = 0;
  std::string interim;           // raw bytes sent before the answer, e.g. 1xx heads
  std::size_t head_padding = 0;  // bytes of an extra header field in the answer's head

  static Behaviour normal() { return {}; }
  static Behaviour with_result(nlohmann::json result);
  static Behaviour rpc_error(std::int64_t code, std::string message,
                             std::optional<nlohmann::json> data = std::nullopt);
  static Behaviour http(unsigned status, std::string body);
  static Behaviour close_without_answer();
  static Behaviour truncated_body(std::string body, std::size_t declared_length);
  static Behaviour never_answer();
  static Behaviour endless_body(std::string body = "", std::size_t length = 0);
  static Behaviour sized_body(std::string body, std::size_t declared_length);
  // This answer, preceded by `raw` (one or more interim answers).
  Behaviour after_interim(std::string raw) const;
  // This answer with a head that is `bytes` longer, in one extra header field.
  Behaviour with_head_padding(std::size_t bytes) const;
};

// One accepted connection: every byte the peer sent on it, in order. A probe connection shows
// up with no bytes.
struct Connection {
  std::string raw;
  bool ended = false;  // the peer closed its side (or the service closed the connection)
};

// One HTTP request as parsed from a connection.
struct Request {
  std::string method;                                        // "POST"
  std::string target;                                        // "/rpc"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::size_t connection = 0;  // index into connections()
};

class FakeVoiceService {
 public:
  FakeVoiceService();
  ~FakeVoiceService();
  FakeVoiceService(const FakeVoiceService&) = delete;
  FakeVoiceService& operator=(const FakeVoiceService&) = delete;

  // Creates the parent directories, replaces a stale socket file, binds and starts serving on
  // a thread of its own. Throws std::system_error when the socket cannot be bound. Data and
  // settings survive a stop() and a new start().
  void start(const std::filesystem::path& socket_path);
  // Stops serving, closes every open connection and removes the socket file.
  void stop();
  bool running() const;
  std::filesystem::path socket_path() const;

  // The listen backlog of the next start(); default: the system's largest. A small one makes a
  // busy service refuse connects (EAGAIN) while its queue of unaccepted connections is full.
  void set_listen_backlog(int backlog);

  void set_behaviour(Behaviour behaviour);                             // every method
  void set_behaviour(const std::string& method, Behaviour behaviour);  // wins over the above
  void clear_behaviours();
  // Every call of `method` is answered `delay` late (zero: at once), as a slow service would;
  // the call takes effect only when it is answered. Calls on other connections go on meanwhile.
  // Also settable by the call "fake.set_answer_delay" {"method": ..., "ms": ...}.
  void set_answer_delay(const std::string& method, std::chrono::milliseconds delay);

  // The `methods` array that "rpc.discover" answers inside its result.
  void set_discover_methods(nlohmann::json methods);
  static nlohmann::json default_discover_methods();

  std::vector<Connection> connections() const;
  std::vector<Request> requests() const;
  // The bodies of requests() parsed as JSON (null for a body that is not JSON).
  std::vector<nlohmann::json> calls() const;
  void clear_log();
  // Waits until at least `n` connections have ended; false on time-out.
  bool wait_for_ended_connections(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least `n` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Data, also reachable through the JSON-RPC methods.
  std::string add_folder(const std::string& name, const std::string& parent_path = "");
  std::string add_topic(const std::string& name, const std::string& parent_path = "");
  nlohmann::json topics() const;
  nlohmann::json folders() const;
  // Root of the directories that "voiceservice.get_audio_path" names (one per topic, created on
  // demand); default: "audio" beside the socket's directory.
  void set_audio_root(std::filesystem::path root);
  std::filesystem::path audio_root() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fake_voice_service
