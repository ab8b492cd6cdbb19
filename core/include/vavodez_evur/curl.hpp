#pragma once
// What every libcurl user of ours shares: the process-wide set-up, handle ownership, proxies
// read from the environment and the two choices of trusted certificates.
#include <curl/curl.h>

#include <memory>
#include <span>

namespace vavodez_evur::curl {

struct EasyDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// curl_global_init, once per process; call before the first handle. Any thread.
void ensure_initialised();

// The first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY and http_proxy that is
// valid UTF-8 and a usable proxy (http, https or socks, with a host; no scheme means http), for
// every scheme alike, and NO_PROXY (else no_proxy) as its exceptions; no proxy when none is.
// Read at each call, instead of libcurl's own reading of the environment.
void use_proxy_from_env(CURL* curl);

// The system's trust store (libcurl's built-in default), unless the environment names another
// the way curl itself reads it: CURL_CA_BUNDLE, else SSL_CERT_DIR and SSL_CERT_FILE. An HTTPS
// proxy is checked against the same certificates.
void use_system_trust_store(CURL* curl);

// Only the roots in `pem`, for the server and an HTTPS proxy alike: no system store and no
// certificate variables. The bytes are not copied: they must outlive the transfers of `curl`.
void use_only_roots(CURL* curl, std::span<const unsigned char> pem);

}  // namespace vavodez_evur::curl
