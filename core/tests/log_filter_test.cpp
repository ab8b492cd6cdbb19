/*
 * Checks the log Filter built the way the service builds it: directives parsed from an environment
 * string, then two fixed target directives appended after them. The cases show that the longest
 * matching target decides, that a bare level covers targets nothing else matches, and that
 * malformed pieces are reported and skipped.
 */
#include <gtest/gtest.h>

#include "vavodez_evur/log.hpp"

using vavodez_evur::log::Filter;
using vavodez_evur::log::Level;

namespace {

// The service's filter: the environment's directives, then its two fixed ones.
Filter service_filter(std::string_view env, std::vector<std::string>* bad = nullptr) {
  // Each rejected piece is recorded as its text, a colon and the parser's reason; with a null bad
  // the reports are ignored.
  Filter f = Filter::from_spec(env, [&](std::string_view piece, const std::string& reason) {
    if (bad) bad->push_back(std::string(piece) + ": " + reason);
  });
  f.add({"ruvo_vedez_ov", 2});
  f.add({"vodi_zozed", 2});
  return f;
}

}  // namespace

TEST(LogFilter, LongestMatchingTargetDecides) {
  struct Case {
    std::string_view env;
    Level level;
    std::string_view target;
    bool enabled;
  } cases[] = {
      {"", Level::info, "ruvo_vedez_ov", true},
      {"", Level::debug, "ruvo_vedez_ov", false},
      {"", Level::info, "vodi_zozed::audio", true},
      {"", Level::warn, "zazizuz_od", false},                         // no directive matches
      {"ruvo_vedez_ov=debug", Level::debug, "ruvo_vedez_ov", false},  // replaced by the fixed one
      {"ruvo_vedez_ov::ws=debug", Level::debug, "ruvo_vedez_ov::ws", true},
      {"ruvo_vedez_ov::ws=debug", Level::debug, "ruvo_vedez_ov::other", false},
      {"warn", Level::warn, "zazizuz_od", true},
      {"warn", Level::info, "zazizuz_od", false},
      {"warn", Level::info, "vodi_zozed", true},  // a target beats the bare level
      {"zazizuz_od=trace", Level::trace, "zazizuz_od::client", true},
      {"zazizuz_od", Level::trace, "zazizuz_od", true},  // a bare target enables everything
      {"vodi_zozed::audio=off", Level::error, "vodi_zozed::audio", false},
      {"ERROR,openrpc=Info", Level::info, "openrpc::transport", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service_filter(c.env).enabled(c.level, c.target), c.enabled)
        << "env=" << c.env << " target=" << c.target << " level=" << static_cast<int>(c.level);
}

TEST(LogFilter, BadPiecesAreReportedAndSkipped) {
  std::vector<std::string> bad;
  // The empty piece between the two commas is dropped without a report, so only three reports come
  // out. The valid pieces before and after still apply.
  Filter f = service_filter("info,,foo=loud,a b=info,x[y]=debug,zazizuz_od=debug", &bad);
  ASSERT_EQ(bad.size(), 3u);
  // rfind at position 0 tests that each report starts with its own piece.
  EXPECT_EQ(bad[0].rfind("foo=loud: ", 0), 0u);
  EXPECT_EQ(bad[1].rfind("a b=info: ", 0), 0u);
  EXPECT_EQ(bad[2].rfind("x[y]=debug: ", 0), 0u);
  EXPECT_TRUE(f.enabled(Level::debug, "zazizuz_od"));
  EXPECT_TRUE(f.enabled(Level::info, "other"));
}
