// Arbitrary client bytes into a real connection task (parser, limits, router, writer) over a
// socket pair; the client half-closes after sending and reads until the server closes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>

#include "ruvo_vedez_ov/config.hpp"
#include "ruvo_vedez_ov/http_session.hpp"
#include "ruvo_vedez_ov/router.hpp"

namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto router = [] {
    ::setenv("VODI_ZOZED_DATA", "/nonexistent-fuzz-data", 1);
    return ruvo_vedez_ov::build_router(ruvo_vedez_ov::build_app_state());
  }();
  asio::io_context io;
  ruvo_vedez_ov::http::UnixSocket server(io), client(io);
  asio::local::connect_pair(client, server);
  asio::co_spawn(io, ruvo_vedez_ov::serve_connection_task(std::move(server), router),
                 asio::detached);
  std::string input(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await asio::async_write(client, asio::buffer(input),
                                   asio::redirect_error(asio::use_awaitable, ec));
        client.shutdown(asio::socket_base::shutdown_send, ec);
        char buf[65536];
        for (;;) {
          co_await client.async_read_some(asio::buffer(buf),
                                          asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
      },
      asio::detached);
  io.run();
  return 0;
}
