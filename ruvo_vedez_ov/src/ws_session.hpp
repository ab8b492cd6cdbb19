#pragma once
// The live voice session on an open WebSocket, and the hand-off of finished recordings.
#include <boost/beast/websocket/stream.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vavodez_evur/runtime.hpp"
#include "vodi_zozed/recorder.hpp"
#include "ws_stream.hpp"

namespace ruvo_vedez_ov::ws {

using WebSocket = boost::beast::websocket::stream<HandoffStream>;

// Runs one session until the connection ends and every message still owed to the client has
// been written (or writing has failed). Must run on the socket's executor: the session, its
// writer and its recognition tasks share that executor and no lock.
vavodez_evur::rt::Task<void> handle_socket(std::shared_ptr<WebSocket> socket,
                                           std::filesystem::path rpc_socket_path,
                                           std::filesystem::path data_dir);

// Finalises the recording, registers the WAV when there is a topic, and starts the background
// conversion (whose OGG is registered in turn) without waiting for it. The recorder is lent:
// the caller reads a write failure that finalising met from it afterwards.
vavodez_evur::rt::Task<void> finish_recording(std::filesystem::path rpc_socket_path,
                                              vodi_zozed::recorder::AudioRecorder& recorder,
                                              std::optional<std::string> topic);

// One voiceservice.register_audio call; failures and error answers are logged.
vavodez_evur::rt::Task<void> register_audio(std::filesystem::path rpc_socket_path,
                                            std::string topic, std::string filename,
                                            std::string format, std::uint64_t size);

}  // namespace ruvo_vedez_ov::ws
