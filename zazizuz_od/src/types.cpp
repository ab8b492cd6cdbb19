/*
 * Maps each provider to its display name, its key and origin environment variable names, its
 * default origin and its API path. It builds the base URL from these, letting the origin variable
 * override the default. It also gives the wire strings for response formats and timestamp
 * granularities. It reads transcription and API error bodies as single JSON objects that reject
 * repeated keys, and it formats each AiError alternative as text.
 */
#include "zazizuz_od/types.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "vavodez_evur/json.hpp"
#include "vavodez_evur/utf8.hpp"

namespace zazizuz_od {

std::string_view display_name(Provider p) noexcept {
  switch (p) {
    case Provider::Groq:
      return "Groq";
    case Provider::OpenRouter:
      return "OpenRouter";
    case Provider::SambaNova:
      return "SambaNova";
    case Provider::DeepInfra:
      return "DeepInfra";
  }
  // Reached only for a value outside the listed enumerators. The other mapping functions below end
  // the same way.
  return "";
}

std::string_view key_variable(Provider p) noexcept {
  switch (p) {
    case Provider::Groq:
      return "GROQ_API_KEY";
    case Provider::OpenRouter:
      return "OPENROUTER_API_KEY";
    case Provider::SambaNova:
      return "SAMBANOVA_API_KEY";
    case Provider::DeepInfra:
      return "DEEPINFRA_API_KEY";
  }
  return "";
}

std::string_view origin_variable(Provider p) noexcept {
  switch (p) {
    case Provider::Groq:
      return "GROQ_API_ORIGIN";
    case Provider::OpenRouter:
      return "OPENROUTER_API_ORIGIN";
    case Provider::SambaNova:
      return "SAMBANOVA_API_ORIGIN";
    case Provider::DeepInfra:
      return "DEEPINFRA_API_ORIGIN";
  }
  return "";
}

std::string_view default_origin(Provider p) noexcept {
  switch (p) {
    case Provider::Groq:
      return "https://api.groq.com";
    case Provider::OpenRouter:
      return "https://openrouter.ai";
    case Provider::SambaNova:
      return "https://api.sambanova.ai";
    case Provider::DeepInfra:
      return "https://api.deepinfra.com";
  }
  return "";
}

namespace {

std::string_view api_path(Provider p) noexcept {
  switch (p) {
    case Provider::Groq:
      return "/openai/v1";
    case Provider::OpenRouter:
      return "/api/v1";
    case Provider::SambaNova:
      return "/v1";
    case Provider::DeepInfra:
      return "/v1/openai";
  }
  return "";
}

}  // namespace

std::string default_base_url(Provider p) {
  std::string origin(default_origin(p));
  const char* v = std::getenv(std::string(origin_variable(p)).c_str());
  if (v != nullptr && *v != '\0' && vavodez_evur::is_valid_utf8(v)) origin = v;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + std::string(api_path(p));
}

std::string_view wire_text(ResponseFormat f) noexcept {
  switch (f) {
    case ResponseFormat::Json:
      return "json";
    case ResponseFormat::Text:
      return "text";
    case ResponseFormat::VerboseJson:
      return "verbose_json";
  }
  return "";
}

std::string_view wire_text(TimestampGranularity g) noexcept {
  switch (g) {
    case TimestampGranularity::Word:
      return "word";
    case TimestampGranularity::Segment:
      return "segment";
  }
  return "";
}

// ---- answer readers ----

namespace {

using vavodez_evur::json::Reader;

// Reads one object member by member. Only this object's own keys are checked for repeats;
// `member` reads or skips each value (false: the reading fails). Cost is linear in the text.
template <class Member>
bool read_object(Reader& r, Member&& member) {
  // The value must start with '{', or the read fails at once.
  if (r.peek() != '{' || !r.begin_object()) return false;
  std::set<std::string, std::less<>> seen;
  Reader::Cursor cursor;
  for (;;) {
    auto key = r.next_key(cursor);
    if (!key) return false;
    // next_key gives a failure, an empty value at the closing brace, or the next key.
    if (!*key) break;
    // A key repeated in the same object fails the read, for example {"text":"a","text":"b"}.
    if (!seen.insert(**key).second) return false;
    if (!r.colon() || !member(**key)) return false;
  }
  return r.end_object().has_value();
}

// A string, or JSON null for absent.
bool read_optional_string(Reader& r, std::optional<std::string>& out) {
  // null_value reports a failure, or whether it consumed a null. Only a value that is not null is
  // read as a string.
  auto null = r.null_value();
  if (!null) return false;
  if (*null) return true;
  auto s = r.string_value();
  if (!s) return false;
  out = std::move(*s);
  return true;
}

bool is_number_start(std::optional<char> c) { return c && (*c == '-' || (*c >= '0' && *c <= '9')); }

}  // namespace

// Needs a top-level object with a string "text". "duration" may be a number, null or absent, and
// other members are skipped whatever their type.
std::optional<TranscriptionResponse> TranscriptionResponse::parse(std::string_view body) {
  Reader r(body);
  std::optional<std::string> text;
  std::optional<double> duration;
  const bool ok = read_object(r, [&](const std::string& key) {
    if (key == "text") {
      auto s = r.string_value();
      if (!s) return false;
      text = std::move(*s);
      return true;
    }
    if (key == "duration") {
      auto null = r.null_value();
      if (!null) return false;
      if (*null) return true;
      // The duration must start like a JSON number before the general value() read, so the string
      // "5" is refused.
      if (!is_number_start(r.peek())) return false;
      auto v = r.value();
      if (!v) return false;
      duration = v->get<double>();
      return true;
    }
    return r.skip_value().has_value();
  });
  // A missing text fails the parse even when every member read cleanly.
  if (!ok || !r.finish() || !text) return std::nullopt;
  return TranscriptionResponse{std::move(*text), duration};
}

// Needs an object whose "error" member is an object with a string "message". "type" may be a
// string or null, and other keys at either level are skipped.
std::optional<ApiErrorResponse> ApiErrorResponse::parse(std::string_view body) {
  Reader r(body);
  std::optional<ApiErrorDetail> detail;
  const bool ok = read_object(r, [&](const std::string& key) {
    if (key != "error") return r.skip_value().has_value();
    std::optional<std::string> message, type, code;
    const bool read = read_object(r, [&](const std::string& k) {
      if (k == "message") {
        auto s = r.string_value();
        if (!s) return false;
        message = std::move(*s);
        return true;
      }
      if (k == "type") return read_optional_string(r, type);
      if (k == "code") {
        // A numeric code is kept as the text dump() produces for it, and a string code is kept as
        // it is.
        if (is_number_start(r.peek())) {
          auto v = r.value();
          if (!v) return false;
          code = v->dump();
          return true;
        }
        return read_optional_string(r, code);
      }
      return r.skip_value().has_value();
    });
    // A missing message fails the whole parse, whatever else was read.
    if (!read || !message) return false;
    detail = ApiErrorDetail{std::move(*message), std::move(type), std::move(code)};
    return true;
  });
  if (!ok || !r.finish() || !detail) return std::nullopt;
  return ApiErrorResponse{std::move(*detail)};
}

// ---- error texts ----

std::string AiError::to_string() const {
  struct Visitor {
    std::string operator()(const NoApiKey&) const {
      return "No API key configured for any available provider";
    }
    std::string operator()(const ApiKeyNotFound& e) const {
      return "API key not found for provider " + std::string(display_name(e.provider));
    }
    std::string operator()(const HttpRequest& e) const {
      return "HTTP request failed: " + e.message;
    }
    std::string operator()(const ParseResponse& e) const {
      return "Failed to parse response: " + e.message;
    }
    std::string operator()(const Api& e) const {
      return "API error from " + std::string(display_name(e.provider)) + ": " + e.message;
    }
    std::string operator()(const AllProvidersFailed& e) const {
      std::string out = "All providers failed: [";
      for (std::size_t i = 0; i < e.failures.size(); ++i) {
        if (i != 0) out += ", ";
        out += "(";
        out += display_name(e.failures[i].first);
        out += ", ";
        out += vavodez_evur::debug_quote(e.failures[i].second);
        out += ")";
      }
      return out + "]";
    }
    std::string operator()(const ModelNotAvailable& e) const {
      return "Model " + e.model + " not available on any configured provider";
    }
    std::string operator()(const VerificationFailed& e) const {
      return "Verification failed after " + std::to_string(e.retries) + " retries: " + e.message;
    }
    std::string operator()(const Timeout& e) const {
      return "Request timed out after " + std::to_string(e.seconds) + " seconds";
    }
    std::string operator()(const RateLimited& e) const {
      return "Rate limit exceeded for provider " + std::string(display_name(e.provider));
    }
    std::string operator()(const EmptyResponse& e) const {
      return "Empty response from " + std::string(display_name(e.provider)) +
             " - no content returned (check API key and model availability)";
    }
    std::string operator()(const InvalidRequest& e) const {
      return "Invalid request: " + e.message;
    }
  };
  // std::visit calls the operator for whichever alternative v_ holds. AllProvidersFailed lists
  // each failure as a (name, quoted message) pair, separated by commas.
  return std::visit(Visitor{}, v_);
}

}  // namespace zazizuz_od
