/*
 * Each set records the variable's earlier value, or its absence, before changing it. The
 * destructor replays those records newest first.
 */
#include "zuvo_test/env.hpp"

#include <stdlib.h>

namespace zuvo_test {

ScopedEnv::ScopedEnv(const std::string& name, EnvValue value) { set(name, std::move(value)); }

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, EnvValue>> vars) {
  for (const auto& [name, value] : vars) set(name, value);
}

ScopedEnv::~ScopedEnv() {
  // For a name set to x and then y, the second record restores x, and then the first restores the
  // value it had before.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

ScopedEnv& ScopedEnv::set(const std::string& name, EnvValue value) {
  const char* old = ::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value.value)
    ::setenv(name.c_str(), value.value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv& ScopedEnv::without_proxies() {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                           "http_proxy", "NO_PROXY", "no_proxy"})
    set(name, std::nullopt);
  return *this;
}

}  // namespace zuvo_test
