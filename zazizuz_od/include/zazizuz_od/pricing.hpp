#pragma once
// The built-in model pricing table and the optional usage log (table `ai_calls`).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;

namespace zazizuz_od {

struct ModelCost {
  double input = 0;   // USD per million prompt tokens
  double output = 0;  // USD per million completion tokens
};

struct PricingConfig {
  std::unordered_map<std::string, ModelCost> models;
};

// Reads a pricing document; any failure gives an empty table.
PricingConfig parse_pricing(std::string_view toml_text);
// Reads the built-in document. Never fails (an unreadable document gives an empty table).
PricingConfig load_pricing();
// The process-wide table: built by load_pricing() on first access (concurrent first callers
// wait for that one build), read-only afterwards.
const PricingConfig& pricing();
bool pricing_is_built() noexcept;

// Token-priced cost in USD; the first call builds the process-wide table.
double calculate_cost(std::string_view model, std::uint32_t prompt_tokens,
                      std::uint32_t completion_tokens);
// A reply's audio duration prices the call by the hour, without looking at the table.
double cost_usd(std::optional<double> audio_duration_secs, std::string_view model,
                std::uint32_t prompt_tokens, std::uint32_t completion_tokens);

// One row of `ai_calls`, in column order.
struct AiCallRecord {
  std::int64_t timestamp_ms = 0;
  std::string model;
  std::string provider;
  std::string operation;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  double cost_usd = 0;
  std::optional<std::string> context_name;
  std::optional<std::string> context_path;
  std::int64_t duration_ms = 0;
};

// One open SQLite connection shared by the clients it is attached to; writers take turns.
// Whoever attaches it supplies the database and its `ai_calls` table.
class UsageStore {
 public:
  explicit UsageStore(sqlite3* db) noexcept;  // takes ownership
  ~UsageStore();
  UsageStore(const UsageStore&) = delete;
  UsageStore& operator=(const UsageStore&) = delete;

 private:
  friend void record_ai_call(UsageStore& store, const AiCallRecord& record) noexcept;
  std::mutex mutex_;
  sqlite3* db_;
};

// Writes one row; every failure is absorbed.
void record_ai_call(UsageStore& store, const AiCallRecord& record) noexcept;

// Milliseconds since the epoch; 0 for a clock before 1970.
std::int64_t epoch_millis(std::chrono::system_clock::time_point now) noexcept;

}  // namespace zazizuz_od
