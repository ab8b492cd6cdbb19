#include "kokoro/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "vavodez_evur/logger.hpp"
#include "zazizuz_od/ca_roots.hpp"

namespace kokoro {

using vavodez_evur::Expected;
using vavodez_evur::unexpected;
using vavodez_evur::logger::os_error_text;

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

// The temporary file: removed unless it was renamed into place.
class PartFile {
 public:
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool is_open() const noexcept { return fd_ >= 0; }
  Expected<void, std::string> create(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string p = target + ".part-" + std::to_string(::getpid()) + "-" +
                      std::to_string(counter.fetch_add(1));
      fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        path_ = std::move(p);
        return {};
      }
      if (errno != EEXIST) return unexpected(os_error_text(errno));
    }
    return unexpected(os_error_text(EEXIST));
  }
  Expected<void, std::string> write(const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return unexpected(os_error_text(errno));
      if (w == 0) return unexpected(std::string("failed to write whole buffer"));
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }
  Expected<void, std::string> commit(const std::string& target) {
    int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0 || ::close(fd) != 0) return unexpected(os_error_text(errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) return unexpected(os_error_text(errno));
    path_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;
};

struct Transfer {
  CURL* curl = nullptr;
  PartFile* file = nullptr;
  const std::string* target = nullptr;
  long status = 0;
  bool bad_status = false;
  std::string write_error;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status < 200 || t->status > 299) {
    t->bad_status = true;
    return 0;  // aborts: nothing of an error answer is written
  }
  if (!t->file->is_open()) {
    if (auto c = t->file->create(*t->target); !c) {
      t->write_error = c.error();
      return 0;
    }
  }
  auto w = t->file->write(data, size * n);
  if (!w) {
    t->write_error = w.error();
    return 0;
  }
  return size * n;
}

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Expected<void, std::string> download_model_file(const std::string& url, const std::string& path,
                                                const DownloadOptions& options) {
  ensure_curl_initialised();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return unexpected(std::string("failed to set up the HTTP client"));
  CURL* curl = handle.get();

  // Created with the first body byte, so an error answer leaves no trace.
  PartFile part;
  Transfer t;
  t.curl = curl;
  t.file = &part;
  t.target = &path;
  char errbuf[CURL_ERROR_SIZE] = {};
  const auto roots = zazizuz_od::builtin_ca_roots();
  curl_blob ca{const_cast<unsigned char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  const bool https = url.size() >= 8 && curl_strnequal(url.c_str(), "https://", 8);

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Once on https, a redirect may not leave it.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.stall_bytes_per_second);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &ca);

  const CURLcode rc = curl_easy_perform(curl);
  if (t.status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.bad_status || (rc == CURLE_OK && (t.status < 200 || t.status > 299)))
    return unexpected("HTTP status " + std::to_string(t.status) + " for " + url);
  if (!t.write_error.empty()) return unexpected(std::move(t.write_error));
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return unexpected("download stalled: less than " +
                      std::to_string(options.stall_bytes_per_second) + " bytes per second for " +
                      std::to_string(options.stall_seconds) + " seconds");
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return unexpected("error sending request for " + url + ": " + text);
  }
  if (!part.is_open()) {
    if (auto c = part.create(path); !c) return unexpected(std::move(c.error()));
  }
  if (auto c = part.commit(path); !c) return unexpected(std::move(c.error()));
  return {};
}

}  // namespace kokoro
