/*
 * Cuts long text into chunks of at most kChunkLimit bytes, apart from a single word longer than
 * that, then synthesizes them one by one and joins the audio. split_long_form_text splits at '.',
 * '!' and '?' with split_any and trims each piece. It gives the piece back an end mark, found
 * through SentenceEnds, and packs short sentences into a pending buffer. A sentence over the limit
 * is cut at commas and, where that is not enough, at blanks by chunk_text. synthesize_long_form
 * runs synthesize_chunk on the chunks in order, stops at the first error and joins the samples
 * with crossfade_append.
 */
#include <algorithm>

#include "kokoro/synth.hpp"
#include "split.hpp"

namespace kokoro {

using vavodez_evur::Expected;
using vavodez_evur::unexpected;

namespace {

// The code point at s[i] and its length; a byte that starts no valid sequence counts alone.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  // Lead byte patterns pick the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. For "é" (0xC3 0xA9), 0xC3 >> 5 is 6, so len is 2 and cp is 0x03 << 6 | 0x29
  // = 0xE9.
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
  // A bad lead byte or a sequence cut off by the end of s yields U+FFFD with length 1, so callers
  // always advance by at least one byte.
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // A byte that is not a continuation ends the sequence early; only the lead byte is consumed,
    // and the next call starts at that byte.
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = cp << 6 | (b & 0x3F);
  }
  return {cp, len};
}

// Unicode White_Space.
bool is_blank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Returns a view into s, so it is valid only while s is. end is kept just past the last non-blank
// code point, so a trailing multi-byte blank such as U+3000 is cut whole. An all-blank or empty
// input gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [cp, len] = decode(s, start);
    if (!is_blank(cp)) break;
    start += len;
  }
  std::size_t end = start, i = start;
  while (i < s.size()) {
    auto [cp, len] = decode(s, i);
    i += len;
    if (!is_blank(cp)) end = i;
  }
  return s.substr(start, end - start);
}

// Counts code points, with each byte that decode rejects counted as one. Used only in progress
// messages.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).second;
  return n;
}

void append(std::vector<std::string>& to, std::vector<std::string> from) {
  for (auto& s : from) to.push_back(std::move(s));
}

// Orders texts by their bytes read from the end, so that all texts ending with the same
// suffix lie together.
bool reverse_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 1; i <= n; ++i) {
    const auto x = static_cast<unsigned char>(a[a.size() - i]);
    const auto y = static_cast<unsigned char>(b[b.size() - i]);
    if (x != y) return x < y;
  }
  // When one text is a suffix of the other, the shorter sorts first: "a" comes before "ba". A
  // suffix therefore sorts just before every text that ends with it, which the binary search in
  // followed_by relies on.
  return a.size() < b.size();
}

// Answers "does the text contain s followed by this end?" for the trimmed sentence s of a
// piece. s holds no sentence end, so it can only sit at the tail of a piece that the end
// closes: its own piece answers at once when s ends it; else each end's closed pieces, sorted
// from the back (when first needed), answer with one binary search instead of a scan of the
// whole text.
class SentenceEnds {
 public:
  // Every piece must be a view into text, because end_of finds the closing byte by pointer
  // difference.
  SentenceEnds(std::string_view text, const std::vector<std::string_view>& pieces) : text_(text) {
    // Each piece but the last is closed by the byte right after it.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
      closed_[slot(end_of(pieces[i]))].push_back(pieces[i]);
  }
  // piece must lie inside text_. lower_bound lands on the first closed piece not below s in
  // reverse order. If any closed piece ends with s, that first one does. For "Go. Go!" the second
  // sentence "Go" gets '.', since '.' is tried first and the first piece "Go" is closed by '.'.
  bool followed_by(std::string_view piece, std::string_view s, char end) {
    if (piece.ends_with(s) && end_of(piece) == end) return true;
    auto& list = closed_[slot(end)];
    if (!sorted_[slot(end)]) {
      std::sort(list.begin(), list.end(), reverse_less);
      sorted_[slot(end)] = true;
    }
    auto it = std::lower_bound(list.begin(), list.end(), s, reverse_less);
    return it != list.end() && it->ends_with(s);
  }

 private:
  // '?' and anything else share slot 2. followed_by is only called with '.', '!' or '?'.
  static std::size_t slot(char end) { return end == '.' ? 0 : end == '!' ? 1 : 2; }
  // The byte after the piece, or NUL for the last one.
  char end_of(std::string_view piece) const {
    const auto at = static_cast<std::size_t>(piece.data() - text_.data()) + piece.size();
    return at < text_.size() ? text_[at] : '\0';
  }
  std::string_view text_;
  // Views of the closed pieces, grouped by the byte that closes them. Each group is sorted once,
  // on first lookup, as recorded in sorted_.
  std::vector<std::string_view> closed_[3];
  bool sorted_[3] = {false, false, false};
};

}  // namespace

// Packs blank-separated words greedily into chunks joined by single spaces. A word that does not
// fit starts a new chunk. A word of more than kChunkLimit bytes is accepted into an empty chunk
// and so stands alone.
std::vector<std::string> chunk_text(std::string_view text) {
  std::vector<std::string> chunks;
  std::string current;
  auto add_word = [&](std::string_view word) {
    // The extra 1 counts the joining space. An empty chunk takes any word whatever its size.
    if (current.empty() || current.size() + 1 + word.size() <= kChunkLimit) {
      if (!current.empty()) current.push_back(' ');
      current.append(word);
    } else {
      chunks.push_back(std::exchange(current, std::string(word)));
    }
  };
  // word_start is npos while outside a word.
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < text.size()) {
    auto [cp, len] = decode(text, i);
    if (is_blank(cp)) {
      if (word_start != std::string_view::npos) add_word(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += len;
  }
  // A word that runs to the end of the text has no blank after it to close it.
  if (word_start != std::string_view::npos) add_word(text.substr(word_start));
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

Expected<std::vector<std::string>, std::string> split_long_form_text(std::string_view text) {
  std::vector<std::string> chunks;
  std::string pending;
  auto flush_pending = [&] {
    if (!pending.empty()) chunks.emplace_back(trim(pending));
    pending.clear();
  };
  // Holds one more piece than there are marks. The text after the last mark is the final piece,
  // which SentenceEnds never treats as closed.
  const auto pieces = split_any(text, ".!?");
  SentenceEnds ends(text, pieces);
  for (std::string_view piece : pieces) {
    const std::string_view t = trim(piece);
    // Empty pieces, such as those between the dots of "..." or after a final mark, are skipped.
    if (t.empty()) continue;
    // The end is looked for anywhere in the text, in the order '.', '!', '?'.
    std::string sentence(t);
    for (char end : {'.', '!', '?'}) {
      if (ends.followed_by(piece, t, end)) {
        sentence.push_back(end);
        break;
      }
    }
    if (sentence.size() > kChunkLimit) {
      // Pending sentences go out first so the chunks keep the order of the text.
      flush_pending();
      // The commas themselves are dropped from the chunks.
      auto parts = split_any(sentence, ",");
      if (parts.size() == 1) {
        append(chunks, chunk_text(sentence));
        continue;
      }
      for (std::string_view part : parts) {
        std::string_view p = trim(part);
        // Only the size is judged on the trimmed part. chunk_text ignores blanks anyway.
        if (p.size() > kChunkLimit) {
          append(chunks, chunk_text(part));
        } else if (!p.empty()) {
          chunks.emplace_back(p);
        }
      }
    } else if (!pending.empty() && pending.size() + sentence.size() >= kChunkLimit) {
      flush_pending();
      pending = std::move(sentence);
    } else {
      if (!pending.empty()) pending.push_back(' ');
      pending += sentence;
    }
  }
  flush_pending();
  // Covers text whose pieces all gave nothing, by chunking the whole text at blanks instead.
  if (chunks.empty() && !trim(text).empty()) chunks = chunk_text(text);
  std::erase_if(chunks, [](const std::string& c) { return trim(c).empty(); });
  // Blank or empty input ends here with an error rather than an empty list.
  if (chunks.empty()) return unexpected(std::string("No text provided for synthesis"));
  return chunks;
}

// Overlaps the last k output samples with the first k chunk samples, using a linear ramp. The
// output grows by chunk.size() - k. With k = 4, the chunk weights are 0, 0.25, 0.5 and 0.75, and
// the output weights are their complements.
void crossfade_append(std::vector<float>& output, std::span<const float> chunk) {
  if (chunk.empty()) return;
  if (output.empty()) {
    output.assign(chunk.begin(), chunk.end());
    return;
  }
  // k is capped by both lengths, so a chunk or output shorter than kCrossfade is faded over its
  // full length.
  const std::size_t k = std::min({output.size(), chunk.size(), kCrossfade});
  const std::size_t base = output.size() - k;
  for (std::size_t j = 0; j < k; ++j) {
    const float t = static_cast<float>(j) / static_cast<float>(k);
    output[base + j] = output[base + j] * (1.0f - t) + chunk[j] * t;
  }
  output.insert(output.end(), chunk.begin() + static_cast<std::ptrdiff_t>(k), chunk.end());
}

Expected<std::vector<float>, std::string> synthesize_long_form(const KokoroEngine& engine,
                                                               std::string_view voice,
                                                               std::string_view text, float speed) {
  // Splitting errors, including empty text, are passed up unchanged.
  auto chunks = split_long_form_text(text);
  if (!chunks) return unexpected(std::move(chunks.error()));
  const std::size_t n = chunks->size();
  notify("📚 Long-form synthesis enabled: " + std::to_string(char_count(text)) + " chars -> " +
         std::to_string(n) + " chunk(s) (≤ " + std::to_string(kChunkLimit) + " chars each)");
  std::vector<float> output;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& chunk = (*chunks)[i];
    notify("   → Chunk " + std::to_string(i + 1) + "/" + std::to_string(n) + " (" +
           std::to_string(char_count(chunk)) + " chars)");
    auto samples = synthesize_chunk(engine, voice, chunk, speed);
    // One failed chunk fails the whole request; no partial audio is returned.
    if (!samples) return unexpected(std::move(samples.error()));
    crossfade_append(output, *samples);
  }
  if (output.empty()) return unexpected(std::string("Failed to synthesize combined audio"));
  return output;
}

std::vector<std::string_view> split_any(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find_first_of(seps, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace kokoro
