/*
 * Sends one audio transcription request over libcurl and returns the answer body as text.
 * transcribe_with_provider checks the URL and API key, builds a multipart body with a time-derived
 * boundary, and runs the exchange with header and body callbacks that fill an Exchange.
 * read_head_line tracks the status and headers of each response head. read_body counts body bytes
 * and, for gzip answers, inflates them through GzipDecoder. Limits on head size, raw body size and
 * decoded size stop the transfer when a callback returns 0, and the recorded Abort reason becomes
 * an AiError before libcurl's result code is considered.
 */
#include "zazizuz_od/provider.hpp"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "vavodez_evur/ascii.hpp"
#include "vavodez_evur/curl.hpp"
#include "vavodez_evur/utf8.hpp"

extern const unsigned char zazizuz_od_ca_bundle[];
extern const std::size_t zazizuz_od_ca_bundle_size;

namespace zazizuz_od {
namespace detail {

std::string transcription_url(const ProviderConfig& config) {
  std::string base;
  if (config.base_url) {
    base = *config.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
  } else {
    base = default_base_url(config.provider);
  }
  return base + "/audio/transcriptions";
}

// The nanosecond count since the epoch, XORed with a fixed mask, gives at most 16 hex digits. A
// clock before the epoch counts as 0.
std::string make_boundary(std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const std::uint64_t count = ns.count() > 0 ? static_cast<std::uint64_t>(ns.count()) : 0;
  char hex[17];
  auto r = std::to_chars(hex, hex + sizeof hex, count ^ 0x5555555555555555ULL, 16);
  return "----WebKitFormBoundary" + std::string(hex, r.ptr);
}

// Writes a float with the shortest digits that round-trip, but never in exponent form. For 0.25f,
// "2.5e-01" gives digits "25", exponent -1 and point 0, so the first branch yields "0.25". For
// 150, "1.5e+02" gives digits "15" and point 3, so the second branch pads to "150".
std::string format_temperature(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then written out positionally.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  auto exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// The audio goes first, as a part named file with a fixed filename. Then model and each option
// that is set follow as their own form fields. Every part ends with CRLF, and the closing
// delimiter is the boundary followed by "--". Each timestamp granularity is sent as a separate
// timestamp_granularities[] field.
std::string build_multipart_body(std::string_view boundary, std::string_view model,
                                 std::span<const std::uint8_t> audio,
                                 const TranscriptionOptions& options) {
  std::string body;
  // Reserves room for the audio plus about 1 KiB of part headers, so the appends rarely
  // reallocate.
  body.reserve(audio.size() + 1024);
  auto part = [&](std::string_view name, std::string_view value) {
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
    body.append(value).append("\r\n");
  };
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n");
  body.append("Content-Type: application/octet-stream\r\n\r\n");
  body.append(reinterpret_cast<const char*>(audio.data()), audio.size());
  body.append("\r\n");
  part("model", model);
  if (options.language) part("language", *options.language);
  if (options.prompt) part("prompt", *options.prompt);
  if (options.response_format) part("response_format", wire_text(*options.response_format));
  if (options.temperature) part("temperature", format_temperature(*options.temperature));
  if (options.timestamp_granularities)
    for (auto g : *options.timestamp_granularities) part("timestamp_granularities[]", wire_text(g));
  body.append("--").append(boundary).append("--\r\n");
  return body;
}

// Every byte that starts no well-formed sequence becomes one '?'.
std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // utf8_error reports how many leading bytes are valid. Those bytes are kept, the faulting byte
  // is replaced and skipped, and the scan resumes after it: "a\xFFb" becomes "a?b".
  while (auto fault = vavodez_evur::utf8_error(bytes)) {
    out.append(bytes.substr(0, fault->valid_up_to));
    out += '?';
    bytes.remove_prefix(fault->valid_up_to + 1);
  }
  out.append(bytes);
  return out;
}

}  // namespace detail

namespace {

using vavodez_evur::Expected;
using vavodez_evur::iequals;
using vavodez_evur::istarts_with;
using vavodez_evur::unexpected;

// A decoded body may grow far beyond the size limit that counts received bytes; this bounds
// what a small compressed answer can make us hold in memory.
constexpr std::size_t kMaxDecodedBytes = 10 * detail::kMaxBodyBytes;

// Frees the whole header list in one call when its owner goes away.
struct CurlSlistDeleter {
  void operator()(curl_slist* s) const noexcept { curl_slist_free_all(s); }
};

// Removes leading spaces and tabs, and trailing spaces, tabs, CR and LF, because header lines
// reach the callback with their line ending still attached.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Streaming gzip decoder (concatenated members allowed).
class GzipDecoder {
 public:
  // 16 + MAX_WBITS makes zlib expect a gzip wrapper. If setup fails, ok_ stays false and every
  // feed fails.
  GzipDecoder() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipDecoder() {
    if (ok_) inflateEnd(&zs_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends what `in` decodes to; false with error() set on a broken stream.
  bool feed(std::string_view in, std::string& out) {
    if (!ok_) return fail("failed to initialise the decoder");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    unsigned char buf[16384];
    // Loops while input remains, or while the last inflate filled the whole 16 KiB buffer, because
    // a full buffer can mean more output is pending.
    do {
      if (ended_) {
        if (zs_.avail_in == 0) break;
        // Another member follows the one that ended.
        if (inflateReset(&zs_) != Z_OK) return fail("reset failed");
        ended_ = false;
      }
      zs_.next_out = buf;
      zs_.avail_out = sizeof buf;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      // Output is appended before rc is checked, so data decoded up to a stream end is kept.
      out.append(reinterpret_cast<char*>(buf), sizeof buf - zs_.avail_out);
      // Checked after each chunk, so a small compressed body cannot grow memory past
      // kMaxDecodedBytes plus one buffer.
      if (out.size() > kMaxDecodedBytes)
        return fail("decoded body is larger than " + std::to_string(kMaxDecodedBytes) + " bytes");
      // Z_STREAM_END ends one member. If input remains, the next pass resets the stream and
      // decodes the following member.
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_BUF_ERROR) {
        break;  // no progress possible without more input
      } else if (rc != Z_OK) {
        return fail(zs_.msg != nullptr ? zs_.msg : "invalid data");
      }
    } while (zs_.avail_in > 0 || zs_.avail_out == 0);
    // Records that at least one feed succeeded, so finish() can tell an empty body from a cut-off
    // stream.
    fed_ = true;
    return true;
  }
  // Whether the stream ended cleanly (an empty body counts as an empty text).
  bool finish() {
    // A body that was never fed, or whose last member ended cleanly, succeeds. A stream cut off in
    // the middle of a member fails.
    if (!fed_ || ended_) return true;
    return fail("unexpected end of file");
  }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string e) {
    error_ = std::move(e);
    return false;
  }
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
  bool fed_ = false;
  std::string error_;
};

// What the callbacks learn about the answer while libcurl runs the exchange.
struct Exchange {
  // Records why a callback stopped the transfer. transcribe_with_provider checks it first, because
  // a callback returning 0 leaves libcurl reporting only a write failure.
  enum class Abort { none, error_status, head_too_big, body_limit, gzip };

  long status = 0;
  std::size_t head_bytes = 0;
  bool has_location = false;
  // Never reset between heads, so describe() can tell a failed redirect from a bad first URL.
  bool saw_redirect = false;
  bool answer_in_hand = false;  // the final head (after redirects) has arrived
  std::string content_type;
  std::string content_encoding;
  // Created only when the final head carries Content-Encoding: gzip.
  std::optional<GzipDecoder> gzip;
  // Counted before decoding, so the body limit applies to bytes received.
  std::size_t received = 0;  // body bytes as they arrived
  std::string body;
  Abort abort = Abort::none;
  std::string abort_detail;
};

// libcurl calls this for each header line of every head, including informational and redirect
// answers. A status line resets the state for the new answer. The blank line that ends a head
// decides whether this answer is the final one.
std::size_t read_head_line(Exchange& ex, char* data, std::size_t size, std::size_t n) {
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (istarts_with(line, "HTTP/")) {
    // A new answer head: an informational one or one after a redirect starts over.
    ex.status = 0;
    ex.head_bytes = 0;
    ex.has_location = false;
    ex.answer_in_hand = false;
    ex.content_type.clear();
    ex.content_encoding.clear();
    ex.body.clear();
    ex.received = 0;
    ex.gzip.reset();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // The three characters after the first space are the status: "HTTP/1.1 404 Not Found" gives
      // 404. A code that does not parse leaves status at 0.
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), ex.status);
    }
  }
  // Counted per answer, since a status line zeroes this count, and the count includes the status
  // line and the blank line.
  ex.head_bytes += len;
  if (ex.head_bytes > detail::kMaxHeadBytes) {
    ex.abort = Exchange::Abort::head_too_big;
    ex.abort_detail = std::to_string(ex.head_bytes) + " > " + std::to_string(detail::kMaxHeadBytes);
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    // A 1xx head is skipped, and the real answer's head follows it.
    if (ex.status >= 100 && ex.status < 200) return len;
    // Only a 3xx other than 304 that has a Location header counts as a redirect for libcurl to
    // follow. A 3xx without one is treated as the final answer.
    if (ex.status >= 300 && ex.status < 400 && ex.status != 304 && ex.has_location) {
      ex.saw_redirect = true;  // libcurl follows it
      return len;
    }
    ex.answer_in_hand = true;
    if (ex.status >= 400) {
      ex.abort = Exchange::Abort::error_status;  // the body of an error answer is not read
      // Returning 0 stops the transfer, and the status alone becomes the error.
      return 0;
    }
    // Whether to decode is decided only now, once the final head's Content-Encoding is known.
    if (iequals(ex.content_encoding, "gzip")) ex.gzip.emplace();
    return len;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    const auto name = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (iequals(name, "location")) ex.has_location = true;
    if (iequals(name, "content-type")) ex.content_type = value;
    if (iequals(name, "content-encoding")) ex.content_encoding = value;
  }
  return len;
}

std::size_t read_body(Exchange& ex, char* data, std::size_t size, std::size_t n) {
  const std::size_t len = size * n;
  if (!ex.answer_in_hand) return len;  // body of a redirect answer
  ex.received += len;
  // Because the test is >=, a body of exactly kMaxBodyBytes is already refused.
  if (ex.received >= detail::kMaxBodyBytes) {
    ex.abort = Exchange::Abort::body_limit;
    return 0;
  }
  if (ex.gzip) {
    if (!ex.gzip->feed(std::string_view(data, len), ex.body)) {
      ex.abort = Exchange::Abort::gzip;
      ex.abort_detail = ex.gzip->error();
      return 0;
    }
  } else {
    // A body without gzip encoding is kept byte for byte.
    ex.body.append(data, len);
  }
  return len;
}

// Nothing may be thrown through libcurl; returning 0 stops the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  try {
    return read_head_line(*static_cast<Exchange*>(user), data, size, n);
  } catch (...) {
    return 0;
  }
}

// Same guard as on_header, for body chunks.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  try {
    return read_body(*static_cast<Exchange*>(user), data, size, n);
  } catch (...) {
    return 0;
  }
}

bool has_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Refuses an address the request could not go to, with the texts of the client's errors.
std::optional<std::string> check_url(const std::string& url) {
  // The error texts follow the client's own wording, so callers see the same messages for the same
  // kinds of bad input.
  if (!has_scheme(url)) return "bad uri: " + url + " is missing scheme";
  const auto scheme = std::string_view(url).substr(0, url.find(':'));
  if (!iequals(scheme, "http") && !iequals(scheme, "https"))
    return "bad uri: unknown scheme: " + std::string(scheme);
  // libcurl would read "http:///x" as the host "x"; an empty authority has no host.
  const auto slashes = url.find("://");
  std::string_view authority;
  if (slashes != std::string::npos) {
    authority = std::string_view(url).substr(slashes + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
  }
  if (authority.empty() || authority.front() == ':') return "bad uri: " + url + " is missing host";
  // libcurl's URL parser makes the final syntax check, and its refusals become the messages below.
  vavodez_evur::curl::Url u(curl_url());
  if (!u) return "http: out of memory";
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_NO_HOST) return "bad uri: " + url + " is missing host";
  if (rc != CURLUE_OK) return "http: " + std::string(curl_url_strerror(rc));
  return std::nullopt;
}

// Header values may hold visible ASCII, tabs and bytes above 0x7F; anything else (a line feed
// above all) would corrupt the request.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// The client's description of a failed exchange (other than the failures the callbacks made).
std::string describe(CURL* curl, CURLcode rc, const char* errbuf, const Exchange& ex) {
  // Text that libcurl wrote into the error buffer during the transfer is preferred over the
  // generic text for the code.
  const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  long connect_code = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // A CONNECT reply outside 2xx means the proxy refused the tunnel, so send and receive errors are
  // then reported as proxy failures.
  const bool tunnel_refused = connect_code != 0 && (connect_code < 200 || connect_code >= 300);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "host not found";
    case CURLE_COULDNT_CONNECT:
      if (os_errno != 0) return "io: " + std::string(std::strerror(static_cast<int>(os_errno)));
      return "connection failed";
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first URL already passed check_url, so a malformed or unsupported URL after a redirect
      // came from the Location header.
      if (ex.saw_redirect) return "redirect failed";
      return "protocol: " + detail;
    case CURLE_PROXY:
      return "CONNECT proxy failed: " + detail;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (tunnel_refused) return "CONNECT proxy failed: " + detail;
      if (os_errno != 0) return "io: " + std::string(std::strerror(static_cast<int>(os_errno)));
      return "io: " + detail;
    case CURLE_PARTIAL_FILE:
      return "io: " + detail;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
      return "protocol: " + detail;
    // TLS failures and anything else: libcurl's own description.
    default:
      return detail;
  }
}

// Passes each option to curl_easy_setopt with its own argument type, and ignores the result.
template <class T>
void set(CURL* curl, CURLoption option, T value) {
  curl_easy_setopt(curl, option, value);
}

}  // namespace

// Makes a single attempt with no retry. It returns the body text, or an AiError that tells request
// failures, response failures, error statuses and rate limits apart.
Expected<std::string, AiError> transcribe_with_provider(const ProviderConfig& config,
                                                        std::string_view model,
                                                        std::span<const std::uint8_t> audio,
                                                        const TranscriptionOptions& options) {
  vavodez_evur::curl::ensure_initialised();
  const Provider provider = config.provider;
  const std::string url = detail::transcription_url(config);
  // The URL and key are checked before any handle or body is built.
  if (auto bad = check_url(url)) return unexpected(AiError(AiError::HttpRequest{std::move(*bad)}));
  // The key is never echoed: only the fact that it cannot go into a header.
  if (!valid_header_value(config.api_key))
    return unexpected(AiError(AiError::HttpRequest{"http: failed to parse header value"}));

  vavodez_evur::curl::Easy handle(curl_easy_init());
  if (!handle) return unexpected(AiError(AiError::HttpRequest{"http: cannot create the client"}));
  CURL* curl = handle.get();

  const std::string boundary = detail::make_boundary(std::chrono::system_clock::now());
  const std::string body = detail::build_multipart_body(boundary, model, audio, options);

  std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
  // curl_slist_append returns the new list head, or null. On success, ownership moves from the old
  // pointer to the new head. On failure, the existing list stays owned and is freed when headers
  // goes out of scope.
  auto add_header = [&](const std::string& h) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  // The empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting before
  // it sends the body.
  if (!add_header("Authorization: Bearer " + config.api_key) ||
      !add_header("Content-Type: multipart/form-data; boundary=" + boundary) ||
      !add_header("Expect:"))
    return unexpected(AiError(AiError::HttpRequest{"http: out of memory"}));

  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange ex;

  // Converts seconds to milliseconds, clamped so the value fits a long: any timeout above LONG_MAX
  // / 1000 seconds becomes LONG_MAX ms.
  std::uint64_t timeout_ms = config.timeout_secs > static_cast<std::uint64_t>(LONG_MAX) / 1000
                                 ? static_cast<std::uint64_t>(LONG_MAX)
                                 : config.timeout_secs * 1000;
  if (timeout_ms == 0) timeout_ms = 1;  // zero would mean "no limit" to libcurl

  set(curl, CURLOPT_ERRORBUFFER, errbuf);
  set(curl, CURLOPT_NOSIGNAL, 1L);
  set(curl, CURLOPT_URL, url.c_str());
  set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(curl, CURLOPT_POST, 1L);
  set(curl, CURLOPT_POSTFIELDS, body.data());
  set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(curl, CURLOPT_HTTPHEADER, headers.get());
  set(curl, CURLOPT_USERAGENT,
      "zazizuz_od/"
      "0.5");
  set(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  set(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // decoded here, after the size count
  set(curl, CURLOPT_FOLLOWLOCATION, 1L);
  set(curl, CURLOPT_MAXREDIRS, 10L);
  set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  set(curl, CURLOPT_HEADERFUNCTION, &on_header);
  set(curl, CURLOPT_HEADERDATA, &ex);
  set(curl, CURLOPT_WRITEFUNCTION, &on_body);
  set(curl, CURLOPT_WRITEDATA, &ex);
  set(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Proxies follow our own reading of the environment, not libcurl's.
  vavodez_evur::curl::use_proxy_from_env(curl);
  vavodez_evur::curl::use_only_roots(curl, {zazizuz_od_ca_bundle, zazizuz_od_ca_bundle_size});

  // body, headers, errbuf and ex are locals that libcurl reads or writes during this call, so they
  // must outlive it.
  const CURLcode rc = curl_easy_perform(curl);

  // Callback aborts come first, because they explain a failure that libcurl's code would only
  // report as a write error.
  switch (ex.abort) {
    case Exchange::Abort::error_status:
      if (ex.status == 429) return unexpected(AiError(AiError::RateLimited{provider}));
      return unexpected(AiError(AiError::Api{provider, static_cast<std::uint16_t>(ex.status),
                                             "HTTP " + std::to_string(ex.status)}));
    case Exchange::Abort::head_too_big:
      return unexpected(
          AiError(AiError::HttpRequest{"response header is too big: " + ex.abort_detail}));
    case Exchange::Abort::body_limit:
      return unexpected(
          AiError(AiError::ParseResponse{"the response body is larger than request limit: " +
                                         std::to_string(detail::kMaxBodyBytes)}));
    case Exchange::Abort::gzip:
      return unexpected(
          AiError(AiError::ParseResponse{"gzip decompression failed: " + ex.abort_detail}));
    case Exchange::Abort::none:
      break;
  }
  // A timeout after the final head arrived is a failure to read the response. A timeout before it
  // is a request timeout.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (ex.answer_in_hand) return unexpected(AiError(AiError::ParseResponse{"timeout: global"}));
    return unexpected(AiError(AiError::Timeout{120}));
  }
  if (rc == CURLE_OUT_OF_MEMORY && !ex.answer_in_hand) {
    // libcurl refuses a single head line over CURL_MAX_HTTP_HEADER before we see it; the head
    // was at least that long.
    return unexpected(AiError(AiError::HttpRequest{
        "response header is too big: " + std::to_string(ex.head_bytes + CURL_MAX_HTTP_HEADER) +
        " > " + std::to_string(detail::kMaxHeadBytes)}));
  }
  // Other failures split the same way: after the final head they are response errors, and before
  // it they are request errors.
  if (rc != CURLE_OK) {
    std::string text = describe(curl, rc, errbuf, ex);
    if (ex.answer_in_hand) return unexpected(AiError(AiError::ParseResponse{std::move(text)}));
    return unexpected(AiError(AiError::HttpRequest{std::move(text)}));
  }
  // Catches a gzip body whose last member was cut off, even though the transfer itself succeeded.
  if (ex.gzip && !ex.gzip->finish())
    return unexpected(
        AiError(AiError::ParseResponse{"gzip decompression failed: " + ex.gzip->error()}));
  // A text/ body has its invalid bytes replaced with '?'. Any other type must be valid UTF-8 as a
  // whole, or the call fails.
  if (istarts_with(ex.content_type, "text/")) return detail::replace_invalid_utf8(ex.body);
  if (!vavodez_evur::is_valid_utf8(ex.body))
    return unexpected(AiError(AiError::ParseResponse{"io: stream did not contain valid UTF-8"}));
  return std::move(ex.body);
}

}  // namespace zazizuz_od
