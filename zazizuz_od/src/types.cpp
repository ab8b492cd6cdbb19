#include "zazizuz_od/types.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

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

using json = nlohmann::json;

// Builds the document like the library's own DOM parser, but notes every object in which a
// key appears twice (by its path of keys; array elements count as "#"), since the plain
// parser silently keeps the last value.
class StrictDomBuilder : public nlohmann::json_sax<json> {
 public:
  explicit StrictDomBuilder(json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    json* obj = put(json::object());
    stack_.push_back(obj);
    return true;
  }
  bool key(string_t& k) override {
    json* obj = stack_.back();
    if (obj->contains(k)) duplicates_.insert(path());
    path_.push_back(k);
    key_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    pop_key();
    return true;
  }
  bool start_array(std::size_t) override {
    json* arr = put(json::array());
    stack_.push_back(arr);
    path_.push_back("#");
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    path_.pop_back();
    pop_key();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool has_duplicate_in(const std::string& object_path) const {
    return duplicates_.count(object_path) != 0;
  }

 private:
  // The value goes into the innermost open container (under the pending key) or is the root.
  template <class V>
  json* put(V&& v) {
    json* slot;
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      slot = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(json(std::forward<V>(v)));
      slot = &stack_.back()->back();
    } else {
      (*stack_.back())[key_] = json(std::forward<V>(v));
      slot = &(*stack_.back())[key_];
    }
    if constexpr (!std::is_same_v<std::decay_t<V>, json>) pop_key();
    return slot;
  }
  // A scalar or a closed container ends the member it was the value of.
  void pop_key() {
    if (!stack_.empty() && stack_.back()->is_object() && !path_.empty()) path_.pop_back();
  }
  std::string path() const {
    std::string p;
    for (auto& k : path_) p += "/" + k;
    return p;
  }

  json& root_;
  std::vector<json*> stack_;
  std::vector<std::string> path_;
  std::string key_;
  std::set<std::string> duplicates_;
};

struct Parsed {
  json doc;
  StrictDomBuilder builder{doc};
};

// The whole text must be one JSON object, optionally surrounded by white space.
bool parse_object(std::string_view body, Parsed& out) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return false;  // the library would skip a BOM
  try {
    if (!json::sax_parse(body, &out.builder, json::input_format_t::json, true)) return false;
  } catch (const std::exception&) {
    return false;
  }
  return out.doc.is_object();
}

}  // namespace

std::optional<TranscriptionResponse> TranscriptionResponse::parse(std::string_view body) {
  Parsed p;
  if (!parse_object(body, p) || p.builder.has_duplicate_in("")) return std::nullopt;
  auto text = p.doc.find("text");
  if (text == p.doc.end() || !text->is_string()) return std::nullopt;
  TranscriptionResponse r;
  r.text = text->get<std::string>();
  if (auto d = p.doc.find("duration"); d != p.doc.end() && !d->is_null()) {
    if (!d->is_number()) return std::nullopt;
    r.duration = d->get<double>();
  }
  return r;
}

std::optional<ApiErrorResponse> ApiErrorResponse::parse(std::string_view body) {
  Parsed p;
  if (!parse_object(body, p) || p.builder.has_duplicate_in("")) return std::nullopt;
  auto err = p.doc.find("error");
  if (err == p.doc.end() || !err->is_object() || p.builder.has_duplicate_in("/error"))
    return std::nullopt;
  auto message = err->find("message");
  if (message == err->end() || !message->is_string()) return std::nullopt;
  ApiErrorResponse r;
  r.error.message = message->get<std::string>();
  if (auto t = err->find("type"); t != err->end() && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    r.error.type = t->get<std::string>();
  }
  if (auto c = err->find("code"); c != err->end() && !c->is_null()) {
    if (c->is_string())
      r.error.code = c->get<std::string>();
    else if (c->is_number())
      r.error.code = c->dump();
    else
      return std::nullopt;
  }
  return r;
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
  return std::visit(Visitor{}, v_);
}

}  // namespace zazizuz_od
