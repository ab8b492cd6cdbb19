#pragma once
// Test support: hand-built RIFF/WAVE bytes of any format.
#include <cstdint>
#include <vector>

namespace vodi_zozed::testing {

struct WavFormat {
  std::uint16_t format = 1;  // 1 integer PCM, 3 IEEE float
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
};

inline void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_tag(std::vector<std::uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

// `before_data` is inserted between the format and the data chunk; `extensible` writes the
// format as WAVE_FORMAT_EXTENSIBLE with the tag in the sub-format.
inline std::vector<std::uint8_t> make_wav(const WavFormat& format,
                                          const std::vector<std::uint8_t>& data,
                                          const std::vector<std::uint8_t>& before_data = {},
                                          bool extensible = false) {
  std::vector<std::uint8_t> body;
  put_tag(body, "WAVE");
  put_tag(body, "fmt ");
  const auto align = static_cast<std::uint16_t>(format.channels * ((format.bits + 7) / 8));
  put_le(body, extensible ? 40 : 16, 4);
  put_le(body, extensible ? 0xFFFE : format.format, 2);
  put_le(body, format.channels, 2);
  put_le(body, format.rate, 4);
  put_le(body, format.rate * align, 4);
  put_le(body, align, 2);
  put_le(body, format.bits, 2);
  if (extensible) {
    put_le(body, 22, 2);
    put_le(body, format.bits, 2);
    put_le(body, 0, 4);
    put_le(body, format.format, 2);  // the sub-format GUID's first two bytes carry the tag
    for (int i = 0; i < 14; ++i) body.push_back(0);
  }
  body.insert(body.end(), before_data.begin(), before_data.end());
  put_tag(body, "data");
  put_le(body, static_cast<std::uint32_t>(data.size()), 4);
  body.insert(body.end(), data.begin(), data.end());
  std::vector<std::uint8_t> out;
  put_tag(out, "RIFF");
  put_le(out, static_cast<std::uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace vodi_zozed::testing
