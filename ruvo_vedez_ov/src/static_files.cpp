#include "ruvo_vedez_ov/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace ruvo_vedez_ov {

namespace bhttp = boost::beast::http;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Opens a regular file; a directory answers its index.html. O_NONBLOCK keeps a FIFO in the
// tree from blocking the worker in open(); anything but a regular file is answered 404.
http::Response open_file(const std::filesystem::path& full) {
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return http::Response(404);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return http::Response(404);
  }
  std::filesystem::path served = full;
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    served = full / "index.html";
    fd = ::open(served.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return http::Response(404);
    }
  } else if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return http::Response(404);
  }
  http::Response res(200);
  res.add("content-type", std::string(mime_type_for(served.filename().string())));
  res.file = std::make_shared<http::FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
  return res;
}

}  // namespace

std::optional<std::string> safe_relative_path(std::string_view rest) {
  std::string decoded;
  decoded.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(rest[i]);
  }
  std::string out;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t slash = decoded.find('/', start);
    if (slash == std::string::npos) slash = decoded.size();
    std::string_view seg(decoded.data() + start, slash - start);
    start = slash + 1;
    if (seg.empty() || seg == ".") continue;
    // Parent steps, backslashes and NUL bytes never reach the disk.
    if (seg == ".." || seg.find('\\') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  }
  return out;
}

http::Response serve_tree(const std::filesystem::path& root, std::string_view rest,
                          const http::Request& req) {
  if (req.method != bhttp::verb::get && req.method != bhttp::verb::head) {
    http::Response res(405);
    res.add("allow", "GET,HEAD");
    return res;
  }
  auto rel = safe_relative_path(rest);
  if (!rel) return http::Response(404);
  http::Response res = open_file(rel->empty() ? root : root / *rel);
  if (req.method == bhttp::verb::head) res.omit_body = true;
  return res;
}

std::string_view mime_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"css", "text/css"},          {"flac", "audio/flac"},     {"gif", "image/gif"},
      {"htm", "text/html"},         {"html", "text/html"},      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},       {"jpg", "image/jpeg"},      {"js", "text/javascript"},
      {"json", "application/json"}, {"m4a", "audio/mp4"},       {"markdown", "text/markdown"},
      {"md", "text/markdown"},      {"mjs", "text/javascript"}, {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},         {"oga", "audio/ogg"},       {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},        {"pdf", "application/pdf"}, {"png", "image/png"},
      {"svg", "image/svg+xml"},     {"txt", "text/plain"},      {"wasm", "application/wasm"},
      {"wav", "audio/wav"},         {"webm", "video/webm"},     {"webp", "image/webp"},
      {"xml", "text/xml"},
  };
  auto it = std::lower_bound(std::begin(table), std::end(table), ext,
                             [](const auto& row, const std::string& e) { return row.first < e; });
  if (it != std::end(table) && it->first == ext) return it->second;
  return "application/octet-stream";
}

}  // namespace ruvo_vedez_ov
