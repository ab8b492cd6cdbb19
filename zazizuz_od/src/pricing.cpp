/*
 * Turns an embedded TOML price table into a map from model to input and output prices, and turns
 * token counts or an audio duration into a cost. It also writes one usage row per AI call into an
 * SQLite table. pricing() builds the table once, on first use, and pricing_is_built() reports
 * whether that build has happened. Parsing failures give an empty table and so a zero cost, and
 * recording failures drop the row without telling the caller.
 */
#include "zazizuz_od/pricing.hpp"

#include <sqlite3.h>
#include <toml++/toml.h>

#include <atomic>

extern const unsigned char zazizuz_od_pricing_toml[];
extern const std::size_t zazizuz_od_pricing_toml_size;

namespace zazizuz_od {
namespace {

// Stored with release order once the static table in pricing() is built, so a reader that sees
// true with an acquire load also sees the finished table.
std::atomic<bool> g_pricing_built{false};

// Accepts a TOML float or integer as a price, and widens integers to double, so input = 2 reads as
// 2.0. A missing node or any other type gives no price.
std::optional<double> price(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  if (auto f = node->as_floating_point()) return f->get();
  if (auto i = node->as_integer()) return static_cast<double>(i->get());
  return std::nullopt;
}

// An entry may be a table with input and output keys, or an array whose first two elements are
// input and output: [0.5, 1.5] gives input 0.5 and output 1.5. Extra array elements are ignored.
// Any other node type, or a missing price, gives no cost.
std::optional<ModelCost> model_cost(const toml::node& entry) {
  std::optional<double> input, output;
  if (auto t = entry.as_table()) {
    input = price(t->get("input"));
    output = price(t->get("output"));
  } else if (auto a = entry.as_array()) {
    if (a->size() < 2) return std::nullopt;
    input = price(a->get(0));
    output = price(a->get(1));
  }
  if (!input || !output) return std::nullopt;
  return ModelCost{*input, *output};
}

// Lets unique_ptr finalize the prepared statement on every return path after a successful prepare.
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};

}  // namespace

// A parse exception, a missing [models] table or a malformed entry all return an empty config,
// which calculate_cost prices at 0 for every model.
PricingConfig parse_pricing(std::string_view toml_text) {
  try {
    const toml::table doc = toml::parse(toml_text);
    const toml::table* models = doc.get_as<toml::table>("models");
    if (models == nullptr) return {};
    PricingConfig config;
    for (const auto& [id, entry] : *models) {
      auto cost = model_cost(entry);
      if (!cost) return {};  // one bad entry empties the whole table
      config.models.emplace(std::string(id.str()), *cost);
    }
    return config;
  } catch (const std::exception&) {
    return {};
  }
}

PricingConfig load_pricing() {
  return parse_pricing(std::string_view(reinterpret_cast<const char*>(zazizuz_od_pricing_toml),
                                        zazizuz_od_pricing_toml_size));
}

// The function-local static is initialised once, and C++ makes that initialisation thread-safe.
// The flag is stored inside the initialiser, so it turns true only after load_pricing has
// returned.
const PricingConfig& pricing() {
  static const PricingConfig table = [] {
    PricingConfig t = load_pricing();
    g_pricing_built.store(true, std::memory_order_release);
    return t;
  }();
  return table;
}

bool pricing_is_built() noexcept { return g_pricing_built.load(std::memory_order_acquire); }

// Example: 500,000 prompt tokens at input 0.2 and 1,000,000 completion tokens at output 0.8 cost
// 0.5 × 0.2 + 1.0 × 0.8 = 0.9.
double calculate_cost(std::string_view model, std::uint32_t prompt_tokens,
                      std::uint32_t completion_tokens) {
  const PricingConfig& table = pricing();
  if (table.models.empty()) return 0.0;
  auto it = table.models.find(std::string(model));
  // An unknown model costs 0 rather than failing.
  if (it == table.models.end()) return 0.0;
  // Each count is scaled to millions before its price is applied.
  return (static_cast<double>(prompt_tokens) / 1'000'000.0) * it->second.input +
         (static_cast<double>(completion_tokens) / 1'000'000.0) * it->second.output;
}

double cost_usd(std::optional<double> audio_duration_secs, std::string_view model,
                std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
  // An audio call is priced by duration alone, and its model and token counts are ignored: 1800
  // seconds gives 1800 / 3600 = 0.5.
  if (audio_duration_secs) return *audio_duration_secs / 3600.0;
  return calculate_cost(model, prompt_tokens, completion_tokens);
}

std::int64_t epoch_millis(std::chrono::system_clock::time_point now) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  // Times before the epoch clamp to 0 instead of going negative.
  return ms.count() > 0 ? ms.count() : 0;
}

UsageStore::UsageStore(sqlite3* db) noexcept : db_(db) {}

UsageStore::~UsageStore() { sqlite3_close_v2(db_); }

// Inserts one row into ai_calls. Errors from preparing, binding or stepping, and any exception,
// end the call quietly. The store's mutex serialises use of the shared connection.
void record_ai_call(UsageStore& store, const AiCallRecord& r) noexcept {
  try {
    std::lock_guard lock(store.mutex_);
    // A store without a connection records nothing.
    if (store.db_ == nullptr) return;
    static constexpr char kInsert[] =
        "INSERT INTO ai_calls (timestamp_ms, model, provider, operation, prompt_tokens, "
        "completion_tokens, total_tokens, cost_usd, context_name, context_path, duration_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(store.db_, kInsert, -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return;
    }
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw);
    sqlite3_stmt* s = stmt.get();
    // Stops before binding if the statement's placeholder count is not the eleven values bound
    // below.
    if (sqlite3_bind_parameter_count(s) != 11) return;
    auto text = [&](int i, const std::string& v) {
      // SQLITE_STATIC means SQLite does not copy the text, so the strings in r must stay alive
      // through sqlite3_step. They do, because r is held by reference for the whole call.
      return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    auto optional_text = [&](int i, const std::optional<std::string>& v) {
      return v ? text(i, *v) : sqlite3_bind_null(s, i);
    };
    // All eleven binds run before any result is checked, and the array keeps their return codes.
    const int binds[] = {
        sqlite3_bind_int64(s, 1, r.timestamp_ms),
        text(2, r.model),
        text(3, r.provider),
        text(4, r.operation),
        sqlite3_bind_int64(s, 5, r.prompt_tokens),
        sqlite3_bind_int64(s, 6, r.completion_tokens),
        sqlite3_bind_int64(s, 7, r.total_tokens),
        sqlite3_bind_double(s, 8, r.cost_usd),
        optional_text(9, r.context_name),
        optional_text(10, r.context_path),
        sqlite3_bind_int64(s, 11, r.duration_ms),
    };
    for (int rc : binds)
      if (rc != SQLITE_OK) return;
    sqlite3_step(s);  // a row or an error: nothing more to do either way
    sqlite3_reset(s);
  } catch (...) {
    // A failed usage write never touches the transcription.
  }
}

}  // namespace zazizuz_od
