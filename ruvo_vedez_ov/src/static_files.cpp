#include "ruvo_vedez_ov/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "vavodez_evur/ascii.hpp"

namespace ruvo_vedez_ov {

namespace bhttp = boost::beast::http;

namespace {

using vavodez_evur::hex_value;

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// True when the descriptor's real path lies below the real path of `root_fd`.
bool below(int root_fd, int fd) {
  auto real = [](int d) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(d), ec).string();
  };
  std::string root = real(root_fd), file = real(fd);
  if (root.empty() || file.empty()) return false;
  if (root == "/") return true;
  return file == root || (file.starts_with(root) && file[root.size()] == '/');
}

// Opens `rel` below the directory `root_fd` without leaving it, also through symbolic links.
// -1 when it cannot be opened or lies outside.
int open_beneath(int root_fd, const std::string& rel) {
  const char* name = rel.empty() ? "." : rel.c_str();
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kOpenFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root_fd, name, &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // Kernels (or filters) without openat2: open, then check where the descriptor landed.
  int f = ::openat(root_fd, name, kOpenFlags);
  if (f >= 0 && !below(root_fd, f)) {
    ::close(f);
    return -1;
  }
  return f;
}

// Opens a regular file below the root; a directory answers its index.html. O_NONBLOCK keeps a
// FIFO in the tree from blocking the worker in open(); anything but a regular file is answered
// 404. The root itself may be a symbolic link: it is resolved before the walk starts.
http::Response open_file(const std::filesystem::path& root, const std::string& rel) {
  int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return http::Response(404);
  struct RootGuard {
    int fd;
    ~RootGuard() { ::close(fd); }
  } guard{root_fd};
  int fd = open_beneath(root_fd, rel);
  if (fd < 0) return http::Response(404);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return http::Response(404);
  }
  std::string served = rel;
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    served = rel.empty() ? "index.html" : rel + "/index.html";
    fd = open_beneath(root_fd, served);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return http::Response(404);
    }
  } else if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return http::Response(404);
  }
  http::Response res(200);
  res.add("content-type",
          std::string(mime_type_for(std::filesystem::path(served).filename().string())));
  res.file = std::make_shared<http::FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
  return res;
}

// What a Range header asks of a file of `size` bytes.
struct ByteRange {
  enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
  std::uint64_t first = 0, last = 0;  // inclusive, for `part`
};

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// One range of bytes ("bytes=a-b", "bytes=a-", "bytes=-n"). Anything else, several ranges
// included, is ignored and the whole file is sent, as a server may.
ByteRange byte_range(std::string_view header, std::uint64_t size) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  std::string_view v = trim(header);
  constexpr std::string_view unit = "bytes=";
  if (v.size() < unit.size()) return {};
  for (std::size_t i = 0; i < unit.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != unit[i]) return {};
  v = trim(v.substr(unit.size()));
  if (v.find(',') != std::string_view::npos) return {};
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = trim(v.substr(0, dash)), b = trim(v.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last `suffix` bytes
    std::uint64_t suffix = 0;
    if (!parse_number(b, suffix)) return {};
    if (suffix == 0 || size == 0) return {ByteRange::Kind::unsatisfiable};
    return {ByteRange::Kind::part, size - std::min(suffix, size), size - 1};
  }
  if (!parse_number(a, first)) return {};
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!parse_number(b, last) || last < first) return {};
    last = std::min(last, size == 0 ? 0 : size - 1);
  }
  if (first >= size) return {ByteRange::Kind::unsatisfiable};
  return {ByteRange::Kind::part, first, last};
}

// Media players seek with Range requests: one range is answered 206 with that part. Without
// validators of ours, an If-Range can never match, so it asks for the whole file. Two Range
// fields together are one value listing two ranges, never a single range: the whole file.
void apply_range(const http::Request& req, http::Response& res) {
  res.add("accept-ranges", "bytes");
  if (res.status != 200 || !res.file) return;
  auto range_it = req.headers.find("range");
  if (range_it == req.headers.end() || req.headers.count("range") > 1 ||
      req.headers.find("if-range") != req.headers.end())
    return;
  const std::uint64_t size = res.file->size;
  ByteRange r = byte_range(std::string_view(range_it->value()), size);
  switch (r.kind) {
    case ByteRange::Kind::whole:
      return;
    case ByteRange::Kind::unsatisfiable: {
      http::Response refusal(416);
      refusal.add("accept-ranges", "bytes");
      refusal.add("content-range", "bytes */" + std::to_string(size));
      res = std::move(refusal);
      return;
    }
    case ByteRange::Kind::part:
      res.status = 206;
      res.add("content-range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                                   "/" + std::to_string(size));
      res.file->offset = r.first;
      res.file->size = r.last - r.first + 1;
      return;
  }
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
  http::Response res = open_file(root, *rel);
  if (res.status == 200) apply_range(req, res);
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
