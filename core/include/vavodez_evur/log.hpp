#pragma once
// Leveled log events with a target and fields, filtered by directives and handed to one
// process-wide subscriber. Every component logs through the helpers at the bottom, e.g.
//   log::info("vodi_zozed::audio", "Flushed segment of ", n, " samples");
// The arguments are only formatted when the event passes the filter.
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vavodez_evur::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

std::string_view level_name(Level level) noexcept;  // "TRACE" ... "ERROR"

// Field values; each kind has its own debug form in the message text.
struct NoValue {};
struct Bytes {
  std::span<const std::uint8_t> data;
};
struct ErrorText {  // an error value, shown by its display text
  std::string_view text;
};
struct DebugText {  // any other value, already in its debug form
  std::string_view text;
};
using Value = std::variant<NoValue, std::string_view, std::int64_t, std::uint64_t, double, bool,
                           Bytes, ErrorText, DebugText>;

struct Field {
  std::string_view name;
  Value value;
};

struct Event {
  Level level;
  std::string_view target;
  std::span<const Field> fields;  // in the order the event lists them
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  // Called on the emitting thread; must not throw.
  virtual void on_event(const Event& event) noexcept = 0;
};

// Installs the process-wide subscriber once; false when one is already installed.
bool set_global_default(std::shared_ptr<Subscriber> subscriber);
// Test hook: replaces (or clears, with nullptr) the process-wide subscriber unconditionally.
void replace_global_for_testing(std::shared_ptr<Subscriber> subscriber);

bool enabled(Level level, std::string_view target) noexcept;
void dispatch(Level level, std::string_view target, std::span<const Field> fields) noexcept;

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
inline void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <class T>
requires std::is_arithmetic_v<T>
void append(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
template <class T>
requires requires(const T& t) { t.string(); }  // std::filesystem::path
void append(std::string& out, const T& v) { out.append(v.string()); }
}  // namespace detail

// Concatenates the arguments into one message text.
template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::append(out, args), ...);
  return out;
}

template <class... Args>
void event(Level level, std::string_view target, const Args&... args) {
  if (!enabled(level, target)) return;
  const std::string message = cat(args...);
  const Field field{"message", std::string_view(message)};
  dispatch(level, target, std::span<const Field>(&field, 1));
}

// An event with fields besides its message, e.g.
//   log::with_fields(Level::info, "vodi_zozed::audio", "segment", {{"samples", std::int64_t{n}}});
inline void with_fields(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::vector<Field> all;
  all.reserve(fields.size() + 1);
  all.push_back({"message", message});
  all.insert(all.end(), fields.begin(), fields.end());
  dispatch(level, target, all);
}

template <class... Args>
void trace(std::string_view target, const Args&... args) {
  event(Level::trace, target, args...);
}
template <class... Args>
void debug(std::string_view target, const Args&... args) {
  event(Level::debug, target, args...);
}
template <class... Args>
void info(std::string_view target, const Args&... args) {
  event(Level::info, target, args...);
}
template <class... Args>
void warn(std::string_view target, const Args&... args) {
  event(Level::warn, target, args...);
}
template <class... Args>
void error(std::string_view target, const Args&... args) {
  event(Level::error, target, args...);
}

// Directive filter: "target=level" or "level" pieces; the longest matching target decides.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // events at this level or more severe pass; -1: off
  };
  // Parses one piece; on failure returns the reason.
  static bool parse_directive(std::string_view piece, Directive& out, std::string& reason);
  // Splits `spec` at ",", skips empty pieces, and calls `on_bad(piece, reason)` for each piece
  // that does not parse.
  template <class OnBad>
  static Filter from_spec(std::string_view spec, OnBad&& on_bad) {
    Filter f;
    std::size_t start = 0;
    while (start <= spec.size()) {
      std::size_t comma = spec.find(',', start);
      if (comma == std::string_view::npos) comma = spec.size();
      std::string_view piece = spec.substr(start, comma - start);
      if (!piece.empty()) {
        Directive d;
        std::string reason;
        if (parse_directive(piece, d, reason))
          f.add(std::move(d));
        else
          on_bad(piece, reason);
      }
      start = comma + 1;
    }
    return f;
  }
  // Adds a directive, replacing one with exactly the same target.
  void add(Directive d);
  bool enabled(Level level, std::string_view target) const noexcept;
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace vavodez_evur::log
