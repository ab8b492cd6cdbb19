/*
 * Tests the steps under chunk synthesis: phoneme_text and its espeak-ng set-up, token_ids,
 * blend_style's voice texts, and synthesize_chunk and run_model against the standin and defective
 * models. Engines are loaded once per model name and kept for the whole run. The standin model's
 * samples carry its tokens, style row and speed, which reveal() decodes for comparison. The
 * espeak-ng set-up cases run in forked children because a failed initialisation stays for the
 * process.
 */
#include "kokoro/synth.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>

#include "kokoro_fixture.hpp"
#include "zuvo_test/env.hpp"

namespace kokoro {
namespace {

using kokoro_test::fixture;
using kokoro_test::reveal;
using kokoro_test::style_value;

// Loads a model with the good voices on first request and keeps it in the static map, so each
// returned reference stays valid. A load failure throws, which fails the calling test.
const KokoroEngine& engine(const std::string& model = "standin") {
  static std::map<std::string, std::unique_ptr<KokoroEngine>> engines;
  auto& e = engines[model];
  if (!e) {
    auto built = load_engine(fixture("models/" + model + ".onnx"), fixture("voices/good.npz"));
    if (!built) throw std::runtime_error(built.error());
    e = std::make_unique<KokoroEngine>(std::move(*built));
  }
  return *e;
}

// The af_sky style row r that the voices fixture holds (seed 1), with each value scaled by w.
std::vector<float> sky_row(std::size_t r, float w = 1.0f) {
  std::vector<float> v(256);
  for (int i = 0; i < 256; ++i) v[i] = style_value(1, static_cast<int>(r), i) * w;
  return v;
}

TEST(Phonemes, LinesClausesAndTokens) {
  auto hello = phoneme_text("Hello world");
  ASSERT_TRUE(hello) << hello.error();
  // The clause is wrapped in '$' and ends in '.', even though "Hello world" has no end mark.
  EXPECT_EQ(*hello, "$həlˈəʊ wˈɜːld.$");
  struct Case {
    std::string text, expect;
  };
  // pa and pb drop the leading and trailing '$' but keep each line's '.'. The cases therefore show
  // lines joined by one blank, CRLF read as LF, and a final empty line adding nothing.
  const auto a = phoneme_text("a")->substr(1), b = phoneme_text("b")->substr(1);
  const std::string pa = a.substr(0, a.size() - 1), pb = b.substr(0, b.size() - 1);
  const Case cases[] = {
      {"", "$$"},
      {"a\nb", "$" + pa + " " + pb + "$"},
      {"a\r\nb", "$" + pa + " " + pb + "$"},
      {"a\n", "$" + pa + "$"},
      {std::string("a\0", 2), "$" + pa + "$"},  // a NUL is dropped
  };
  for (const auto& c : cases) {
    auto p = phoneme_text(c.text);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, c.expect) << c.text;
  }
  // Two clauses: each followed directly by ".", whatever ended it.
  auto two = phoneme_text("yes, no!");
  ASSERT_TRUE(two);
  EXPECT_EQ(std::count(two->begin(), two->end(), '.'), 2) << *two;
  // The absence of ". " means clauses are joined with no blank after their '.'.
  EXPECT_EQ(two->find(". "), std::string::npos) << *two;

  const Vocab v = build_vocab();
  // Five characters give five ids, so the two-byte ʤ is looked up as one character.
  EXPECT_EQ(token_ids(v, "$a(ʤ$"), (std::vector<std::int64_t>{0, 43, 0, 82, 0}));
}

// espeak-ng keeps about 1.4 KB and re-reads its dictionary on every voice selection: the voice
// is selected once, and the same lines keep giving the same phonemes.
TEST(Phonemes, RepeatedLinesDoNotGrowTheHeap) {
  const std::string text = "Hello there, friend.\nA second line!";
  // The first call stays outside the measurement so espeak-ng's one-time set-up is not counted.
  // uordblks is the number of bytes held in allocated blocks.
  auto first = phoneme_text(text);
  ASSERT_TRUE(first) << first.error();
  const auto before = static_cast<long long>(mallinfo2().uordblks);
  for (int i = 0; i < 1000; ++i) {
    auto again = phoneme_text(text);
    ASSERT_TRUE(again);
    ASSERT_EQ(*again, *first);
  }
  const auto grown = static_cast<long long>(mallinfo2().uordblks) - before;
  EXPECT_LT(grown, 64 * 1024) << "bytes kept after 2,000 phonemised lines";
}

TEST(VoiceSpec, WeightsAndRows) {
  VoicesMap voices;
  // Every place in row r of "v" holds the value r, so each style value shows which row was picked
  // and at what weight.
  voices["v"] = std::vector<float>(510 * 256);
  for (std::size_t i = 0; i < voices["v"].size(); ++i) voices["v"][i] = static_cast<float>(i / 256);
  voices["one"] = std::vector<float>(300, 2.0f);
  voices["short"] = std::vector<float>(100, 3.0f);
  struct Case {
    std::string voice_text;
    std::size_t tokens;
    float at0, at200;  // style[0] and style[200]
  };
  // The row is the token count, clamped to the last full row, so 600 gives 509. The text after '.'
  // is read as a float and divided by 10: "5" and "05" give 0.5, "15" gives 1.5 and "1e1" gives
  // 1.0. Parts joined by '+' add up. Places past the end of "short" read 0.
  const Case cases[] = {
      {"v", 40, 40, 40},       {"v", 600, 509, 509}, {"v.5", 10, 5, 5},     {"v.15", 10, 15, 15},
      {"v.05", 10, 5, 5},      {"v.-5", 10, -5, -5}, {"v.1e1", 10, 10, 10}, {"v+v", 10, 20, 20},
      {"v.5+v.5", 10, 10, 10}, {"one", 400, 2, 2},   {"short", 7, 3, 0},    {"short+one", 7, 5, 2},
  };
  for (const auto& c : cases) {
    auto s = blend_style(voices, c.voice_text, c.tokens);
    ASSERT_TRUE(s) << c.voice_text << ": " << s.error();
    EXPECT_FLOAT_EQ((*s)[0], c.at0) << c.voice_text;
    EXPECT_FLOAT_EQ((*s)[200], c.at200) << c.voice_text;
  }
}

TEST(VoiceSpec, ErrorTexts) {
  VoicesMap voices;
  voices["af_sky"] = std::vector<float>(256, 1.0f);
  // A second '.' is a format error. A weight must be a whole finite float with no blank or
  // trailing text, and 1e39 overflows float. Names must match exactly, with no trimming or
  // case-folding, and the first missing name is reported.
  const std::pair<std::string, std::string> cases[] = {
      {"af_sky.0.5", "Invalid voice format: af_sky.0.5"},
      {"af_sky.", "Invalid weight: "},
      {"af_sky. 5", "Invalid weight:  5"},
      {"af_sky.5x", "Invalid weight: 5x"},
      {"af_sky.inf", "Invalid weight: inf"},
      {"af_sky.nan", "Invalid weight: nan"},
      {"af_sky.1e39", "Invalid weight: 1e39"},  // finite text, infinite float
      {"af_sky+", "Voice not found: "},
      {"", "Voice not found: "},
      {"af_sky + af_sky", "Voice not found: af_sky "},
      {"AF_SKY", "Voice not found: AF_SKY"},
      {"af_sky+af_nobody", "Voice not found: af_nobody"},
  };
  for (const auto& [voice_text, text] : cases) {
    auto s = blend_style(voices, voice_text, 3);
    ASSERT_FALSE(s) << voice_text;
    EXPECT_EQ(s.error(), text);
  }
  EXPECT_FALSE(blend_style({}, "af_sky", 3));
}

TEST(ChunkSynthesis, StandInShowsItsInputs) {
  const KokoroEngine& e = engine();
  auto s = synthesize_chunk(e, "af_sky", "Hello world", 0.65f);
  ASSERT_TRUE(s) << s.error();
  auto r = reveal(*s);
  ASSERT_TRUE(r);
  // The standin model received the phoneme token ids, the af_sky row at the token count and the
  // speed unchanged, because synthesize_chunk takes model speed rather than user speed.
  const auto expect_tokens = token_ids(e.vocab, "$həlˈəʊ wˈɜːld.$");
  EXPECT_EQ(r->tokens, expect_tokens);
  EXPECT_EQ(r->style, sky_row(expect_tokens.size()));
  EXPECT_FLOAT_EQ(r->speed, 0.65f);

  // ".5" is weight 0.5, so the style is an even mix of af_sky (seed 1) and af_bella (seed 2) at
  // the same row.
  auto blend = synthesize_chunk(e, "af_sky.5+af_bella.5", "Hello world", 1.3f);
  ASSERT_TRUE(blend) << blend.error();
  auto rb = reveal(*blend);
  const std::size_t row = expect_tokens.size();
  for (int i = 0; i < 256; ++i)
    EXPECT_FLOAT_EQ(rb->style[i], style_value(1, row, i) * 0.5f + style_value(2, row, i) * 0.5f);
  EXPECT_FLOAT_EQ(rb->speed, 1.3f);

  // The empty text still runs the model, on "$$".
  auto empty = synthesize_chunk(e, "af_sky", "", 0.65f);
  ASSERT_TRUE(empty);
  EXPECT_EQ(reveal(*empty)->tokens, (std::vector<std::int64_t>{0, 0}));

  // Voice errors come before the model; phoneme errors before voice errors.
  auto bad = synthesize_chunk(e, "nobody", "Hello", 0.65f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Voice not found: nobody");
}

TEST(ChunkSynthesis, DefectiveModelsFailAndStayUsable) {
  // Each defective model fails at its own stage with its own prefix. A second attempt on the same
  // engine must fail the same way.
  const std::pair<std::string, std::string> cases[] = {
      {"no_speed", "Failed to run inference: "},
      {"bad_output_name", "Failed to extract audio tensor: "},
      {"int_output", "Failed to extract audio tensor: "},
      {"sequence_output", "Failed to extract audio tensor: "},
  };
  for (const auto& [model, prefix] : cases) {
    const KokoroEngine& e = engine(model);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the same failure, never a poisoned lock
      auto s = synthesize_chunk(e, "af_sky", "Hi", 0.65f);
      ASSERT_FALSE(s) << model;
      EXPECT_EQ(s.error().rfind(prefix, 0), 0u) << model << ": " << s.error();
    }
  }
  // The extraction errors name the element type or value kind they found.
  EXPECT_NE(synthesize_chunk(engine("int_output"), "af_sky", "Hi", 1).error().find("i64"),
            std::string::npos);
  EXPECT_NE(synthesize_chunk(engine("sequence_output"), "af_sky", "Hi", 1).error().find("sequence"),
            std::string::npos);
  // Empty model output is not an error for a chunk. The final call shows the standin engine still
  // works after the failures.
  auto silent = synthesize_chunk(engine("silent"), "af_sky", "Hi", 0.65f);
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_TRUE(silent->empty());
  EXPECT_TRUE(synthesize_chunk(engine(), "af_sky", "Hi", 0.65f));
}

TEST(ChunkSynthesis, DebugLines) {
  // With KOKORO_DEBUG=1, a one-line text of 50 letters still writes no debug line.
  zuvo_test::ScopedEnv env({{"KOKORO_DEBUG", "1"}});
  const KokoroEngine& e = engine();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(synthesize_chunk(e, "af_sky", std::string(50, 'a'), 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const std::string text = "a\n" + std::string(50, 'b');
  testing::internal::CaptureStderr();
  const auto phonemes = phoneme_text(text);
  ASSERT_TRUE(phonemes);
  // The length 52 counts "a", the newline and 50 'b'. The two lines become two phoneme entries.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "   Text length: 52 chars\n   Phonemes array: 2 entries\n   Phoneme text length: " +
                std::to_string(phonemes->size()) + " chars\n");

  // The output line from 101 tokens on.
  const std::array<float, kStyleWidth> style{};
  // The standin model returns tokens + 257 samples, and the output line appears only from 101
  // tokens on. A zero style is enough because only sizes are checked.
  for (std::size_t t : {100u, 101u}) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run_model(*e.session, std::vector<std::int64_t>(t, 43), style, 1));
    const std::string n = std::to_string(t + 257);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              t > 100 ? "   Output audio shape: [" + n + "], samples: " + n + "\n" : "");
  }
  // Only "1" turns the lines on; "true" leaves them off.
  zuvo_test::ScopedEnv quiet({{"KOKORO_DEBUG", "true"}});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run_model(*e.session, std::vector<std::int64_t>(101, 43), style, 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kokoro

namespace kokoro {
namespace {

TEST(Phonemes, FailedInitialisationIsKept) {
  // An empty espeak-ng-data directory under the build directory makes initialisation fail. Running
  // in a child keeps that failure from reaching other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A data directory whose espeak-ng-data holds nothing: espeak-ng cannot start, once and for all.
  const std::string dir = std::string(ZUVO_BINARY_DIR) + "/kokoro_no_espeak_data";
  std::filesystem::create_directories(dir + "/espeak-ng-data");
  EXPECT_EXIT(
      {
        setenv("PIPER_ESPEAKNG_DATA_DIRECTORY", dir.c_str(), 1);
        auto first = phoneme_text("Hello");
        const std::string expect =
            "Failed to convert text to phonemes: eSpeak-ng Error :Failed to initialize eSpeak-ng. "
            "Try setting `PIPER_ESPEAKNG_DATA_DIRECTORY` environment variable to the directory "
            "that contains the `espeak-ng-data` directory. Error code: `";
        if (first || first.error().rfind(expect, 0) != 0) {
          fprintf(stderr, "%s\n", first ? first->c_str() : first.error().c_str());
          std::_Exit(2);
        }
        unsetenv("PIPER_ESPEAKNG_DATA_DIRECTORY");  // not tried again
        auto second = phoneme_text("Hello");
        if (second || second.error() != first.error()) std::_Exit(3);
        // An empty text needs no phonemes and still succeeds.
        std::_Exit(phoneme_text("") && *phoneme_text("") == "$$" ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kokoro

namespace kokoro {
namespace {

// espeak-ng keeps the path of its data in 160 bytes: a directory of up to 144 bytes is read as
// named, a longer one is refused instead of being read cut short.
TEST(Phonemes, ADataDirectoryLongerThanEspeakNgReadsIsRefused) {
  // The data directory is made exactly 144 bytes long, then 145, with espeak-ng-data linked to the
  // system's copy. Each length runs in its own child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string system_data;
  // The last existing directory in the list is used; if there is none, the test is skipped.
  for (const char* d : {"/usr/lib/x86_64-linux-gnu/espeak-ng-data",
                        "/usr/lib/aarch64-linux-gnu/espeak-ng-data", "/usr/share/espeak-ng-data"})
    if (std::filesystem::is_directory(d)) system_data = d;
  if (system_data.empty()) GTEST_SKIP() << "no espeak-ng-data of the system found";
  const std::string base = std::string(ZUVO_BINARY_DIR) + "/kokoro_long_espeak_dir/";
  for (std::size_t length : {144u, 145u}) {
    SCOPED_TRACE(length);
    const std::string dir = base + std::string(length - base.size(), 'd');
    std::filesystem::create_directories(dir);
    std::error_code ec;
    // The error_code overload lets the test continue when the link already exists.
    std::filesystem::create_directory_symlink(system_data, dir + "/espeak-ng-data", ec);
    // The refusal text names 145 bytes because it is checked only for that length; at 144 bytes
    // phonemising must succeed.
    const std::string refusal =
        "Failed to convert text to phonemes: eSpeak-ng Error :The espeak-ng data directory \"" +
        dir + "\" is 145 bytes long, longer than espeak-ng reads (144 bytes at most).";
    EXPECT_EXIT(
        {
          setenv("PIPER_ESPEAKNG_DATA_DIRECTORY", dir.c_str(), 1);
          auto r = phoneme_text("Hello");
          const bool as_expected = length == 144 ? r.has_value() : !r && r.error() == refusal;
          if (!as_expected) fprintf(stderr, "%s\n", r ? r->c_str() : r.error().c_str());
          std::_Exit(as_expected ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kokoro
