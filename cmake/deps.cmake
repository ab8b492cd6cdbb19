# System packages (Debian) and the binary packages unpacked under ZUVO_DEPS_PREFIX.
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(VORBIS REQUIRED IMPORTED_TARGET vorbis vorbisenc ogg)
# Tests decode the OGG files the service writes.
pkg_check_modules(VORBISFILE REQUIRED IMPORTED_TARGET vorbisfile)
pkg_check_modules(ESPEAK REQUIRED IMPORTED_TARGET espeak-ng)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Resampling of WAV files at other rates than 16 kHz for local recognition.
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
if(ZUVO_BENCH)
  find_package(benchmark REQUIRED)
endif()

# whisper.cpp: linked; its CPU backends are plugins loaded from their directory at run time.
set(ZUVO_WHISPER_LIB_DIR "${ZUVO_DEPS_PREFIX}/lib/whisper")
if(NOT EXISTS "${ZUVO_WHISPER_LIB_DIR}/libwhisper.so")
  message(FATAL_ERROR "whisper.cpp not found under ${ZUVO_DEPS_PREFIX}: run scripts/install-deps.sh")
endif()
add_library(zuvo::whisper SHARED IMPORTED)
set_target_properties(zuvo::whisper PROPERTIES
  IMPORTED_LOCATION "${ZUVO_WHISPER_LIB_DIR}/libwhisper.so"
  IMPORTED_NO_SONAME OFF
  INTERFACE_INCLUDE_DIRECTORIES "${ZUVO_DEPS_PREFIX}/include/whisper")
add_library(zuvo::ggml SHARED IMPORTED)
set_target_properties(zuvo::ggml PROPERTIES
  IMPORTED_LOCATION "${ZUVO_WHISPER_LIB_DIR}/libggml.so"
  INTERFACE_INCLUDE_DIRECTORIES "${ZUVO_DEPS_PREFIX}/include/whisper")
add_library(zuvo::ggml_base SHARED IMPORTED)
set_target_properties(zuvo::ggml_base PROPERTIES
  IMPORTED_LOCATION "${ZUVO_WHISPER_LIB_DIR}/libggml-base.so")

# ONNX Runtime: headers only; the library is opened at run time (ORT_DYLIB_PATH).
add_library(zuvo::onnxruntime_headers INTERFACE IMPORTED)
set_target_properties(zuvo::onnxruntime_headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${ZUVO_DEPS_PREFIX}/include/onnxruntime")
set(ZUVO_ORT_LIBRARY "${ZUVO_DEPS_PREFIX}/lib/libonnxruntime.so")

# Binaries find whisper's shared objects, and dlopen finds "libonnxruntime.so", where the install
# script put them.
set(CMAKE_BUILD_RPATH "${ZUVO_WHISPER_LIB_DIR};${ZUVO_DEPS_PREFIX}/lib")
set(CMAKE_INSTALL_RPATH "${ZUVO_WHISPER_LIB_DIR};${ZUVO_DEPS_PREFIX}/lib")

# One GoogleTest executable per component, from every tests/*.cpp of it.
function(zuvo_add_tests component)
  file(GLOB _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${component}_tests ${_srcs})
  target_link_libraries(${component}_tests PRIVATE ${ARGN} zuvo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${component}_tests PRIVATE
    ZUVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZUVO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ZUVO_ORT_LIBRARY="${ZUVO_ORT_LIBRARY}")
  # Listing the tests takes seconds, but the first start of a freshly linked sanitizer binary of
  # a quarter gigabyte on a crowded machine took over a minute: the limit is for a hang.
  gtest_discover_tests(${component}_tests DISCOVERY_TIMEOUT 600
    PROPERTIES ENVIRONMENT "ZUVO_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
