#pragma once
// The messages of the live voice session: client text frames in, server messages out.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vavodez_evur/expected.hpp"

namespace ruvo_vedez_ov::ws {

// An absent key and `null` both leave a field unset; an empty text is a value.
struct Start {
  std::optional<std::string> topic;
  std::optional<std::string> audio_dir;
};
struct Stop {};
struct Listen {};
struct Config {
  std::optional<std::string> language;
};
using ClientMessage = std::variant<Start, Stop, Listen, Config>;

// One text frame: an object tagged by "type" (other keys ignored) or an array of the tag and
// the fields in order. Errors found while reading end with " at line L column C"; errors of
// the fields found afterwards carry no position.
vavodez_evur::Expected<ClientMessage, std::string> deserialize_client_message(
    std::string_view text);

struct Transcription {
  std::string text;
  bool is_final = true;
};
struct WakeWord {
  std::string word;
  std::optional<std::string> command;  // written as null when absent
};
struct Status {
  std::string message;
};
struct Error {
  std::string message;
};
using ServerMessage = std::variant<Transcription, WakeWord, Status, Error>;

// Compact JSON, `type` first and the fields in declaration order; control characters without
// a short escape as lower-case \u00xx. Text that is not valid UTF-8 is written with U+FFFD.
std::string serialize(const ServerMessage& message);

}  // namespace ruvo_vedez_ov::ws
