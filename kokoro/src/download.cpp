/*
 * Downloads one model file with libcurl into a part file beside the target, and renames it into
 * place only after a 2xx answer has arrived in full. download_model_file sends one request per
 * redirect hop, and the on_body callback shares a Transfer record with that loop to report the
 * status, a refused answer or a write failure. Part file names carry the writer's process id, so
 * remove_stale_part_files can delete only the files left by processes that have exited.
 */
#include "kokoro/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "vavodez_evur/curl.hpp"
#include "vavodez_evur/logger.hpp"
#include "vavodez_evur/temp_file.hpp"

namespace kokoro {

using vavodez_evur::Expected;
using vavodez_evur::unexpected;
using vavodez_evur::logger::os_error_text;

namespace {

constexpr std::string_view kPartMark = ".part-";
// A redirect answer is refused once redirects has reached this count, so ten hops are followed and
// the eleventh redirect fails.
constexpr long kMaxRedirects = 10;

// The temporary file beside `target`: "<target>.part-<pid>-<n>", so that the files of a process
// that is gone can be told apart. Removed unless it was renamed into place.
Expected<void, std::string> create_part_file(vavodez_evur::TempFile& file,
                                             const std::string& target) {
  // Shared by every download in the process, so two part files for one target never collide under
  // one pid: "0.onnx.part-4312-0", then "0.onnx.part-4312-1".
  static std::atomic<unsigned> counter{0};
  return file.create(AT_FDCWD, [&] {
    return target + std::string(kPartMark) + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
  });
}

struct Transfer {
  CURL* curl = nullptr;
  vavodez_evur::TempFile* file = nullptr;
  const std::string* target = nullptr;
  long status = 0;
  bool bad_status = false;
  std::string write_error;
};

bool is_redirect(long status) { return status >= 300 && status <= 399; }

// Any return other than size * n makes curl abort the transfer with a write error. The loop then
// reports the cause through bad_status or write_error instead of curl's own text.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (is_redirect(t->status)) return size * n;  // a redirect's own body is not the file
  if (t->status < 200 || t->status > 299) {
    t->bad_status = true;
    return 0;  // aborts: nothing of an error answer is written
  }
  // The part file is created only here, so a redirect or an error answer leaves no file behind.
  if (!t->file->is_open()) {
    if (auto c = create_part_file(*t->file, *t->target); !c) {
      t->write_error = c.error();
      return 0;
    }
  }
  auto w = t->file->write(std::string_view(data, size * n));
  if (!w) {
    t->write_error = w.error();
    return 0;
  }
  return size * n;
}

bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() + 3 &&
         curl_strnequal(url.data(), scheme.data(), scheme.size()) != 0 &&
         url.substr(scheme.size(), 3) == "://";
}

}  // namespace

void remove_stale_part_files(const std::string& target) {
  const std::filesystem::path t(target);
  const std::string prefix = t.filename().string() + std::string(kPartMark);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(t.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // <pid>-<n>, both decimal.
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    // Accepts only "<digits>-<digits>" with 1 to 9 pid digits, so strtol cannot overflow. For
    // target 0.onnx, "0.onnx.part-1234-7" gives pid 1234, while "0.onnx.part-12a-7" and
    // "0.onnx.part-1234-" are skipped.
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || dash + 1 == rest.size() ||
        rest.find_first_not_of("0123456789") != dash ||
        rest.find_first_not_of("0123456789", dash + 1) != std::string_view::npos)
      continue;
    const long pid = std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
    // Only a writer that is gone for certain: a live process (ours, or one we may not signal)
    // may still be downloading.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::filesystem::remove(entry.path(), ec);
  }
}

Expected<void, std::string> download_model_file(const std::string& url, const std::string& path,
                                                const DownloadOptions& options) {
  vavodez_evur::curl::ensure_initialised();
  vavodez_evur::curl::Easy handle(curl_easy_init());
  if (!handle) return unexpected(std::string("failed to set up the HTTP client"));
  CURL* curl = handle.get();

  // Created with the first body byte, so an error answer leaves no trace.
  vavodez_evur::TempFile part;
  Transfer t;
  t.curl = curl;
  t.file = &part;
  t.target = &path;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, so that each hop's scheme can be checked.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // A transfer slower than stall_bytes_per_second for stall_seconds ends with
  // CURLE_OPERATION_TIMEDOUT, which is reported below as a stall.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.stall_bytes_per_second);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  vavodez_evur::curl::use_system_trust_store(curl);

  std::string current = url;
  bool was_https = false;
  for (long redirects = 0;; ++redirects) {
    // Sticky: once any hop has used https, every later hop must too.
    was_https = was_https || has_scheme(current, "https");
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    errbuf[0] = '\0';
    t.status = 0;
    const CURLcode rc = curl_easy_perform(curl);
    if (t.status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    // Checked before write_error and rc, because a refused status also aborts the transfer with a
    // write error, and the status is the clearer message.
    if (t.bad_status ||
        (rc == CURLE_OK && !is_redirect(t.status) && (t.status < 200 || t.status > 299)))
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
    if (!is_redirect(t.status)) break;
    const char* next = nullptr;
    // Curl reports the Location target even though it does not follow it. An answer without one
    // gives a plain status error.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr)
      return unexpected("HTTP status " + std::to_string(t.status) + " for " + url);
    if (redirects == kMaxRedirects)
      return unexpected("error following redirects for " + url + ": more than " +
                        std::to_string(kMaxRedirects) + " redirects");
    // Once on https, no later hop may leave it.
    if (was_https ? !has_scheme(next, "https")
                  : !has_scheme(next, "http") && !has_scheme(next, "https"))
      return unexpected("error following redirects for " + url + ": refused to go from " +
                        (was_https ? "https" : "http") + " to " + std::string(next));
    current = next;
  }
  // A 2xx answer with an empty body never created the part file, so an empty one is made here and
  // the target still appears.
  if (!part.is_open()) {
    if (auto c = create_part_file(part, path); !c) return unexpected(std::move(c.error()));
  }
  if (auto c = part.close(true); !c) return unexpected(std::move(c.error()));
  if (auto c = part.rename_to(path); !c) return unexpected(std::move(c.error()));
  return {};
}

}  // namespace kokoro
