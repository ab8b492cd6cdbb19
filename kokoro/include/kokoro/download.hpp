#pragma once
// Model downloads over libcurl into the cache.
#include <string>

#include "vavodez_evur/expected.hpp"

namespace kokoro {

struct DownloadOptions {
  // A transfer slower than this many bytes per second for `stall_seconds` fails.
  long stall_bytes_per_second = 1024;
  long stall_seconds = 60;
};

// GET url (accept "*/*", at most 10 redirects, none from https to another scheme once any hop
// was https; certificates checked against the system's trust store, or the one that
// CURL_CA_BUNDLE, SSL_CERT_FILE or SSL_CERT_DIR names), streamed into a temporary file beside
// `path` and renamed to `path` once complete. A status outside 200-299 writes nothing.
// Blocking.
vavodez_evur::Expected<void, std::string> download_model_file(const std::string& url,
                                                              const std::string& path,
                                                              const DownloadOptions& options = {});

// Removes the temporary files of downloads to `path` whose process has ended (killed
// mid-download); those of live processes stay. Blocking.
void remove_stale_part_files(const std::string& path);

}  // namespace kokoro
