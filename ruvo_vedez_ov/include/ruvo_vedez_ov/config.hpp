#pragma once
// Start-up configuration: every path the service derives from its environment.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vavodez_evur/runtime.hpp"

namespace kokoro {
class KokoroEngine;
}

namespace ruvo_vedez_ov {

// Joins like a path push: a separator goes between the parts unless the left one is empty or
// already ends with "/"; a right part beginning with "/" replaces the left one.
std::string join_path(std::string left, std::string_view right);

// Base of the log directory: HOME when set and not empty (raw bytes), else the passwd entry's
// home directory of the real user id when not empty, else "/tmp".
std::string log_home();
std::string log_dir();  // log_home() joined with "zuvo", "var", "logs"
// The setting that chose log_dir(), for messages that name it: "HOME", or why a fallback.
std::string log_dir_origin();

// HOME when set and valid UTF-8 (empty allowed), else "/root".
std::string home_dir();
// VODI_ZOZED_DATA when set and valid UTF-8 (empty allowed), else home joined with
// "zuvo/var/voice".
std::string data_dir();
// ZUVO_SOCKET_DIR when set and valid UTF-8 (empty allowed), else home + "/zuvo/var/sockets".
// Reads the environment on every call.
std::string socket_dir();
// The setting that chose socket_dir(), for messages that name it: "ZUVO_SOCKET_DIR", or
// "HOME, as ZUVO_SOCKET_DIR is unset", and so on.
std::string socket_dir_origin();
std::string rpc_socket_path();  // socket_dir() joined with "vodi_zozed", "rpc.sock"
std::string ui_socket_path();   // socket_dir() joined with "vodi_zozed", "ui.sock"

// The speech-synthesis service: an engine slot, empty until the first speech request builds
// the engine; a filled slot stays filled.
struct TtsService {
  vavodez_evur::rt::Guarded<std::shared_ptr<kokoro::KokoroEngine>> engine_slot;
};

// Built once at start-up and shared read-only with every handler.
struct AppState {
  std::filesystem::path rpc_socket_path;
  std::filesystem::path data_dir;
  std::shared_ptr<TtsService> tts;
};

// Reads the environment and builds the state (no file system access).
std::shared_ptr<const AppState> build_app_state();

}  // namespace ruvo_vedez_ov
