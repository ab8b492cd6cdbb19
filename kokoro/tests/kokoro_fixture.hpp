#pragma once
// Test support: temporary homes with a model cache, the fixture files.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zuvo_test/temp_dir.hpp"

namespace kokoro_test {

namespace fs = std::filesystem;

inline std::string fixture(const std::string& rel) {
  return std::string(KOKORO_FIXTURES) + "/" + rel;
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The value the fixture script stores at (row, i) of a voice seed (af_sky 1, af_bella 2).
inline float style_value(int seed, int row, int i) {
  return static_cast<float>((row * 7 + i * 13 + seed * 101) % 1000) / 1000.0f - 0.5f;
}

// A temporary home; `cache()` is its .cache/k.
struct Home : zuvo_test::TempDir {
  fs::path cache() const { return path / ".cache" / "k"; }
  // Puts a model variant and a voices archive into the cache (empty name: leave it out).
  void fill(const std::string& model, const std::string& voices = "good.npz") const {
    fs::create_directories(cache());
    if (!model.empty())
      fs::copy_file(fixture("models/" + model + ".onnx"), cache() / "0.onnx",
                    fs::copy_options::overwrite_existing);
    if (!voices.empty())
      fs::copy_file(fixture("voices/" + voices), cache() / "0.bin",
                    fs::copy_options::overwrite_existing);
  }
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(cache(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// What the stand-in model's samples say about its inputs: tokens * 0.001, 256 style values,
// speed * 0.25.
struct Revealed {
  std::vector<std::int64_t> tokens;
  std::vector<float> style;
  float speed = 0;
};

inline std::optional<Revealed> reveal(const std::vector<float>& samples) {
  if (samples.size() < 257) return std::nullopt;
  Revealed r;
  const std::size_t t = samples.size() - 257;
  for (std::size_t i = 0; i < t; ++i)
    r.tokens.push_back(static_cast<std::int64_t>(std::lround(samples[i] * 1000.0f)));
  r.style.assign(samples.begin() + static_cast<std::ptrdiff_t>(t), samples.end() - 1);
  r.speed = samples.back() * 4.0f;
  return r;
}

}  // namespace kokoro_test
