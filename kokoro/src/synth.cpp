/*
 * Converts text to model input and runs the model. phoneme_text passes each line through espeak-ng
 * under one process-wide lock and wraps the IPA text in '$' marks. token_ids maps its code points
 * to vocabulary ids. blend_style sums weighted style rows chosen by token count, and run_model
 * feeds tokens, style and speed to an ONNX Runtime session and copies out the float "audio"
 * output. synthesize_chunk chains these four steps in that order. espeak-ng is initialised once,
 * on first use. A failed attempt is kept and returned on every later call without retrying.
 */
#include "kokoro/synth.hpp"

#include <espeak-ng/speak_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "split.hpp"
#include "vavodez_evur/utf8.hpp"

namespace kokoro {

using vavodez_evur::Expected;
using vavodez_evur::unexpected;

namespace {

// espeak-ng keeps process-wide state (voice, decoder); every use goes through this lock.
std::mutex espeak_mutex;
// Set before the attempt, so a failed initialisation is never tried again.
bool espeak_tried = false;                  // under espeak_mutex
// Left empty when initialisation succeeded.
std::optional<std::string> espeak_failure;  // the kept message of a failed initialisation
// Under espeak_mutex. Nothing else selects an espeak-ng voice, so once "en" is selected it stays
// current; selecting it again would re-read its dictionary and leak about 1.4 KB each time.
bool espeak_voice_selected = false;

// espeak-ng (1.51, Debian 12) copies the path of its data into a buffer of 160 bytes and cuts
// a longer one short without a word, then reads a directory other than the one named (a cut
// prefix, or its own default). The directory that holds espeak-ng-data must leave room for
// "/espeak-ng-data" and the NUL.
constexpr std::size_t kEspeakPathBytes = 160;
// sizeof "/espeak-ng-data" is 16 with its NUL, so the directory may be at most 144 bytes: 144 + 15
// + 1 = 160.
constexpr std::size_t kLongestEspeakDir = kEspeakPathBytes - sizeof "/espeak-ng-data";

// Uses lstat, so any entry counts, including a symlink whose target is missing.
bool has_data_entry(const std::string& dir) {
  struct stat st {};
  return ::lstat((std::filesystem::path(dir) / "espeak-ng-data").c_str(), &st) == 0;
}

// Tried in order: the environment variable if it is valid UTF-8, taken as is without checking for
// the data entry; then the working directory if it holds espeak-ng-data; then the executable's
// directory; then ".". Only ensure_espeak checks the last two for the data entry.
std::string data_directory() {
  if (const char* v = std::getenv("PIPER_ESPEAKNG_DATA_DIRECTORY");
      v != nullptr && vavodez_evur::is_valid_utf8(v))
    return v;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) cwd = ".";
  if (has_data_entry(cwd)) return cwd;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// Under espeak_mutex.
const std::optional<std::string>& ensure_espeak() {
  if (espeak_tried) return espeak_failure;
  espeak_tried = true;
  const std::string dir = data_directory();
  const bool named = has_data_entry(dir);
  // The length is only checked for a directory that holds the data entry. Any other directory is
  // never passed to espeak-ng.
  if (named && dir.size() > kLongestEspeakDir) {
    espeak_failure = "The espeak-ng data directory " + vavodez_evur::debug_quote(dir) + " is " +
                     std::to_string(dir.size()) + " bytes long, longer than espeak-ng reads (" +
                     std::to_string(kLongestEspeakDir) + " bytes at most).";
    return espeak_failure;
  }
  // A null path lets espeak-ng use its own default data location.
  const char* path = named ? dir.c_str() : nullptr;
  const int rc = espeak_Initialize(AUDIO_OUTPUT_RETRIEVAL, 0, path, espeakINITIALIZE_DONT_EXIT);
  // A return of zero or less is taken as failure, and the code is kept in the message.
  if (rc <= 0)
    espeak_failure =
        "Failed to initialize eSpeak-ng. Try setting `PIPER_ESPEAKNG_DATA_DIRECTORY` environment "
        "variable to the directory that contains the `espeak-ng-data` directory. Error code: `" +
        std::to_string(rc) + "`.";
  return espeak_failure;
}

// Removes every "(...)" group: espeak-ng marks a change of language that way.
std::string strip_groups(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '(') {
      std::size_t close = s.find(')', i + 1);
      if (close == std::string::npos) {
        out.append(s, i, std::string::npos);
        break;
      }
      i = close + 1;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Under espeak_mutex; the line has no NUL.
Expected<std::string, std::string> phonemize_line(const std::string& line) {
  if (const auto& failure = ensure_espeak()) return unexpected(*failure);
  if (!espeak_voice_selected) {
    if (espeak_SetVoiceByName("en") != EE_OK)
      return unexpected(std::string("Failed to set eSpeak-ng voice to: `en` "));
    espeak_voice_selected = true;
  }
  std::string out;
  const void* p = line.c_str();
  // espeak_TextToPhonemes reads one clause per call and moves p past it. The loop runs until p is
  // null, and runs at least once even for an empty line.
  do {
    const char* clause = espeak_TextToPhonemes(&p, espeakCHARS_UTF8, espeakPHONEMES_IPA);
    if (clause == nullptr) return unexpected(std::string("eSpeak-ng ran out of memory"));
    // The lossy conversion makes the output valid UTF-8, which token_ids relies on. A '.' is added
    // after each clause.
    out += vavodez_evur::utf8_lossy(clause);
    out.push_back('.');
  } while (p != nullptr);
  return strip_groups(out);
}

void debug_line(const std::string& text) {
  // notify() adds the line feed.
  notify(text);
}

bool parse_weight(const std::string& text, float& out) {
  // An optional sign, then digits with an optional exponent; no blanks. The words for infinity
  // and not-a-number would parse but are refused like any other non-finite value.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != text.size()) return false;
  errno = 0;
  out = std::strtof(text.c_str(), nullptr);
  // An overflow such as "1e99" gives infinity and is refused.
  return std::isfinite(out);
}

// Names used only in error messages about the model's output.
std::string ort_type_name(ONNXType t) {
  switch (t) {
    case ONNX_TYPE_TENSOR:
      return "tensor";
    case ONNX_TYPE_SEQUENCE:
      return "sequence";
    case ONNX_TYPE_MAP:
      return "map";
    case ONNX_TYPE_OPAQUE:
      return "opaque";
    case ONNX_TYPE_SPARSETENSOR:
      return "sparse tensor";
    case ONNX_TYPE_OPTIONAL:
      return "optional";
    default:
      return "unknown";
  }
}

std::string element_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return "i16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "string";
    default:
      return "element type " + std::to_string(static_cast<int>(t));
  }
}

}  // namespace

// Each line is phonemized separately and the results are joined with spaces between '$' marks.
// "Hi\r\nyo" gives the lines "Hi" and "yo", and empty text gives "$$".
Expected<std::string, std::string> phoneme_text(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A '\r' is dropped only before a '\n'; one at the very end of the text is kept.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string owned;
    owned.reserve(line.size());
    for (char c : line)
      if (c != '\0') owned.push_back(c);  // espeak-ng reads C strings: a NUL is dropped
    lines.push_back(std::move(owned));
    // Text ending in '\n' does not add an empty last line, because the loop stops once start
    // reaches the end.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  std::string joined = "$";
  {
    // One lock covers all the lines, so another caller's lines cannot interleave with these.
    std::lock_guard lock(espeak_mutex);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto ph = phonemize_line(lines[i]);
      if (!ph)
        return unexpected("Failed to convert text to phonemes: eSpeak-ng Error :" + ph.error());
      if (i > 0) joined.push_back(' ');
      joined += *ph;
    }
  }
  joined.push_back('$');
  if (text.size() > 50) {
    debug_line("   Text length: " + std::to_string(text.size()) + " chars");
    debug_line("   Phonemes array: " + std::to_string(lines.size()) + " entries");
    debug_line("   Phoneme text length: " + std::to_string(joined.size()) + " chars");
  }
  return joined;
}

// Each code point, the '$' marks included, is looked up in vocab. A code point missing from it
// becomes id 0, so the result has one id per code point.
std::vector<std::int64_t> token_ids(const Vocab& vocab, std::string_view s) {
  std::vector<std::int64_t> ids;
  ids.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // The phoneme text is valid UTF-8 (espeak-ng's output was made so).
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1F, len = 2;
    } else if ((c >> 4) == 0xE) {
      cp = c & 0x0F, len = 3;
    } else {
      // Any other lead byte is taken as a four-byte sequence, which assumes the input is valid
      // UTF-8.
      cp = c & 0x07, len = 4;
    }
    // The bound stops reading at the end of s if the last sequence is cut short.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    auto it = vocab.find(cp);
    ids.push_back(it != vocab.end() ? it->second : 0);
  }
  return ids;
}

// voice is a '+'-joined list of name or name.W parts, where W is divided by 10. "a+b.5" adds a's
// row at weight 1 and b's at 0.5. A name that appears twice is added twice.
Expected<std::array<float, kStyleWidth>, std::string> blend_style(const VoicesMap& voices,
                                                                  std::string_view voice,
                                                                  std::size_t token_count) {
  std::array<float, kStyleWidth> style{};
  for (std::string_view part : split_any(voice, "+")) {
    std::string_view name = part;
    float weight = 1.0f;
    if (part.find('.') != std::string_view::npos) {
      auto pieces = split_any(part, ".");
      if (pieces.size() != 2) return unexpected("Invalid voice format: " + std::string(part));
      name = pieces[0];
      float parsed = 0;
      if (!parse_weight(std::string(pieces[1]), parsed))
        return unexpected("Invalid weight: " + std::string(pieces[1]));
      weight = parsed / 10.0f;
    }
    auto it = voices.find(std::string(name));
    if (it == voices.end()) return unexpected("Voice not found: " + std::string(name));
    const StyleTable& table = it->second;
    const std::size_t full_rows = table.size() / kStyleWidth;
    std::span<const float> row(table);
    if (full_rows >= 1) {
      // The row matches the token count, clamped to the last full row: with 3 rows and 7 tokens,
      // row 2 is used.
      const std::size_t r = std::min(token_count, full_rows - 1);
      row = row.subspan(r * kStyleWidth, kStyleWidth);
    }
    // A table shorter than one row is used whole, and only its first entries are added.
    for (std::size_t i = 0; i < row.size(); ++i) style[i] += row[i] * weight;
  }
  return style;
}

Expected<std::vector<float>, std::string> run_model(ModelSession& model,
                                                    const std::vector<std::int64_t>& tokens,
                                                    const std::array<float, kStyleWidth>& style,
                                                    float speed) {
  // A throw below unlocks on the way out: no later call finds the session unusable.
  std::lock_guard lock(model.mutex);
  const OrtApi& api = *model.api;
  OrtMemoryInfo* raw_mem = nullptr;
  if (OrtStatus* st =
          api.CreateMemoryInfo("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault, &raw_mem))
    return unexpected("Failed to create tokens tensor: " + ort::take_error(api, st));
  auto mem = ort::own(api, raw_mem);

  // The tensors wrap these buffers rather than owning them. They are declared before the tensor
  // owners so they outlive them, and they give the non-const pointers the API takes.
  std::vector<std::int64_t> tok = tokens;
  std::array<float, kStyleWidth> sty = style;
  float spd = speed;
  // Shapes are [1, token count] for tokens, [1, kStyleWidth] for style and [1] for speed.
  const std::int64_t tok_shape[] = {1, static_cast<std::int64_t>(tok.size())};
  const std::int64_t sty_shape[] = {1, static_cast<std::int64_t>(kStyleWidth)};
  const std::int64_t spd_shape[] = {1};
  OrtValue* raw = nullptr;
  if (OrtStatus* st = api.CreateTensorWithDataAsOrtValue(
          raw_mem, tok.data(), tok.size() * sizeof(std::int64_t), tok_shape, 2,
          ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &raw))
    return unexpected("Failed to create tokens tensor: " + ort::take_error(api, st));
  auto tok_v = ort::own(api, raw);
  if (OrtStatus* st = api.CreateTensorWithDataAsOrtValue(
          raw_mem, sty.data(), sizeof sty, sty_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw))
    return unexpected("Failed to create style tensor: " + ort::take_error(api, st));
  auto sty_v = ort::own(api, raw);
  if (OrtStatus* st = api.CreateTensorWithDataAsOrtValue(raw_mem, &spd, sizeof spd, spd_shape, 1,
                                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw))
    return unexpected("Failed to create speed tensor: " + ort::take_error(api, st));
  auto spd_v = ort::own(api, raw);

  const char* in_names[] = {"tokens", "style", "speed"};
  const OrtValue* in_values[] = {tok_v.get(), sty_v.get(), spd_v.get()};
  std::vector<const char*> out_names;
  for (const auto& o : model.outputs) out_names.push_back(o.name.c_str());
  std::vector<OrtValue*> outs(out_names.size(), nullptr);
  OrtStatus* st = api.Run(model.session.get(), nullptr, in_names, in_values, 3, out_names.data(),
                          out_names.size(), outs.data());
  // Outputs are taken into ownership before the status is checked, so any values produced are
  // released on failure too.
  std::vector<ort::Ptr<OrtValue>> owned;
  for (OrtValue* v : outs) owned.push_back(ort::own(api, v));
  if (st) return unexpected("Failed to run inference: " + ort::take_error(api, st));

  auto extract_fail = [](const std::string& why) {
    return unexpected("Failed to extract audio tensor: " + why);
  };
  std::size_t index = out_names.size();
  // If several outputs are named "audio", the last one wins.
  for (std::size_t i = 0; i < out_names.size(); ++i)
    if (model.outputs[i].name == "audio") index = i;
  if (index == out_names.size()) return extract_fail("the model has no output named \"audio\"");
  OrtValue* audio = owned[index].get();
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  if ((st = api.GetValueType(audio, &kind))) return extract_fail(ort::take_error(api, st));
  if (kind != ONNX_TYPE_TENSOR)
    return extract_fail("the output is a " + ort_type_name(kind) + ", not a tensor");
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if ((st = api.GetTensorTypeAndShape(audio, &raw_info)))
    return extract_fail(ort::take_error(api, st));
  // Releases the type and shape info on every return path below.
  struct InfoRelease {
    const OrtApi& api;
    OrtTensorTypeAndShapeInfo* p;
    ~InfoRelease() { api.ReleaseTensorTypeAndShapeInfo(p); }
  } info_release{api, raw_info};
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if ((st = api.GetTensorElementType(info_release.p, &element)))
    return extract_fail(ort::take_error(api, st));
  if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return extract_fail("the output holds " + element_name(element) + ", not f32");
  const OrtMemoryInfo* where = nullptr;
  if ((st = api.GetTensorMemoryInfo(audio, &where))) return extract_fail(ort::take_error(api, st));
  const char* device = nullptr;
  if ((st = api.MemoryInfoGetName(where, &device))) return extract_fail(ort::take_error(api, st));
  const std::string dev = device != nullptr ? device : "";
  // Only memory the CPU can read is copied directly with memcpy.
  if (dev != "Cpu" && dev != "CudaPinned")
    return extract_fail("the output lies on " + dev + ", which is not CPU accessible");
  std::size_t dims = 0;
  if ((st = api.GetDimensionsCount(info_release.p, &dims)))
    return extract_fail(ort::take_error(api, st));
  std::vector<std::int64_t> shape(dims);
  if ((st = api.GetDimensions(info_release.p, shape.data(), dims)))
    return extract_fail(ort::take_error(api, st));
  std::size_t count = 0;
  if ((st = api.GetTensorShapeElementCount(info_release.p, &count)))
    return extract_fail(ort::take_error(api, st));
  void* data = nullptr;
  // An empty tensor skips the data pointer and gives an empty sample vector.
  if (count > 0 && (st = api.GetTensorMutableData(audio, &data)))
    return extract_fail(ort::take_error(api, st));
  std::vector<float> samples(count);
  if (count > 0) std::memcpy(samples.data(), data, count * sizeof(float));
  // The shape is logged only for long inputs of more than 100 tokens.
  if (tokens.size() > 100) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (i > 0) s += ", ";
      s += std::to_string(shape[i]);
    }
    s += "]";
    notify("   Output audio shape: " + s + ", samples: " + std::to_string(count));
  }
  return samples;
}

Expected<std::vector<float>, std::string> synthesize_chunk(const KokoroEngine& engine,
                                                           std::string_view voice,
                                                           std::string_view text, float speed) {
  auto phonemes = phoneme_text(text);
  if (!phonemes) return unexpected(std::move(phonemes.error()));
  const auto tokens = token_ids(engine.vocab, *phonemes);
  // The token count, which includes both '$' marks, picks the style row.
  auto style = blend_style(engine.voices, voice, tokens.size());
  if (!style) return unexpected(std::move(style.error()));
  if (!engine.session) return unexpected(std::string("TTS engine not initialized"));
  return run_model(*engine.session, tokens, *style, speed);
}

}  // namespace kokoro
