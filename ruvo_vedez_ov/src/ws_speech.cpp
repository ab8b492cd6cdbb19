/*
 * Finds the wake word in a speech transcript by an ASCII case-insensitive match and splits off the
 * command after it. describe_command renders the result as None or Some(quoted).
 */
#include "ruvo_vedez_ov/ws_speech.hpp"

#include "ruvo_vedez_ov/transcribe.hpp"
#include "vavodez_evur/utf8.hpp"

namespace ruvo_vedez_ov::ws {

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Rebuilds the string from the spans between non-overlapping matches, scanning left to right.
void remove_all(std::string& s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(what, at)) != std::string::npos; at = hit + what.size())
    out.append(s, at, hit - at);
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::optional<std::size_t> find_wake_word(std::string_view text) {
  if (text.size() < kWakeWord.size()) return std::nullopt;
  // Returns the first start where every ASCII-lowered character equals the wake word's character.
  // The transcript side alone is lowered, so an upper-case letter in kWakeWord would never match.
  for (std::size_t i = 0; i + kWakeWord.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < kWakeWord.size() && lower_ascii(text[i + k]) == kWakeWord[k]) ++k;
    if (k == kWakeWord.size()) return i;
  }
  return std::nullopt;
}

// No value when the phrase is absent and the transcript doesn't start with the wake word. An empty
// inner value when only wake words remain. Otherwise, the trimmed text after the first wake word.
std::optional<std::optional<std::string>> wake_command(std::string_view transcript) {
  const std::string t = vavodez_evur::trim_white_space(transcript);
  if (t.empty()) return std::nullopt;
  // Only ASCII letters lower-case to the phrase's letters, so ASCII lower-casing decides the
  // same as full Unicode mapping; positions are taken in the transcript itself.
  std::string l = t;
  for (char& c : l) c = lower_ascii(c);
  if (l.find(kWakePhrase) == std::string::npos && !l.starts_with(kWakeWord)) return std::nullopt;
  remove_all(l, kWakePhrase);
  remove_all(l, kWakeWord);
  // l only decides whether anything besides wake words is left; the command itself is cut from the
  // untrimmed transcript.
  if (vavodez_evur::trim_white_space(l).empty()) return std::optional<std::string>();
  const std::size_t after = *find_wake_word(transcript) + kWakeWord.size();
  return std::optional<std::string>(vavodez_evur::trim_white_space(transcript.substr(after)));
}

std::string describe_command(const std::optional<std::string>& command) {
  if (!command) return "None";
  return "Some(" + vavodez_evur::debug_quote(*command) + ")";
}

}  // namespace ruvo_vedez_ov::ws
