#pragma once
// A stand-in for a cloud speech-to-text provider on 127.0.0.1 (ephemeral port, plain HTTP):
// it records every request and answers from a script of replies.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zazizuz_od::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup; empty when absent.
std::string header_value(const Headers& headers, std::string_view name);

struct FormPart {
  Headers headers;  // as sent, in order
  std::string name;
  std::optional<std::string> filename;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // origin-form path, or the absolute URL a proxy gets
  Headers headers;
  std::string body;
  // Parsed when the content type is multipart/form-data; `multipart_ok` says the body was
  // exactly the parts followed by the closing delimiter.
  std::string boundary;
  std::vector<FormPart> parts;
  bool multipart_ok = false;

  std::string header(std::string_view name) const { return header_value(headers, name); }
};

struct Reply {
  unsigned status = 200;
  Headers headers;  // Content-Length is added unless given here
  std::string body;
  bool gzip = false;                        // send the body gzip-compressed with Content-Encoding
  std::chrono::milliseconds delay_head{0};  // before anything is sent
  std::chrono::milliseconds delay_body{0};  // after the head, before the body
  bool drop_mid_body = false;               // send half the body, then close
  std::optional<std::string> raw;           // send these bytes instead of a composed answer

  static Reply json(std::string body, unsigned status = 200);
  static Reply text(std::string content_type, std::string body, unsigned status = 200);
  static Reply redirect(unsigned status, std::string location);
};

class FakeProvider {
 public:
  FakeProvider();  // listening once constructed
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::uint16_t port() const noexcept;
  std::string origin() const;  // "http://127.0.0.1:<port>"

  // Replies are used in order, one per request; once they run out, the default reply.
  void push(Reply reply);
  void set_default(Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Requests whose reply has been written out (or failed): equal to request_count() when none
  // is being answered.
  std::size_t answered_count() const;
  // Blocks until `n` requests were received or the wait runs out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string gzip_compress(std::string_view data);
std::vector<FormPart> parse_multipart(std::string_view body, std::string_view boundary, bool* ok);

}  // namespace zazizuz_od::testing
