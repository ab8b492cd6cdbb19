#pragma once
// Random JSON texts of every kind of value, for differential tests of what reads and writes JSON.
// Keys are drawn from a small set that sorts differently raw and escaped, so objects repeat keys
// and come in every order; numbers include -0, integers just past 64 bits and doubles that round.
#include <cstdint>
#include <initializer_list>
#include <string>

namespace zuvo_test {

class RandomJson {
 public:
  explicit RandomJson(std::uint32_t seed) : state_(seed) {}
  std::string value(int depth = 0) {
    switch (depth > 5 ? next(5) : next(7)) {
      case 0:
        return pick({"null", "true", "false"});
      case 1:
        return pick({"0", "-0", "7", "-12", "18446744073709551615", "18446744073709551616",
                     "-9223372036854775808", "-9223372036854775809", "1.50", "1e20", "1E-7", "-0.0",
                     "123456789012345678901234567890", "2.5e-310", "0.1e1"});
      case 2:
      case 3:
        return string();
      case 4: {
        std::string out = "[";
        for (int i = 0, n = next(5); i < n; ++i) out += (i ? " ," : "") + value(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{ ";
        for (int i = 0, n = next(6); i < n; ++i)
          out += (i ? "," : "") + string() + " :\n" + value(depth + 1);
        return out + "}";
      }
    }
  }

 private:
  std::string string() {
    return pick({"\"\"", "\"a\"", "\"b\"", "\"a\\\"\"", "\"a#\"", "\"a\\u0001\"", "\"a\\t\"",
                 "\"\\u00e9\"", "\"\xc3\xa9\"", "\"\\ud83d\\ude00\"", "\"\\/\"", "\"\x7f\"",
                 "\"ab\"", "\"a\\\\\"", "\"A\""});
  }
  int next(int n) {
    state_ = state_ * 1103515245u + 12345u;
    return static_cast<int>((state_ >> 16) % static_cast<std::uint32_t>(n));
  }
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + next(static_cast<int>(options.size())));
  }
  std::uint32_t state_;
};

}  // namespace zuvo_test
