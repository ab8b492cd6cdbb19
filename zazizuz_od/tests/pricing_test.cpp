/*
 * Checks the pricing module: the built-in model table from load_pricing, token costs from
 * calculate_cost and cost_usd, the shared table behind pricing() and pricing_is_built(), the
 * document reader parse_pricing, and epoch_millis. Cost results are compared with exact equality,
 * so the expected doubles also pin the order of the arithmetic. Two tests run their body in a
 * fresh child process through EXPECT_EXIT, so they observe a process where no other test has built
 * the shared table yet; the threadsafe death-test style is set because the parent may already run
 * threads.
 */
#include "zazizuz_od/pricing.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zazizuz_od {
namespace {

// Model ids are looked up exactly as written: neither the transcription model's id nor its display
// name has an entry, and an upper-cased id is not folded to lower case.
TEST(PricingTest, BuiltInTableHasEveryModel) {
  const PricingConfig t = load_pricing();
  EXPECT_EQ(t.models.size(), 27u);
  EXPECT_EQ(t.models.count("whisper-large-v3-turbo"), 0u);
  EXPECT_EQ(t.models.count("Whisper Large V3 Turbo"), 0u);
  EXPECT_DOUBLE_EQ(t.models.at("gpt-oss-20b").input, 0.075);
  EXPECT_DOUBLE_EQ(t.models.at("llama3.1-405b").output, 10.0);
  EXPECT_DOUBLE_EQ(t.models.at("claude-sonnet-4").input, 3.0);
  EXPECT_EQ(t.models.count("CLAUDE-OPUS-4"), 0u);  // ids are case-sensitive
}

TEST(PricingTest, Costs) {
  struct Case {
    std::string model;
    std::uint32_t prompt, completion;
    double cost;
  };
  // Rates are per million tokens, e.g. claude-sonnet-4 with input 3.0: 250,000 prompt tokens give
  // 0.75, so the 100,000 completion tokens make up the remaining 1.5. The inexact doubles are what
  // dividing the token count by a million and then multiplying by the rate yields. Unknown models
  // and the transcription display name cost 0 instead of failing.
  const Case cases[] = {
      {"claude-opus-4", 1'000'000, 1'000'000, 90.0},
      {"claude-sonnet-4", 250'000, 100'000, 2.25},
      {"gpt-oss-20b", 1'000'000, 500'000, 0.22499999999999998},
      {"llama3.2-90b-vision", 1'000, 0, 0.0009000000000000001},  // divided before multiplied
      {"llama3.3-70b", 0, 0, 0.0},
      {"Whisper Large V3 Turbo", 1'000'000, 1'000'000, 0.0},
      {"unknown", 5, 5, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(calculate_cost(c.model, c.prompt, c.completion), c.cost) << c.model;
  // Computing a cost leaves the shared table built, and pricing() returns the same object on every
  // call.
  EXPECT_TRUE(pricing_is_built());
  EXPECT_EQ(&pricing(), &pricing());
}

TEST(PricingTest, AudioDurationPricesByTheHour) {
  // With a duration the price is hourly and the token counts are ignored: 90 seconds is 90/3600 =
  // 0.025 hours. A zero duration gives 0, and without one the call falls back to token pricing
  // (1,000,000 prompt tokens of claude-opus-4 cost 15.0).
  EXPECT_EQ(cost_usd(90.0, "claude-opus-4", 1'000'000, 1'000'000), 0.025);
  EXPECT_EQ(cost_usd(0.0, "claude-opus-4", 1, 1), 0.0);
  EXPECT_EQ(cost_usd(std::nullopt, "claude-opus-4", 1'000'000, 0), 15.0);
}

// The child exits 0 only if the duration path returned 0 and left the shared table unbuilt.
TEST(PricingTest, DurationDoesNotBuildTheTable) {
  // A fresh process: no other test has built the table there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const double c = cost_usd(0.0, "claude-opus-4", 1, 1);
        std::exit(c == 0.0 && !pricing_is_built() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Sixteen threads make the first call at once; each must see the same address and the full
// 27-entry table.
TEST(PricingTest, ConcurrentFirstUsersShareOneTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        std::vector<const PricingConfig*> seen(16);
        for (std::size_t i = 0; i < seen.size(); ++i)
          threads.emplace_back([&, i] { seen[i] = &pricing(); });
        for (auto& t : threads) t.join();
        bool same = true;
        for (auto* p : seen) same = same && p == seen[0] && p->models.size() == 27;
        std::exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Entries may be inline tables, two-number arrays or dotted sub-tables; integers count as numbers
// and extra keys such as note are ignored. Any unreadable document, missing models table or single
// bad entry yields an empty table instead of a partial one.
TEST(PricingTest, DocumentReadingRules) {
  struct Case {
    std::string doc;
    std::size_t entries;
  };
  const Case cases[] = {
      {"[models]\na = { input = 1, output = 2.5, note = \"x\" }\n", 1},
      {"[models]\na = [1, 2, 3]\nb = [0.5, 1]\n", 2},
      {"[models.a]\ninput = 1.0\noutput = 2\n[models.b]\ninput = 3\noutput = 4\n", 2},
      {"other = 1\nmodels = { a = { input = 1, output = 1 } }\n", 1},
      {"[models]\n", 0},
      {"[pricing]\na = { input = 1, output = 1 }\n", 0},                    // no models
      {"[models]\na = { input = 1, output = 1 }\nb = { input = 1 }\n", 0},  // one bad entry
      {"[models]\na = { input = \"1\", output = 1 }\n", 0},
      {"[models]\na = [1]\n", 0},
      {"[models]\na = 5\n", 0},
      {"models = 5\n", 0},
      {"[models\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pricing(c.doc).models.size(), c.entries) << c.doc;
  // A two-element array is read as input then output.
  const auto t = parse_pricing("[models]\na = [1, 2]\n");
  EXPECT_EQ(t.models.at("a").input, 1.0);
  EXPECT_EQ(t.models.at("a").output, 2.0);
}

TEST(PricingTest, EpochMillis) {
  using namespace std::chrono;
  // Times before the epoch clamp to 0, and sub-millisecond parts are truncated, not rounded.
  EXPECT_EQ(epoch_millis(system_clock::time_point(seconds(-1))), 0);
  EXPECT_EQ(
      epoch_millis(system_clock::time_point(milliseconds(1'700'000'000'123) + microseconds(999))),
      1'700'000'000'123);
}

}  // namespace
}  // namespace zazizuz_od
