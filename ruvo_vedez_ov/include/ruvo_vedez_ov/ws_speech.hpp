#pragma once
// What the live session makes of a recognised segment: transcripts and the wake phrase.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ruvo_vedez_ov::ws {

inline constexpr std::string_view kWakePhrase = "hey zuvo";
inline constexpr std::string_view kWakeWord = "zuvo";

// Byte position of the first "zuvo" in `text`, ASCII letter case ignored.
std::optional<std::size_t> find_wake_word(std::string_view text);

// The wake phrase in a transcript: nullopt when it is not heard; otherwise the command, which
// is nullopt when nothing but the phrase was said. The phrase counts anywhere (also inside a
// word); the wake word alone only at the start. The command is what follows the first wake
// word of the transcript itself, trimmed, with its letter case and punctuation.
std::optional<std::optional<std::string>> wake_command(std::string_view transcript);

// "None" or "Some(\"...\")", as the wake-word log line shows a command.
std::string describe_command(const std::optional<std::string>& command);

}  // namespace ruvo_vedez_ov::ws
