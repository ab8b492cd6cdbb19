/*
 * Loads voice tables from an NPZ file, which is a Zip archive of NPY arrays, into a map from voice
 * name to float values. load_voices opens the archive with libzip and makes a first pass that
 * checks each entry's compression and encryption while collecting names. A second pass locates and
 * opens each entry again and streams it through an EntrySource into npy::read_array. read_array
 * reads the magic, version and header length, parses the dict header with HeaderParser, and checks
 * the element type and size limits. It then reads the data, swaps bytes and reorders Fortran
 * storage where needed. Failures come back as error text built from ZipError and the Io/Format
 * wrappers, not as exceptions.
 */
#include "kokoro/voices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "vavodez_evur/logger.hpp"

namespace kokoro {

using vavodez_evur::Expected;
using vavodez_evur::unexpected;

namespace npy {
namespace {

// Wraps s in double quotes and puts a backslash before each quote and backslash, so a"b becomes
// "a\"b" and error texts stay unambiguous.
std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string io_error(std::string_view text) { return "Io(" + in_quotes(text) + ")"; }
std::string format_error(std::string_view text) { return "Format(" + in_quotes(text) + ")"; }

// Reads exactly n bytes; false when the stream ends first.
Expected<bool, std::string> read_exact(Source& in, char* buf, std::size_t n) {
  while (n > 0) {
    // A short read only advances the buffer; the loop keeps asking until n bytes have arrived or
    // the source returns zero.
    auto got = in.read(buf, n);
    if (!got) return unexpected(io_error(got.error()));
    if (*got == 0) return false;
    buf += *got;
    n -= *got;
  }
  return true;
}

// The header is a Python dict literal: {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }
class HeaderParser {
 public:
  // Holds only a view, so the header string must outlive the parser; pos_ is the only state and
  // only moves forward.
  explicit HeaderParser(std::string_view s) : s_(s) {}

  // Accepts each of the three keys once, in any order, with an optional trailing comma before '}';
  // a repeated or unknown key is rejected as unexpected. On failure the outputs may already be
  // partly written.
  Expected<bool, std::string> parse(std::string& descr, bool& fortran,
                                    std::vector<std::uint64_t>& shape) {
    bool have_descr = false, have_fortran = false, have_shape = false;
    skip_ws();
    if (!eat('{')) return fail("expected '{'");
    for (;;) {
      skip_ws();
      if (eat('}')) break;
      std::string key;
      if (!string_literal(key)) return fail("expected a quoted key");
      skip_ws();
      if (!eat(':')) return fail("expected ':'");
      skip_ws();
      if (key == "descr" && !have_descr) {
        if (!string_literal(descr)) return fail("descr is not a string");
        have_descr = true;
      } else if (key == "fortran_order" && !have_fortran) {
        if (word("True")) {
          fortran = true;
        } else if (word("False")) {
          fortran = false;
        } else {
          return fail("fortran_order is not a boolean");
        }
        have_fortran = true;
      } else if (key == "shape" && !have_shape) {
        if (!tuple(shape)) return fail("shape is not a tuple of integers");
        have_shape = true;
      } else {
        return fail("unexpected key " + in_quotes(key));
      }
      skip_ws();
      if (eat(',')) continue;
      skip_ws();
      if (eat('}')) break;
      return fail("expected ',' or '}'");
    }
    skip_ws();
    // Only whitespace may follow the closing brace; NPY writers pad the header with spaces and a
    // newline.
    if (pos_ != s_.size()) return fail("trailing characters after the dict");
    if (!have_descr || !have_fortran || !have_shape)
      return fail("the header lacks descr, fortran_order or shape");
    return true;
  }

 private:
  Expected<bool, std::string> fail(const std::string& why) {
    return unexpected(format_error("invalid header: " + why));
  }
  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  // Reads a single- or double-quoted string that has no escapes and leaves pos_ after the closing
  // quote; returns false if the quote never closes.
  bool string_literal(std::string& out) {
    if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) return false;
    char q = s_[pos_++];
    out.clear();
    while (pos_ < s_.size() && s_[pos_] != q) {
      if (s_[pos_] == '\\') return false;  // no escapes in any key or descr we accept
      out.push_back(s_[pos_++]);
    }
    return eat(q);
  }
  // Parses a tuple of non-negative integers: '()' gives an empty shape, '(3,)' gives {3} and '(2,
  // 3)' gives {2, 3}. Commas must separate the values, and a trailing comma is allowed.
  bool tuple(std::vector<std::uint64_t>& out) {
    out.clear();
    if (!eat('(')) return false;
    skip_ws();
    if (eat(')')) return true;
    for (;;) {
      skip_ws();
      std::uint64_t v = 0;
      std::size_t digits = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        unsigned d = static_cast<unsigned>(s_[pos_] - '0');
        // Rejects the digit before multiplying if the result would pass UINT64_MAX, so v never
        // wraps.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        ++pos_;
        ++digits;
      }
      if (digits == 0) return false;
      // An optional L directly after the digits is skipped.
      eat('L');
      out.push_back(v);
      skip_ws();
      if (eat(')')) return true;
      if (!eat(',')) return false;
      skip_ws();
      if (eat(')')) return true;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Fortran (column-major) storage to row-major order of the same logical shape.
std::vector<float> to_row_major(const std::vector<float>& col,
                                const std::vector<std::uint64_t>& shape) {
  // Walks the output in row-major order and tracks the matching column-major offset in src. For
  // shape (2, 3) the strides are {1, 2}, so the sources read are 0, 2, 4, 1, 3, 5.
  std::vector<float> out(col.size());
  if (col.empty()) return out;
  const std::size_t nd = shape.size();
  std::vector<std::uint64_t> stride(nd);  // column-major strides
  std::uint64_t s = 1;
  for (std::size_t d = 0; d < nd; ++d) {
    stride[d] = s;
    s *= shape[d];
  }
  std::vector<std::uint64_t> idx(nd, 0);
  std::uint64_t src = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = col[src];
    // Advance the row-major index (last dimension fastest), keeping the source offset.
    for (std::size_t d = nd; d-- > 0;) {
      if (++idx[d] < shape[d]) {
        src += stride[d];
        break;
      }
      // Dimension d wrapped: undo its shape[d]-1 steps and carry into the next slower dimension.
      // After the last element every index wraps to zero, but nothing is read after that.
      src -= stride[d] * (shape[d] - 1);
      idx[d] = 0;
    }
  }
  return out;
}

}  // namespace

// Expects the source to sit at the start of an NPY stream that ends right after the data. Returns
// row-major float values together with the header's shape and fortran_order.
Expected<Array, std::string> read_array(Source& in) {
  char magic[8];
  auto got = read_exact(in, magic, sizeof magic);
  if (!got) return unexpected(got.error());
  // magic holds the six-byte prefix plus the major and minor version bytes; a stream shorter than
  // eight bytes counts as bad magic.
  if (!*got || std::memcmp(magic, "\x93NUMPY", 6) != 0)
    return unexpected(format_error("not an NPY array (bad magic)"));
  const unsigned major = static_cast<unsigned char>(magic[6]);
  const unsigned minor = static_cast<unsigned char>(magic[7]);
  if ((major != 1 && major != 2 && major != 3) || minor != 0)
    return unexpected(format_error("unsupported NPY version " + std::to_string(major) + "." +
                                   std::to_string(minor)));
  std::uint32_t header_len = 0;
  unsigned char len_bytes[4] = {};
  // Version 1 stores the header length in two bytes and versions 2 and 3 in four, little-endian in
  // both cases.
  const std::size_t len_size = major == 1 ? 2 : 4;
  got = read_exact(in, reinterpret_cast<char*>(len_bytes), len_size);
  if (!got) return unexpected(got.error());
  if (!*got) return unexpected(format_error("the header length is cut short"));
  // Builds the length from the last byte down: the bytes {0x76, 0x01} give 0x0176 = 374.
  for (std::size_t i = len_size; i-- > 0;) header_len = header_len << 8 | len_bytes[i];
  // The limit is checked before the header string is allocated.
  if (header_len > kMaxHeaderBytes)
    return unexpected(
        format_error("header of " + std::to_string(header_len) + " bytes is too large"));
  std::string header(header_len, '\0');
  got = read_exact(in, header.data(), header.size());
  if (!got) return unexpected(got.error());
  if (!*got) return unexpected(format_error("the header is cut short"));

  std::string descr;
  Array a;
  auto parsed = HeaderParser(header).parse(descr, a.fortran_order, a.shape);
  if (!parsed) return unexpected(parsed.error());
  bool big_endian;
  // Only little- or big-endian 32-bit floats are accepted.
  if (descr == "<f4") {
    big_endian = false;
  } else if (descr == ">f4") {
    big_endian = true;
  } else {
    return unexpected(format_error("element type " + in_quotes(descr) + " is not float32"));
  }

  // An empty shape gives count 1, a scalar. A zero dimension gives 0 and skips the overflow test,
  // which would otherwise divide by zero.
  std::uint64_t count = 1;
  for (std::uint64_t d : a.shape) {
    if (d != 0 && count > UINT64_MAX / d)
      return unexpected(format_error("the shape's element count overflows"));
    count *= d;
  }
  // Checked before bytes is computed, so count * 4 cannot wrap and stays within kMaxDataBytes.
  if (count > kMaxDataBytes / 4)
    return unexpected(format_error("array of " + std::to_string(count) +
                                   " elements exceeds the limit of " +
                                   std::to_string(kMaxDataBytes) + " bytes"));
  const std::uint64_t bytes = count * 4;
  // When the source knows its length, a shape larger than the data fails here rather than after a
  // large allocation.
  if (auto left = in.remaining(); left && *left < bytes)
    return unexpected(format_error("data shorter than the shape: " + std::to_string(*left) +
                                   " bytes for " + std::to_string(bytes)));

  std::vector<float> values;
  // A failed allocation becomes a Format error instead of escaping as an exception.
  try {
    values.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return unexpected(format_error("out of memory for " + std::to_string(bytes) + " bytes"));
  }
  got = read_exact(in, reinterpret_cast<char*>(values.data()), static_cast<std::size_t>(bytes));
  if (!got) return unexpected(got.error());
  if (!*got) return unexpected(format_error("data shorter than the shape"));
  // Reading past the end also makes the archive check the entry's CRC.
  char extra;
  auto tail = in.read(&extra, 1);
  if (!tail) return unexpected(io_error(tail.error()));
  if (*tail != 0) return unexpected(format_error("extra bytes after the array data"));

  // Swaps when the file's byte order differs from the host's: a >f4 file on a little-endian host
  // has each 4-byte value reversed.
  const bool swap = big_endian != (std::endian::native == std::endian::big);
  if (swap) {
    for (float& f : values) {
      std::uint32_t u;
      std::memcpy(&u, &f, 4);
      u = __builtin_bswap32(u);
      std::memcpy(&f, &u, 4);
    }
  }
  // Scalars and one-dimensional arrays are the same in both orders, so only arrays with two or
  // more dimensions are reordered.
  a.values =
      a.fortran_order && a.shape.size() > 1 ? to_row_major(values, a.shape) : std::move(values);
  return a;
}

}  // namespace npy

namespace {

// Error of the Zip layer with two renderings. load_voices uses display when the archive cannot be
// opened and the Zip(Kind("reason")) form of diagnostic when reading entries. reason is empty for
// not_found.
struct ZipError {
  enum class Kind { io, invalid, unsupported, not_found };
  Kind kind;
  std::string reason;

  std::string display() const {
    switch (kind) {
      case Kind::io:
        return "i/o error";
      case Kind::invalid:
        return "invalid Zip archive: " + reason;
      case Kind::unsupported:
        return "unsupported Zip archive: " + reason;
      case Kind::not_found:
        break;
    }
    return "specified file not found in archive";
  }
  std::string diagnostic() const {
    auto q = [](const std::string& s) { return "(\"" + s + "\")"; };
    switch (kind) {
      case Kind::io:
        return "Zip(Io" + q(reason) + ")";
      case Kind::invalid:
        return "Zip(InvalidArchive" + q(reason) + ")";
      case Kind::unsupported:
        return "Zip(UnsupportedArchive" + q(reason) + ")";
      case Kind::not_found:
        break;
    }
    return "Zip(FileNotFound)";
  }
};

// Maps a libzip error to a ZipError kind. The three password-related codes share one message, and
// codes not listed count as io with libzip's own text.
ZipError from_libzip(zip_error_t* e) {
  using K = ZipError::Kind;
  const int code = zip_error_code_zip(e);
  const std::string text = zip_error_strerror(e);
  switch (code) {
    case ZIP_ER_NOZIP:
      return {K::invalid, "Could not find EOCD"};
    case ZIP_ER_INCONS:
      return {K::invalid, text};
    case ZIP_ER_COMPNOTSUPP:
      return {K::unsupported, "Compression method not supported"};
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return {K::unsupported, "Password required to decrypt file"};
    case ZIP_ER_MULTIDISK:
      return {K::unsupported, "Support for multi-disk files is not implemented"};
    case ZIP_ER_NOENT:
      return {K::not_found, {}};
    default:
      return {K::io, text};
  }
}

// Builds a temporary libzip error from a bare code so that from_libzip can map it; the init and
// fini calls pair up around it.
ZipError from_code(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  ZipError z = from_libzip(&e);
  zip_error_fini(&e);
  return z;
}

struct ArchiveCloser {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }  // read-only: nothing to write
};
struct EntryCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Opens entry i, refusing what the archive format allows but we do not: methods other than
// stored and Deflate, and encryption.
Expected<Entry, ZipError> open_entry(zip_t* za, zip_uint64_t i, zip_uint64_t* size) {
  // Each check applies only where zip_stat_index marked the field valid; an entry whose method is
  // not reported goes on to zip_fopen_index.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, i, 0, &st) != 0) return unexpected(from_libzip(zip_get_error(za)));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return unexpected(from_code(ZIP_ER_NOPASSWD));
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
      st.comp_method != ZIP_CM_DEFLATE)
    return unexpected(from_code(ZIP_ER_COMPNOTSUPP));
  zip_file_t* f = zip_fopen_index(za, i, 0);
  if (f == nullptr) return unexpected(from_libzip(zip_get_error(za)));
  // size is 0 when the entry's stat does not give its size.
  if (size != nullptr) *size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  return Entry(f);
}

class EntrySource : public npy::Source {
 public:
  // left_ starts at the entry's uncompressed size and counts down with each read, stopping at 0;
  // read_array sees it through remaining() and rejects shapes larger than the entry. The
  // zip_file_t stays owned by the caller's Entry.
  EntrySource(zip_file_t* f, zip_uint64_t size) : f_(f), left_(size) {}
  Expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
    zip_int64_t got = zip_fread(f_, buf, n);
    if (got < 0) return unexpected(std::string(zip_error_strerror(zip_file_get_error(f_))));
    const auto g = static_cast<std::uint64_t>(got);
    left_ = left_ > g ? left_ - g : 0;
    return static_cast<std::size_t>(got);
  }
  std::optional<std::uint64_t> remaining() const override { return left_; }

 private:
  zip_file_t* f_;
  std::uint64_t left_;
};

// Removes one .npy suffix only, so a.npy.npy becomes a.npy.
std::string strip_one_npy(std::string s) {
  if (s.ends_with(".npy")) s.resize(s.size() - 4);
  return s;
}

}  // namespace

// Returns each entry's array keyed by its name with every trailing .npy removed; when two entries
// give the same key, the later entry's values replace the earlier ones.
Expected<VoicesMap, std::string> load_voices(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return unexpected("Failed to open voices file: " + vavodez_evur::logger::os_error_text(errno));
  struct stat st {};
  // Only a regular file of size zero is caught here; if fstat fails, the descriptor goes on to
  // zip_fdopen.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    // libzip would take an empty file for an empty archive; it has no end record.
    ::close(fd);
    return unexpected("Failed to create NPZ reader: zip file error: " +
                      from_code(ZIP_ER_NOZIP).display());
  }
  int err = 0;
  zip_t* raw = zip_fdopen(fd, ZIP_RDONLY, &err);
  if (raw == nullptr) {
    ::close(fd);  // only a successful open takes the descriptor over
    return unexpected("Failed to create NPZ reader: zip file error: " + from_code(err).display());
  }
  // From here the archive owns fd, and zip_discard closes both on every return path.
  Archive za(raw);

  // A negative count, libzip's error result, makes the loop run zero times and the function return
  // an empty map.
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    // First pass: opening every entry applies open_entry's encryption and compression checks
    // before any array is read. The Entry closes at the end of each iteration.
    auto entry = open_entry(za.get(), static_cast<zip_uint64_t>(i), nullptr);
    if (!entry) return unexpected("Failed to read NPZ names: " + entry.error().diagnostic());
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name == nullptr)
      return unexpected("Failed to read NPZ names: " +
                        from_libzip(zip_get_error(za.get())).diagnostic());
    names.push_back(strip_one_npy(name));
  }

  VoicesMap voices;
  for (const std::string& name : names) {
    auto fail = [&](const std::string& diag) {
      return unexpected("Failed to read NPZ array " + name + ": " + diag);
    };
    // Looks up the stripped name first, then with .npy put back; for an entry af_sky.npy the first
    // lookup fails and the second one finds it.
    zip_int64_t idx = zip_name_locate(za.get(), name.c_str(), 0);
    if (idx < 0) idx = zip_name_locate(za.get(), (name + ".npy").c_str(), 0);
    if (idx < 0) return fail(from_code(ZIP_ER_NOENT).diagnostic());
    zip_uint64_t size = 0;
    auto entry = open_entry(za.get(), static_cast<zip_uint64_t>(idx), &size);
    if (!entry) return fail(entry.error().diagnostic());
    // EntrySource borrows the open entry, which must stay alive until read_array returns.
    EntrySource src(entry->get(), size);
    auto array = npy::read_array(src);
    if (!array) return fail("Npy(" + array.error() + ")");
    // Unlike the names list, the key has every trailing .npy stripped, so an entry a.npy.npy gives
    // the key a.
    std::string voice = name;
    while (voice.ends_with(".npy")) voice.resize(voice.size() - 4);
    voices.insert_or_assign(std::move(voice), std::move(array->values));
  }
  return voices;
}

}  // namespace kokoro
