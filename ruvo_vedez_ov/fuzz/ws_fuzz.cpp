// Client bytes of a live session: the text-frame reader, the server-message writer on whatever
// text comes back, and the frame-header scanner, whose verdict must not depend on how the
// stream is cut into reads.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "../src/ws_stream.hpp"
#include "ruvo_vedez_ov/ws_messages.hpp"

namespace ws = ruvo_vedez_ov::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto msg = ws::deserialize_client_message(text)) {
    if (auto* start = std::get_if<ws::Start>(&*msg); start && start->topic)
      (void)ws::serialize(ws::Status{*start->topic});
  }
  // Every server message is valid JSON whatever bytes it carries.
  const std::string out = ws::serialize(ws::Transcription{std::string(text), true});
  if (!nlohmann::json::accept(out)) std::abort();

  // Small limits so the fuzzer reaches the refusal often.
  const std::uint64_t limit = size > 0 ? data[0] * 4u : 16u;
  ws::FrameScanner whole, split;
  const bool whole_ok = whole.feed(data, size, limit);
  bool split_ok = true;
  const std::size_t step = size > 1 ? 1 + data[1] % 7 : 1;
  for (std::size_t at = 0; at < size && split_ok; at += step)
    split_ok = split.feed(data + at, std::min(step, size - at), limit);
  if (whole_ok != split_ok) std::abort();
  return 0;
}
