#include "ruvo_vedez_ov/app.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "read_buffers.hpp"
#include "ruvo_vedez_ov/config.hpp"
#include "ruvo_vedez_ov/http_session.hpp"
#include "ruvo_vedez_ov/router.hpp"
#include "vavodez_evur/logger.hpp"
#include "vavodez_evur/utf8.hpp"

namespace ruvo_vedez_ov {

namespace asio = boost::asio;
namespace log = vavodez_evur::log;
using namespace asio::experimental::awaitable_operators;
using vavodez_evur::Expected;
using vavodez_evur::unexpected;
using vavodez_evur::logger::os_error_text;
using vavodez_evur::rt::Task;

namespace {

constexpr std::string_view kTarget = "ruvo_vedez_ov";
// The longest socket path: sun_path holds it with its terminating NUL.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

// Binds and listens on a Unix socket path; the descriptor is non-blocking and close-on-exec.
Expected<int, std::string> bind_unix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() > kMaxSocketPath)
    return unexpected(std::string("path must be shorter than SUN_LEN"));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(os_error_text(errno));
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, INT_MAX) != 0) {
    int err = errno;
    ::close(fd);
    return unexpected(os_error_text(err));
  }
  return fd;
}

// True when a live service answers on the socket path; a socket left by a process that died
// refuses the connection and may be removed.
bool live_socket_at(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  while (rc != 0 && errno == EINTR);
  // A full backlog (EAGAIN) still means someone is listening.
  bool live = rc == 0 || errno == EAGAIN;
  ::close(fd);
  return live;
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

struct OwnSocket {
  int fd;
  std::optional<FileId> id;  // the socket file this process made
};

// Makes the socket's directory, then binds and listens on `path`, replacing only a stale
// socket. Each failure names the path and the setting that chose it, so that a person can act.
Expected<OwnSocket, std::string> open_own_socket(const std::string& path) {
  const auto from = [] { return " (the socket directory comes from " + socket_dir_origin() + ")"; };
  std::error_code fs_ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, fs_ec);
    if (fs_ec)
      return unexpected(os_error_text(fs_ec.value()) + ": cannot create the directory " +
                        parent.string() + from());
  }
  if (path.size() > kMaxSocketPath)
    return unexpected("path must be shorter than SUN_LEN: " + path + " is " +
                      std::to_string(path.size()) + " bytes, a socket path holds at most " +
                      std::to_string(kMaxSocketPath) + from());
  if (struct stat st; ::lstat(path.c_str(), &st) == 0) {
    // Only a socket is ours to replace: anything else there is someone's file.
    if (!S_ISSOCK(st.st_mode))
      return unexpected(os_error_text(EADDRINUSE) + ": " + path + " is " + file_kind(st.st_mode) +
                        ", not a socket, and is left as it is" + from());
    // Another instance that still serves keeps its socket: taking the path over would leave
    // both unreachable once either stops.
    if (live_socket_at(path))
      return unexpected(os_error_text(EADDRINUSE) + ": another instance serves on " + path);
    ::unlink(path.c_str());  // left by a process that died
  }
  auto fd = bind_unix(path);
  if (!fd) return unexpected(fd.error() + ": cannot listen on " + path + from());
  OwnSocket own{*fd, file_id(path)};
  if (::chmod(path.c_str(), 0770) != 0) {
    int err = errno;
    ::close(own.fd);
    if (own.id && file_id(path) == own.id) ::unlink(path.c_str());
    return unexpected(os_error_text(err) + ": cannot set the mode 0770 of " + path);
  }
  return own;
}

Task<void> accept_loop(asio::local::stream_protocol::acceptor& acceptor,
                       std::shared_ptr<const Router> router, vavodez_evur::rt::Runtime* runtime,
                       asio::any_io_executor fallback) {
  auto ex = co_await asio::this_coro::executor;
  while (acceptor.is_open()) {
    boost::system::error_code ec;
    // Each connection lives on one worker's context, which serialises it without a strand. The
    // executor is chosen before the co_await: inside it, g++ 12 made the fallback's strand on
    // every accept, whose blocks then lay between the reactor's records of the sockets.
    asio::any_io_executor target;
    if (runtime)
      target = runtime->next_executor();
    else
      target = asio::make_strand(fallback);
    auto socket =
        co_await acceptor.async_accept(target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      // Running out of descriptors must not stop the service: report it and try again shortly.
      log::error(kTarget, "accept failed: ", os_error_text(ec.value()));
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // The connection's task is made on its worker: what this thread allocates lasts as long as
    // the socket (the reactor's record of it, which the reactor keeps for reuse), and a task's
    // memory between those records would keep their pages from going back to the system. The
    // hand-over is freed on the worker, so it comes from the connections' slabs: from this
    // thread's heap, each would leave a hole between the records.
    auto socket_ex = socket.get_executor();
    auto start = asio::bind_allocator(
        ConnectionAllocator<void>(), [socket = std::move(socket), router]() mutable {
          auto ex = socket.get_executor();
          asio::co_spawn(ex, serve_connection_task(std::move(socket), std::move(router)),
                         asio::detached);
        });
    // Through any_io_executor the allocator would not be used.
    if (const auto* worker = socket_ex.target<asio::io_context::executor_type>())
      asio::post(*worker, std::move(start));
    else
      asio::post(socket_ex, std::move(start));
  }
}

Task<void> shutdown_signal(asio::signal_set& signals) {
  int signo = co_await signals.async_wait(asio::use_awaitable);
  log::info(kTarget, signo == SIGINT ? "Received SIGINT, shutting down gracefully..."
                                     : "Received SIGTERM, shutting down gracefully...");
}

}  // namespace

log::Filter build_log_filter(const char* env_value) {
  std::string_view spec;
  if (env_value != nullptr && vavodez_evur::is_valid_utf8(env_value)) spec = env_value;
  log::Filter filter = log::Filter::from_spec(spec, [](std::string_view piece,
                                                       const std::string& reason) {
    vavodez_evur::logger::write_whole(2, "ignoring `" + std::string(piece) + "`: " + reason + "\n");
  });
  filter.add({"ruvo_vedez_ov", static_cast<int>(log::Level::info)});
  filter.add({"vodi_zozed", static_cast<int>(log::Level::info)});
  return filter;
}

Task<Expected<void, std::string>> async_main(RunState& run) {
  namespace lg = vavodez_evur::logger;
  log::Filter filter = build_log_filter(std::getenv("ZUVO_LOG"));

  lg::LoggerConfig config;
  config.log_dir = log_dir();
  config.log_dir_origin = log_dir_origin();
  auto logger = lg::start_logger(config);
  if (!logger) throw Fatal("vavodez_evur logger init failed: " + logger.error().debug());
  run.logger = *logger;
  auto subscriber = std::make_shared<lg::FilteredSubscriber>(
      std::move(filter), lg::LoggerLayer(*logger, "zuvo.voice.ui"));
  if (!log::set_global_default(subscriber)) throw Fatal("failed to set global default subscriber");

  auto state = build_app_state();
  auto router = build_router(state);

  const std::string path = ui_socket_path();
  auto listener = open_own_socket(path);
  if (!listener) co_return unexpected(listener.error());
  const int fd = listener->fd;
  const auto own_socket = listener->id;
  auto ex = co_await asio::this_coro::executor;
  // Connections are accepted on a thread of their own, so that a new client never waits behind
  // the requests a busy worker is handling; each connection then lives on a worker's context.
  asio::io_context accept_ctx(1);
  asio::local::stream_protocol::acceptor acceptor(accept_ctx);
  acceptor.assign(asio::local::stream_protocol(), fd);
  // Signals are caught from before the "listening" line on, so that whoever waits for that line
  // can rely on a clean stop.
  asio::signal_set signals(ex);
  boost::system::error_code sig_ec;
  signals.add(SIGINT, sig_ec);
  if (sig_ec) throw Fatal("failed to install Ctrl+C handler");
  signals.add(SIGTERM, sig_ec);
  if (sig_ec) throw Fatal("failed to install SIGTERM handler");
  log::info(kTarget, "ruvo_vedez_ov listening on ", path);

  asio::co_spawn(accept_ctx, accept_loop(acceptor, router, run.runtime, ex), asio::detached);
  std::thread acceptor_thread([&accept_ctx] {
    pthread_setname_np(pthread_self(), "zuvo-accept");
    accept_ctx.run();
  });
  struct StopAccepting {
    asio::io_context& ctx;
    asio::local::stream_protocol::acceptor& acceptor;
    std::thread& thread;
    ~StopAccepting() {
      asio::post(ctx, [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
      });
      thread.join();  // the loop ends once the acceptor is closed
    }
  } stop_accepting{accept_ctx, acceptor, acceptor_thread};

  co_await shutdown_signal(signals);

  // Only our own socket file is removed: one that replaced it belongs to someone else.
  if (own_socket && file_id(path) == own_socket) ::unlink(path.c_str());
  log::info(kTarget, "ruvo_vedez_ov stopped");
  co_return Expected<void, std::string>{};
}

}  // namespace ruvo_vedez_ov
