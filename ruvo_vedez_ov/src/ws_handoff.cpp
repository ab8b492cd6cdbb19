// The hand-off of a finished recording: registration with the voice service and the
// background conversion to OGG.
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "ruvo_vedez_ov/rpc_proxy.hpp"
#include "vavodez_evur/json.hpp"
#include "vavodez_evur/log.hpp"
#include "vavodez_evur/utf8.hpp"
#include "vodi_zozed/convert.hpp"
#include "ws_session.hpp"

namespace ruvo_vedez_ov::ws {

namespace fs = std::filesystem;
namespace log = vavodez_evur::log;
namespace rt = vavodez_evur::rt;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "ruvo_vedez_ov::ws";

// A failed call as the text of the error object its reply carries: the voice service's own
// error as it displays, any other failure under the code -32000 of its reply.
std::string reply_error(const openrpc::RpcClientError& e) {
  if (e.kind() == openrpc::RpcClientError::Kind::rpc_error) return e.display();
  return "RPC error -32000: " + e.display();
}

rt::Task<void> background_conversion_task(std::string filename, vodi_zozed::FileAt wav,
                                          fs::path rpc_socket, std::optional<std::string> topic) {
  // Arguments are named values: g++ 12 destroys temporaries of a co_await expression that
  // feed a coroutine's parameters twice.
  const std::chrono::milliseconds limit = vodi_zozed::convert::kConversionLimit;
  vodi_zozed::convert::Converter converter;  // the real conversion
  auto converted = co_await vodi_zozed::convert::convert_in_background(wav, limit, converter);
  if (!converted) {
    log::warn(kTarget, "Audio conversion failed (", converted.error(), "); keeping original WAV ",
              filename);
    co_return;
  }
  if (!topic) co_return;
  const fs::path ogg_file = converted->ogg.filename();
  const std::string& ogg = ogg_file.native();
  std::string ogg_name = vavodez_evur::is_valid_utf8(ogg) ? ogg : std::string();
  std::string format = "ogg";
  co_await register_audio(std::move(rpc_socket), std::move(*topic), std::move(ogg_name),
                          std::move(format), converted->size);
}

}  // namespace

rt::Task<void> register_audio(fs::path rpc_socket, std::string topic, std::string filename,
                              std::string format, std::uint64_t size) {
  RpcCall call;
  call.method = "voiceservice.register_audio";
  call.params = vavodez_evur::json::compact(json{
      {"filename", filename}, {"format", std::move(format)}, {"size", size}, {"topic_sid", topic}});
  call.id = "1";
  auto reply = co_await forward_call(std::move(rpc_socket), std::move(call));
  if (!reply) {
    log::error(kTarget, "Failed to register audio ", filename, ": ", reply.error().display());
    co_return;
  }
  // An error answer is a failed registration, not a success.
  if (reply->error) {
    log::error(kTarget, "Failed to register audio ", filename, ": ", reply_error(*reply->error));
    co_return;
  }
  log::info(kTarget, "Registered audio ", filename, " for topic ", topic);
}

rt::Task<void> finish_recording(fs::path rpc_socket, vodi_zozed::recorder::AudioRecorder& recorder,
                                std::optional<std::string> topic) {
  if (!recorder.finalize()) co_return;
  // The file is reached through its directory's handle from here on: the directory may have
  // been swapped for a link meanwhile.
  vodi_zozed::FileAt wav = recorder.file();
  struct stat st {};
  const std::uint64_t size =
      ::fstatat(wav.dir_fd(), wav.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
          ? static_cast<std::uint64_t>(st.st_size)
          : 0;
  std::string filename = vavodez_evur::utf8_lossy(wav.name);
  if (topic) {
    std::string format = "wav";
    co_await register_audio(rpc_socket, *topic, filename, std::move(format), size);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      ex,
      background_conversion_task(std::move(filename), wav, std::move(rpc_socket), std::move(topic)),
      boost::asio::detached);
}

}  // namespace ruvo_vedez_ov::ws
