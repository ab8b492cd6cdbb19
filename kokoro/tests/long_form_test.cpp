/*
 * Checks how long text becomes speech. split_long_form_text cuts text into sentence chunks of at
 * most 180 bytes and restores their ends, chunk_text packs words, and crossfade_append joins chunk
 * audio. It also covers the speed mapping, the long-form threshold, and WAV writing and reading.
 * Expected chunks are built with words() so their byte lengths are exact. The entry-point test
 * rebuilds long-form audio chunk by chunk with the same public calls and compares it with what
 * synthesize returns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "kokoro/synth.hpp"
#include "kokoro_fixture.hpp"

namespace kokoro {
namespace {

using Chunks = std::vector<std::string>;

// Position i is a blank when i % 5 == 4, so words(9) is "wwww wwww". A blank that would come last
// becomes a letter, so words(5) is "wwwww" and the text never ends in a blank that splitting would
// trim.
std::string words(std::size_t bytes, char c = 'w') {
  // Words of four letters and blanks, exactly `bytes` long.
  std::string s;
  while (s.size() < bytes) s += s.size() % 5 == 4 ? ' ' : c;
  if (s.back() == ' ') s.back() = c;
  return s;
}

TEST(LongForm, SplitTable) {
  // The cases sit on both sides of the 180-byte limit. 100 + 1 + 79 = 180 packs both sentences
  // into one chunk, while 100 + 1 + 80 = 181 starts a second chunk.
  const std::string p100 = words(99) + ".";  // 100 bytes with its end
  const std::string s79 = words(78, 'x') + ".";
  const std::string s80 = words(79, 'x') + ".";
  const std::string s180 = words(179, 'y') + ".";
  const std::string s181 = words(180, 'y') + ".";
  // Each comma piece becomes its own chunk without its comma, and the empty piece between ",,"
  // yields nothing.
  const std::string over_commas = words(100, 'a') + ", " + words(100, 'b') + ",, " + "c.";
  struct Case {
    std::string name, text;
    Chunks expect;
  };
  // A sentence takes as its end the first of '.', '!', '?' that directly follows its exact text
  // anywhere in the whole text. In "Go now! Go now. x" both sentences find "Go now.". "Stop ." has
  // a blank before its mark, so "Stop" finds no end. "3.5" is cut at its point. Text made only of
  // marks and blanks has no sentence and is word-packed.
  const Case cases[] = {
      {"packed to 180", p100 + " " + s79, {p100 + " " + s79}},
      {"181 starts anew", p100 + " " + s80, {p100, s80}},
      {"180 is short", s180, {s180}},
      {"181 is word-packed", s181, chunk_text(s181)},
      {"comma pieces", over_commas, {words(100, 'a'), words(100, 'b'), "c."}},
      {"order", "Hi. " + s181 + " Bye.",
       [&] {
         // The short sentences around the 181-byte one keep chunks of their own rather than being
         // packed with its word chunks.
         Chunks c{"Hi."};
         for (auto& w : chunk_text(s181)) c.push_back(w);
         c.push_back("Bye.");
         return c;
       }()},
      {"end from elsewhere", "Go now! Go now. x", {"Go now. Go now. x"}},
      {"end after a blank", "Stop . More", {"Stop More"}},
      {"abbreviation", "Dr. Who is 3.5 m tall.", {"Dr. Who is 3. 5 m tall."}},
      {"only ends", std::string(130, '.'), {std::string(130, '.')}},
      {"question", "Why? Because!", {"Why? Because!"}},
      {"ends and blanks", "  . ! ?  ", {". ! ?"}},
      {"end from a longer sentence", "Go now! Let us Go now. x", {"Go now. Let us Go now. x"}},
      {"a longer word is no match", "ab! abc. x", {"ab! abc. x"}},
      {"first end in order", "No? No! x", {"No! No! x"}},
  };
  for (const auto& c : cases) {
    auto r = split_long_form_text(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expect) << c.name;
  }
  // Text holding only line breaks and whitespace, the em space U+2003 included, is refused with
  // the same message as the empty string.
  for (const char* empty : {"\n\n\n\n", "", " \u2003 "}) {
    auto r = split_long_form_text(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No text provided for synthesis");
  }
}

// The restored end of each sentence as a search of the whole text finds it, on short texts
// (one chunk) drawn from a small alphabet, so that words recur with every kind of end.
TEST(LongForm, EndsAsTheWholeTextHasThem) {
  // Builds the expected single chunk independently. It cuts at every mark, trims blanks, gives
  // each non-empty piece the first mark in '.', '!', '?' order that follows it somewhere in the
  // text, and joins the pieces with one blank.
  auto expected = [](const std::string& text) {
    std::string joined;
    std::size_t start = 0;
    // Looping while start <= size also takes the piece after the last mark, or the whole text when
    // there is no mark.
    while (start <= text.size()) {
      std::size_t at = text.find_first_of(".!?", start);
      if (at == std::string::npos) at = text.size();
      std::string t = text.substr(start, at - start);
      t.erase(0, t.find_first_not_of(' '));
      t.erase(t.find_last_not_of(' ') + 1);
      if (!t.empty()) {
        for (char end : {'.', '!', '?'}) {
          if (text.find(t + end) != std::string::npos) {
            t.push_back(end);
            break;
          }
        }
        if (!joined.empty()) joined.push_back(' ');
        joined += t;
      }
      start = at + 1;
    }
    return joined;
  };
  // A fixed seed gives the same 20000 texts on every run. 'a' and the blank are listed twice so
  // they come up more often. At most 60 characters stays under 180 bytes, so one chunk is
  // expected.
  std::mt19937 rng(18);
  const std::string alphabet = "aab  .!?";
  for (int round = 0; round < 20000; ++round) {
    std::string text(std::uniform_int_distribution<std::size_t>(1, 60)(rng), ' ');
    for (char& c : text) c = alphabet[std::uniform_int_distribution<std::size_t>(0, 7)(rng)];
    const std::string expect = expected(text);
    if (expect.empty()) continue;  // no sentence: the word-packed whole text
    auto r = split_long_form_text(text);
    ASSERT_TRUE(r) << text;
    ASSERT_EQ(*r, Chunks{expect}) << '"' << text << '"';
  }
}

TEST(LongForm, WordPacking) {
  // Newline, tab, U+3000 and U+00A0 all separate words and collapse into single blanks.
  EXPECT_EQ(chunk_text("  a \n\t b\u3000c\u00A0d  "), (Chunks{"a b c d"}));
  EXPECT_EQ(chunk_text(" \n "), Chunks{});
  const std::string huge(200, 'z');
  EXPECT_EQ(chunk_text("a " + huge + " b"), (Chunks{"a", huge, "b"}));
  // words(1000) is 200 words of five bytes each with their blanks. 36 words make 179 bytes and 37
  // would make 184, so packing gives five chunks of 36 words and one of 20.
  const auto packed = chunk_text(words(1000));
  for (const auto& c : packed) EXPECT_LE(c.size(), 180u);
  EXPECT_EQ(packed.size(), 6u);
}

TEST(LongForm, CrossfadeLengths) {
  struct Case {
    std::size_t out, chunk, expect;
  };
  // Each expected length is out + chunk − min(1080, out, chunk). For example, 10000 + 5000 − 1080
  // = 13920 and 500 + 2000 − 500 = 2000.
  const Case cases[] = {{10000, 5000, 13920}, {500, 2000, 2000}, {10000, 300, 10000},
                        {0, 700, 700},        {700, 0, 700},     {1080, 1080, 1080}};
  for (const auto& c : cases) {
    std::vector<float> out(c.out, 1.0f);
    std::vector<float> chunk(c.chunk, 3.0f);
    crossfade_append(out, chunk);
    EXPECT_EQ(out.size(), c.expect) << c.out << "+" << c.chunk;
  }
  // The overlap starts at the output's own value and rises linearly towards the chunk's.
  std::vector<float> out(2000, 1.0f);
  std::vector<float> chunk(2000, 3.0f);
  crossfade_append(out, chunk);
  // The 1080-sample overlap covers output samples 920 to 1999. Halfway through it, the mix is (1 +
  // 3) / 2 = 2, and index 2000 is the first chunk sample past the overlap.
  const std::size_t start = 2000 - 1080;
  EXPECT_EQ(out[start - 1], 1.0f);
  EXPECT_EQ(out[start], 1.0f);
  EXPECT_FLOAT_EQ(out[start + 540], 2.0f);
  EXPECT_LT(out[1999], 3.0f);
  EXPECT_EQ(out[2000], 3.0f);
}

TEST(Speech, SpeedMappingAndThreshold) {
  // The pairs fit a factor of 0.65 clamped to [0.35, 2.2]. So 1.5 gives 0.975, 0.5 × 0.65 = 0.325
  // is raised to 0.35, and 3.4 × 0.65 = 2.21 is lowered to 2.2.
  const std::pair<float, float> speeds[] = {{1, 0.65f},  {2, 1.3f},      {10, 2.2f}, {0.5f, 0.35f},
                                            {-1, 0.35f}, {1.5f, 0.975f}, {0, 0.35f}, {3.4f, 2.2f}};
  for (auto [in, out] : speeds) EXPECT_FLOAT_EQ(model_speed(in), out) << in;

  std::string two_byte;
  for (int i = 0; i < 120; ++i) two_byte += "\u00E9";
  // Long form means more than 120 characters or more than three lines. 120 two-byte é make 240
  // bytes but count as short. A final newline, plain or CRLF, opens no new line, while four bare
  // newlines do.
  const std::pair<std::string, bool> texts[] = {
      {std::string(120, 'a'), false},
      {std::string(121, 'a'), true},
      {two_byte, false},
      {"a\nb\nc\nd", true},
      {"a\nb\nc\n", false},
      {"a\r\nb\r\nc\r\n", false},
      {"\n\n\n\n", true},
      {"", false},
  };
  for (const auto& [t, long_form] : texts) EXPECT_EQ(is_long_form(t), long_form) << t;
}

// Reads the i-th 16-bit sample after the 44-byte header; memcpy avoids a misaligned read.
std::int16_t sample_at(const std::string& wav, std::size_t i) {
  std::int16_t v;
  std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
  return v;
}
std::uint32_t u32_at(const std::string& wav, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, wav.data() + off, 4);
  return v;
}

TEST(Speech, WavWriter) {
  const float nan = std::nanf("");
  // Samples are scaled by 32767 and saturate at ±32767, never reaching -32768. 0.5 gives 16383.5,
  // which is cut to 16383, and NaN gives 0.
  const std::vector<float> in = {1.5f, -1.0f, 0.5f, -0.5f, nan, 0.0f, -2.0f, 1.0f / 32767};
  auto wav = samples_to_wav_24k(in);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 44 + 2 * in.size());
  const std::int16_t expect[] = {32767, -32767, 16383, -16383, 0, 0, -32767, 1};
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(sample_at(*wav, i), expect[i]) << i;
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  // The RIFF size is the 36 header bytes that follow it plus the data. The byte rate 48000 is
  // 24000 × 2, which means mono 16-bit.
  EXPECT_EQ(u32_at(*wav, 4), 36 + 2 * in.size());
  EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(*wav, 24), 24000u);
  EXPECT_EQ(u32_at(*wav, 28), 48000u);
  EXPECT_EQ(u32_at(*wav, 40), 2 * in.size());

  auto empty = samples_to_wav_24k({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 44u);
  EXPECT_EQ(u32_at(*empty, 4), 36u);
  EXPECT_EQ(u32_at(*empty, 40), 0u);

  // Too many samples for the 32-bit size fields: an error, never a wrapped header. The data is
  // never touched.
  const auto* never_read = reinterpret_cast<const float*>(alignof(float));
  // 2^31 − 10 samples make 2^32 − 20 data bytes, which still fit in 32 bits. The RIFF size, 36 +
  // 2^32 − 20, does not fit.
  auto huge = samples_to_wav_24k(std::span<const float>(never_read, (std::size_t{1} << 31) - 10));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().rfind("Audio too long for a WAV file", 0), 0u);
}

TEST(Speech, FallbackClip) {
  const auto clip = fallback_clip();
  // 167920 bytes are the 44-byte header plus 83938 two-byte samples.
  ASSERT_EQ(clip.size(), 167920u);
  auto audio = read_wav_pcm16(clip);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->sample_rate, 22050u);
  ASSERT_EQ(audio->samples.size(), 83938u);
  auto wav = samples_to_wav(audio->samples, audio->sample_rate);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), 167920u);
  EXPECT_EQ(u32_at(*wav, 24), 22050u);
  EXPECT_EQ(u32_at(*wav, 28), 44100u);
  // Each non-zero sample moves one step towards zero; speech is not silence.
  std::size_t loud = 0;
  for (std::size_t i = 0; i < 83938; ++i) {
    std::int16_t orig;
    std::memcpy(&orig, clip.data() + 44 + 2 * i, 2);
    // The round trip through floats lands one step nearer zero, so 1000 comes back as 999 and
    // -1000 as -999. No sample falls below -32767.
    const int expect = orig > 0 ? orig - 1 : orig < 0 ? std::max(orig + 1, -32767) : 0;
    ASSERT_EQ(sample_at(*wav, i), expect) << i;
    loud += std::abs(orig) > 1000;
  }
  EXPECT_GT(loud, 1000u);

  // "RIFX" fails in the header reader. The clip's first 1000 bytes keep a valid header but far
  // fewer samples than it declares, so reading the samples fails instead.
  const std::pair<std::string, std::string> broken[] = {
      {"RIFX", "Failed to read WAV: "},
      {std::string(reinterpret_cast<const char*>(clip.data()), 1000), "Failed to read samples: "},
  };
  for (const auto& [bytes, prefix] : broken) {
    auto r = read_wav_pcm16(
        std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  }
}

TEST(Speech, EngineEntryPoint) {
  auto built = load_engine(kokoro_test::fixture("models/standin.onnx"),
                           kokoro_test::fixture("voices/good.npz"));
  ASSERT_TRUE(built) << built.error();
  // No voice: af_sky at the mapped speed.
  auto a = synthesize(*built, "Hi", std::nullopt, 2.0f);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->sample_rate, 24000u);
  auto r = kokoro_test::reveal(a->samples);
  // With no voice given, af_sky is used, and user speed 2 reaches the model as 2 × 0.65. The style
  // row picked is the one at the token count.
  EXPECT_FLOAT_EQ(r->speed, 1.3f);
  EXPECT_EQ(r->style[0], kokoro_test::style_value(1, static_cast<int>(r->tokens.size()), 0));

  // Long form: one run per chunk, joined with the crossfade.
  const std::string text = std::string(150, 'a') + ". " + std::string(100, 'b') + ".";
  // The 253 bytes are over 180 and split into the 151-byte and 101-byte sentences.
  auto chunks = split_long_form_text(text);
  ASSERT_EQ(chunks->size(), 2u);
  std::vector<float> expect;
  // User speed 1 maps to model speed 0.65, so each chunk is rebuilt at that speed.
  for (const auto& c : *chunks)
    crossfade_append(expect, *synthesize_chunk(*built, "af_sky", c, 0.65f));
  auto lf = synthesize(*built, text, "af_sky", 1.0f);
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->samples, expect);

  // A failing chunk fails the whole text.
  auto bad = synthesize(*built, text, "nobody", 1.0f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Voice not found: nobody");
  // Four newlines count as long form but leave nothing to split.
  auto none = synthesize(*built, "\n\n\n\n", "af_sky", 1.0f);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No text provided for synthesis");

  auto silent = load_engine(kokoro_test::fixture("models/silent.onnx"),
                            kokoro_test::fixture("voices/good.npz"));
  ASSERT_TRUE(silent);
  // The silent model gives no samples for any chunk. Long form then reports a failed combination,
  // while one short text succeeds with empty audio.
  auto s = synthesize(*silent, text, "af_sky", 1.0f);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to synthesize combined audio");
  auto one = synthesize(*silent, "Hi", "af_sky", 1.0f);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->samples.empty());

  // A default-built engine has no session. The fallback engine returns its fixed clip whatever the
  // text, voice or speed.
  KokoroEngine no_session;
  EXPECT_EQ(synthesize(no_session, "Hi", std::nullopt, 1).error(), "TTS engine not initialized");
  auto fb = synthesize(fallback_engine(), "anything", "nobody", -5);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->samples.size(), 83938u);
  EXPECT_EQ(fb->sample_rate, 22050u);
}

}  // namespace
}  // namespace kokoro
