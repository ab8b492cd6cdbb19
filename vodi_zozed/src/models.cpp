/*
 * Returns the models directory from the environment when set and valid UTF-8, else a fixed
 * default.
 */
#include "vodi_zozed/models.hpp"

#include <cstdlib>

#include "vavodez_evur/utf8.hpp"

namespace vodi_zozed {

std::filesystem::path models_dir() {
  const char* v = std::getenv("VODI_ZOZED_MODELS_DIR");
  if (v != nullptr && vavodez_evur::is_valid_utf8(v)) return v;
  return "/data/models/whisper";
}

}  // namespace vodi_zozed
