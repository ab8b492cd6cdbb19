#pragma once
// Records passed between the parts of the AI provider client, and its error type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zazizuz_od {

enum class Provider : std::uint8_t { Groq, OpenRouter, SambaNova, DeepInfra };

inline constexpr Provider kAllProviders[] = {Provider::Groq, Provider::OpenRouter,
                                             Provider::SambaNova, Provider::DeepInfra};

std::string_view display_name(Provider p) noexcept;  // "Groq", "OpenRouter", ...
std::string_view key_variable(Provider p) noexcept;  // "GROQ_API_KEY", ...
// The environment variable naming the scheme and authority of the default base address
// ("GROQ_API_ORIGIN", ...), and the origin used when it is unset, empty or not UTF-8.
std::string_view origin_variable(Provider p) noexcept;
std::string_view default_origin(Provider p) noexcept;
// Origin (setting or default, trailing "/" removed) followed by the provider's API path,
// e.g. "https://api.groq.com/openai/v1". Reads the environment on every call.
std::string default_base_url(Provider p);

struct ProviderConfig {
  Provider provider = Provider::Groq;
  std::string api_key;                  // exactly as read; never empty
  std::optional<std::string> base_url;  // absent: default_base_url(provider)
  std::uint64_t timeout_secs = 120;     // limit of one whole request
};

enum class ResponseFormat : std::uint8_t { Json, Text, VerboseJson };
enum class TimestampGranularity : std::uint8_t { Word, Segment };

std::string_view wire_text(ResponseFormat f) noexcept;        // "json", "text", "verbose_json"
std::string_view wire_text(TimestampGranularity g) noexcept;  // "word", "segment"

struct TranscriptionOptions {
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<ResponseFormat> response_format;
  std::optional<float> temperature;
  std::optional<std::vector<TimestampGranularity>> timestamp_granularities;
};

// Readers below are strict: a duplicated key, a missing required key, a value of the wrong
// type or anything but white space after the object fails the reading (without a reason).
struct TranscriptionResponse {
  std::string text;
  std::optional<double> duration;  // seconds of audio; JSON null counts as absent

  static std::optional<TranscriptionResponse> parse(std::string_view body);
};

struct ApiErrorDetail {
  std::string message;
  std::optional<std::string> type;
  std::optional<std::string> code;  // a JSON number is kept as its decimal text
};

struct ApiErrorResponse {
  ApiErrorDetail error;

  static std::optional<ApiErrorResponse> parse(std::string_view body);
};

// The client's error; every variant has a fixed display text (to_string()).
class AiError {
 public:
  struct NoApiKey {};
  struct ApiKeyNotFound {
    Provider provider;
  };
  struct HttpRequest {
    std::string message;
  };
  struct ParseResponse {
    std::string message;
  };
  struct Api {
    Provider provider;
    std::optional<std::uint16_t> status;  // never shown
    std::string message;
  };
  struct AllProvidersFailed {
    std::vector<std::pair<Provider, std::string>> failures;
  };
  struct ModelNotAvailable {
    std::string model;
  };
  struct VerificationFailed {
    std::uint64_t retries;
    std::string message;
  };
  struct Timeout {
    std::uint64_t seconds;
  };
  struct RateLimited {
    Provider provider;
  };
  struct EmptyResponse {
    Provider provider;
  };
  struct InvalidRequest {
    std::string message;
  };

  using Variant = std::variant<NoApiKey, ApiKeyNotFound, HttpRequest, ParseResponse, Api,
                               AllProvidersFailed, ModelNotAvailable, VerificationFailed, Timeout,
                               RateLimited, EmptyResponse, InvalidRequest>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> AiError(T&& v) : v_(std::forward<T>(v)) {}

  const Variant& variant() const noexcept { return v_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  std::string to_string() const;

 private:
  Variant v_;
};

}  // namespace zazizuz_od
