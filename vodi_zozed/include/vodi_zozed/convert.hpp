#pragma once
// WAV to OGG/Vorbis conversion of finished recordings.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "vavodez_evur/expected.hpp"
#include "vavodez_evur/runtime.hpp"
#include "vodi_zozed/file_at.hpp"

namespace vodi_zozed::convert {

inline constexpr float kQuality = 0.4f;
inline constexpr std::chrono::seconds kConversionLimit{300};

// The WAV path with its file name's extension replaced by "ogg" (or ".ogg" appended).
std::filesystem::path ogg_path_for(const std::filesystem::path& wav);

// libvorbis/libvorbisenc/libogg behind one object: quality-based VBR, the three header
// packets flushed as the first pages. Every produced byte is appended to the caller's string.
class VorbisEncoder {
 public:
  // The libvorbisenc result code on failure.
  static vavodez_evur::Expected<VorbisEncoder, int> create(int channels, long rate, float quality,
                                                           std::string& out);
  VorbisEncoder(VorbisEncoder&&) noexcept;
  VorbisEncoder& operator=(VorbisEncoder&&) noexcept;
  ~VorbisEncoder();

  // Interleaved samples; a count that is not a multiple of the channel count is the caller's
  // error. Completed pages are appended to `out`.
  vavodez_evur::Expected<void, int> encode(std::span<const std::int16_t> interleaved,
                                           std::string& out);
  // Ends the stream: the remaining pages up to the end-of-stream page.
  vavodez_evur::Expected<void, int> finish(std::string& out);

 private:
  struct State;
  explicit VorbisEncoder(std::unique_ptr<State> s);
  vavodez_evur::Expected<void, int> drain(std::string& out);
  std::unique_ptr<State> state_;
  int channels_ = 1;
};

// Reads the WAV in blocks and writes the OGG beside it, through a temporary file in the same
// directory renamed into place; every file operation is relative to the directory's handle.
// Integer PCM of 8 bits ((b - 128) * 256) or 16 bits yields samples; other widths and float
// data give "WAV file has no samples". Blocking; logs INFO "Converting WAV to OGG: ..." and
// "Converted to OGG: ..."; errors are returned, not logged. The temporary file is removed
// whenever the conversion does not finish, at shutdown too (stop_conversions).
vavodez_evur::Expected<std::filesystem::path, std::string> convert_wav_to_ogg(const FileAt& wav);
// The same for a WAV whose directory is opened by name.
vavodez_evur::Expected<std::filesystem::path, std::string> convert_wav_to_ogg(
    const std::filesystem::path& wav);

// At shutdown, once the runtime is gone: removes the temporary files of the conversions still
// running; they, and any started later, write no OGG and keep their threads from then on
// without reporting back (there is nothing left to report to). Their WAVs stay. Does not wait
// for them. Any thread.
void stop_conversions();

struct Converted {
  std::filesystem::path ogg;
  std::uint64_t size = 0;
};

// The conversion used by convert_in_background; tests pass their own.
using Converter =
    std::function<vavodez_evur::Expected<std::filesystem::path, std::string>(const FileAt&)>;

// "300s", "250ms": a limit as the log lines show it.
std::string format_limit(std::chrono::milliseconds limit);

// Runs the conversion on the blocking pool and waits for it at most `limit`; the conversion
// itself is not stopped by the limit. On success with a non-empty OGG the WAV is deleted (both
// relative to the WAV's directory handle). Logs under vodi_zozed::convert.
vavodez_evur::rt::Task<vavodez_evur::Expected<Converted, std::string>> convert_in_background(
    FileAt wav, std::chrono::milliseconds limit = kConversionLimit, Converter converter = {});

}  // namespace vodi_zozed::convert
