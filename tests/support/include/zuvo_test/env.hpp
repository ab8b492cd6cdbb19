#pragma once
// Environment variables set for one scope and restored after it.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zuvo_test {

// A variable's value for ScopedEnv: std::nullopt, or a null `const char*`, unsets it.
struct EnvValue {
  EnvValue(std::nullopt_t) {}
  EnvValue(const char* v) : value(v ? std::optional<std::string>(v) : std::nullopt) {}
  EnvValue(std::string v) : value(std::move(v)) {}
  EnvValue(std::optional<std::string> v) : value(std::move(v)) {}

  std::optional<std::string> value;
};

// Sets (or unsets) variables for its lifetime; the destructor restores what was there before,
// in the reverse order, so a variable set twice gets its first old value back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, EnvValue value);
  ScopedEnv(std::initializer_list<std::pair<std::string, EnvValue>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, EnvValue value);
  // Unsets every proxy variable, so loopback requests go straight to their server.
  ScopedEnv& without_proxies();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zuvo_test
