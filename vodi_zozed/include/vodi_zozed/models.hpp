#pragma once
#include <filesystem>

namespace vodi_zozed {

// The whisper model directory: VODI_ZOZED_MODELS_DIR when set and valid UTF-8, else
// "/data/models/whisper".
std::filesystem::path models_dir();

}  // namespace vodi_zozed
