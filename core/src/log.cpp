/*
 * Holds one process-wide log subscriber behind an atomic pointer, so emitters can test and
 * dispatch events without taking a lock. Installing takes a mutex and parks the subscriber in a
 * list that is never freed, so a pointer an emitter has read stays valid after a replacement.
 * Filter turns text directives into a target prefix and a minimum level number. It keeps them
 * ordered longest target first, so the first prefix match is the most specific one.
 */
#include "vavodez_evur/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "vavodez_evur/ascii.hpp"

namespace vavodez_evur::log {

namespace {

// The subscriber is read on every event; a shared_ptr copy under a lock would serialise all
// emitters, so the installed subscriber is kept alive for the life of the process instead.
std::atomic<Subscriber*> g_subscriber{nullptr};
std::mutex g_install_mu;
// Allocated and never deleted, so installed subscribers are not destroyed during static
// destruction at exit.
std::vector<std::shared_ptr<Subscriber>>& keep_alive() {
  static auto* v = new std::vector<std::shared_ptr<Subscriber>>();
  return *v;
}

// Level names and the numbers 0 (off) to 5 (trace); -1 means off.
bool parse_level(std::string_view s, int& out) {
  // Each value is the smallest level number a directive lets through, and -1 lets none through.
  // Names are matched through iequals, so warn and 3 both give 3.
  static constexpr std::pair<std::string_view, int> names[] = {
      {"off", -1}, {"error", 4}, {"warn", 3}, {"info", 2}, {"debug", 1}, {"trace", 0},
      {"0", -1},   {"1", 4},     {"2", 3},    {"3", 2},    {"4", 1},     {"5", 0}};
  for (auto& [name, v] : names)
    if (iequals(s, name)) {
      out = v;
      return true;
    }
  return false;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Every byte at 0x80 and above is accepted, so UTF-8 target names pass without decoding.
    return std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.' || u >= 0x80;
  });
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

bool set_global_default(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lk(g_install_mu);
  // Only the first install succeeds; later calls return false and leave the first subscriber in
  // place.
  if (g_subscriber.load() != nullptr) return false;
  keep_alive().push_back(subscriber);
  g_subscriber.store(subscriber.get(), std::memory_order_release);
  return true;
}

void replace_global_for_testing(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lk(g_install_mu);
  // An empty pointer stores null, which makes enabled return false and dispatch do nothing. The
  // previous subscriber stays in keep_alive.
  if (subscriber) keep_alive().push_back(subscriber);
  g_subscriber.store(subscriber.get(), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) noexcept {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

void dispatch(Level level, std::string_view target, std::span<const Field> fields) noexcept {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (s == nullptr) return;
  s->on_event(Event{level, target, fields});
}

// For example, warn yields an empty target at 3, a::b yields a::b at 0, and a::b=off yields -1. a=
// fails with invalid level ``.
bool Filter::parse_directive(std::string_view piece, Directive& out, std::string& reason) {
  if (piece.find_first_of("[]{}") != std::string_view::npos) {
    reason = "span and field filters are not supported";
    return false;
  }
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    int lvl;
    if (parse_level(piece, lvl)) {
      out = {"", lvl};
      return true;
    }
    if (!valid_target(piece)) {
      reason = "invalid target";
      return false;
    }
    out = {std::string(piece), 0};  // a bare target enables all of its levels
    return true;
  }
  std::string_view target = piece.substr(0, eq), level = piece.substr(eq + 1);
  if (!valid_target(target)) {
    reason = "invalid target";
    return false;
  }
  int lvl;
  if (!parse_level(level, lvl)) {
    reason = "invalid level `" + std::string(level) + "`";
    return false;
  }
  out = {std::string(target), lvl};
  return true;
}

void Filter::add(Directive d) {
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& x) { return x.target == d.target; });
  if (same != directives_.end()) {
    *same = std::move(d);
  } else {
    directives_.push_back(std::move(d));
  }
  // Sorting stably by descending target length puts the empty target from a bare level last, where
  // it serves as the fallback.
  std::stable_sort(
      directives_.begin(), directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  for (const auto& d : directives_) {
    // Targets match as byte prefixes, so directive a::b covers a::b::c. When no directive matches,
    // the event is disabled.
    if (target.substr(0, d.target.size()) == d.target)
      return d.max_level >= 0 && static_cast<int>(level) >= d.max_level;
  }
  return false;
}

}  // namespace vavodez_evur::log
