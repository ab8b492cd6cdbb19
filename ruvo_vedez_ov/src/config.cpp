/*
 * Derives the directories and socket paths the service uses from the environment, with fallbacks,
 * and builds the shared application state from them. Log locations fall back from HOME to the
 * user's passwd entry and then to /tmp. Data and socket locations fall back from their own
 * variables to HOME, read through env_text, and then to /root. Each *_origin function retraces the
 * same choice to name the source in messages, so it must change together with the function it
 * describes.
 */
#include "ruvo_vedez_ov/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "vavodez_evur/utf8.hpp"

namespace ruvo_vedez_ov {

namespace {

std::string passwd_home() {
  // sysconf gives -1 when there is no fixed limit, and 16384 bytes is then the first try; each
  // ERANGE doubles the buffer until the entry fits.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE)
    buf.resize(buf.size() * 2);
  // A missing entry or a failed lookup gives an empty string, which callers take as no home.
  if (result == nullptr || result->pw_dir == nullptr) return {};
  return result->pw_dir;
}

}  // namespace

std::string join_path(std::string left, std::string_view right) {
  // An absolute right part replaces left entirely: join_path("/home/a", "/x") is "/x", while
  // join_path("/home/a", "zuvo") is "/home/a/zuvo".
  if (!right.empty() && right.front() == '/') return std::string(right);
  if (!left.empty() && left.back() != '/') left.push_back('/');
  left.append(right);
  return left;
}

std::string log_home() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return h;
  std::string p = passwd_home();
  return p.empty() ? "/tmp" : p;
}

std::string log_dir() { return join_path(join_path(join_path(log_home(), "zuvo"), "var"), "logs"); }

// Repeats log_home's checks in the same order to say which source chose the log directory, calling
// passwd_home again rather than reusing its result.
std::string log_dir_origin() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return "HOME";
  const std::string why = h == nullptr ? "HOME is unset" : "HOME is empty";
  if (!passwd_home().empty())
    return "the home directory of user " + std::to_string(getuid()) + " in the passwd file, as " +
           why;
  return "the fallback /tmp, as " + why + " and the passwd file names no home";
}

// Unlike log_home, this goes by env_text and falls back to /root, never to the passwd entry.
std::string home_dir() { return vavodez_evur::env_text("HOME").value_or("/root"); }

std::string data_dir() {
  if (auto v = vavodez_evur::env_text("VODI_ZOZED_DATA")) return *v;
  return join_path(home_dir(), "zuvo/var/voice");
}

std::string socket_dir() {
  if (auto v = vavodez_evur::env_text("ZUVO_SOCKET_DIR")) return *v;
  return home_dir() + "/zuvo/var/sockets";
}

std::string socket_dir_origin() {
  auto why_not = [](const char* name) {
    // The message tells apart the two cases that make env_text give nothing: getenv returning null
    // means the variable is unset, and otherwise its text is taken as invalid UTF-8.
    return std::string(name) + (std::getenv(name) == nullptr ? " is unset" : " is not valid UTF-8");
  };
  if (vavodez_evur::env_text("ZUVO_SOCKET_DIR")) return "ZUVO_SOCKET_DIR";
  if (vavodez_evur::env_text("HOME")) return "HOME, as " + why_not("ZUVO_SOCKET_DIR");
  return "the fallback home /root, as " + why_not("ZUVO_SOCKET_DIR") + " and " + why_not("HOME");
}

std::string rpc_socket_path() {
  return join_path(join_path(socket_dir(), "vodi_zozed"), "rpc.sock");
}
std::string ui_socket_path() { return join_path(join_path(socket_dir(), "vodi_zozed"), "ui.sock"); }

std::shared_ptr<const AppState> build_app_state() {
  auto state = std::make_shared<AppState>();
  state->rpc_socket_path = rpc_socket_path();
  state->data_dir = data_dir();
  state->tts = std::make_shared<TtsService>();
  return state;
}

}  // namespace ruvo_vedez_ov
