// Arbitrary client bytes into a real connection task (parser, limits, router, writer) over a
// socket pair; the client half-closes after sending and reads until the server closes.
// The service's data directory is a real one, made once per process, so that requests reach the
// file trees and their byte ranges: an empty file, one that takes several read chunks, a small one
// in a subdirectory and a link that leads outside. Seeds in corpus/, words in http.dict.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ruvo_vedez_ov/config.hpp"
#include "ruvo_vedez_ov/http_session.hpp"
#include "ruvo_vedez_ov/router.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A temporary HOME holding the data directory; removed when the fuzzer exits normally.
fs::path make_home() {
  std::string pattern = (fs::temp_directory_path() / "http_connection_fuzz.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path home = pattern;
  const fs::path data = home / "data";
  std::string large(300'000, '\0');  // not a whole number of the writer's 64 KiB chunks
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  write_file(data / "audio" / "large.ogg", large);
  write_file(data / "audio" / "empty.wav", "");
  write_file(data / "audio" / "t1" / "note.wav", "RIFF0000WAVE");
  write_file(data / "transforms" / "note.md", "# Note\n\nSome text.\n");
  write_file(data / "transforms" / "empty.md", "");
  fs::create_directory_symlink("/etc", data / "transforms" / "outside");
  static const std::string removed = home.string();
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(removed, ignored);
  });
  return home;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto router = [] {
    const fs::path home = make_home();
    // Nothing outside the temporary HOME: no voice service answers there, and the speech
    // engine finds no model and downloads none.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VODI_ZOZED_DATA", (home / "data").c_str(), 1);
    ::setenv("ZUVO_SOCKET_DIR", (home / "sockets").c_str(), 1);
    ::unsetenv("KOKORO_MODEL_URL");
    ::unsetenv("KOKORO_VOICES_URL");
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
