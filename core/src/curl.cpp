/*
 * Sets up libcurl easy handles: global initialisation that runs once, a proxy taken from the usual
 * environment variables, and the certificate authorities to trust, taken either from environment
 * paths or from PEM bytes in memory. A proxy value is used only when libcurl's URL parser accepts
 * it with a non-empty host and one of the listed schemes. A value without "://" is tried as http.
 */
#include "vavodez_evur/curl.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vavodez_evur/utf8.hpp"

namespace vavodez_evur::curl {

namespace {

struct StringDeleter {
  void operator()(char* p) const noexcept { curl_free(p); }
};
using String = std::unique_ptr<char, StringDeleter>;

std::optional<std::string> usable_proxy(std::string value) {
  if (value.empty()) return std::nullopt;
  if (value.find("://") == std::string::npos) value = "http://" + value;
  Url u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return std::nullopt;
  // Owning the curl-allocated text means curl_free runs on every return path below.
  String scheme(raw);
  raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return std::nullopt;
  String host(raw);
  const std::string_view s(scheme.get());
  if (std::string_view(host.get()).empty()) return std::nullopt;
  if (s != "http" && s != "https" && s != "socks4" && s != "socks4a" && s != "socks5" &&
      s != "socks5h")
    return std::nullopt;
  return value;
}

// The first usable value wins, in the order listed. An unusable ALL_PROXY falls through to the
// next name instead of failing.
std::optional<std::string> proxy_from_env() {
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (auto v = env_text(name))
      if (auto p = usable_proxy(std::move(*v))) return p;
  }
  return std::nullopt;
}

// The upper-case name takes precedence. The result is an empty text when neither name gives a
// value.
std::string no_proxy_from_env() {
  if (auto v = env_text("NO_PROXY")) return *v;
  if (auto v = env_text("no_proxy")) return *v;
  return "";
}

}  // namespace

void ensure_initialised() {
  static std::once_flag once;
  // call_once makes concurrent first callers run curl_global_init only once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void use_proxy_from_env(CURL* curl) {
  // libcurl keeps copies of both texts.
  const std::optional<std::string> proxy = proxy_from_env();
  const std::string no_proxy = no_proxy_from_env();
  // An empty proxy text tells libcurl to use no proxy, so libcurl does no environment lookup of
  // its own when no usable value was found.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
}

void use_system_trust_store(CURL* curl) {
  auto env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
  };
  // A non-empty CURL_CA_BUNDLE stands alone; SSL_CERT_DIR and SSL_CERT_FILE are read only without
  // it. When nothing is set, libcurl's built-in defaults stay. The same paths also apply to the
  // TLS connection to the proxy.
  const char* file = env("CURL_CA_BUNDLE");
  const char* dir = nullptr;
  if (file == nullptr) {
    dir = env("SSL_CERT_DIR");
    file = env("SSL_CERT_FILE");
  }
  if (file != nullptr) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, file);
  }
  if (dir != nullptr) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, dir);
  }
}

// Clears the file and directory sources for both the server and the proxy connection, so only
// `pem` is trusted. Because of CURL_BLOB_NOCOPY, the bytes must stay alive and unchanged as long
// as the handle may use them.
void use_only_roots(CURL* curl, std::span<const unsigned char> pem) {
  // libcurl copies the description of the bytes, not the bytes.
  curl_blob blob{const_cast<unsigned char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &blob);
}

}  // namespace vavodez_evur::curl
