/*
 * Tests how runtime() loads the ONNX Runtime library named by ORT_DYLIB_PATH, and how ORT_LOG
 * picks the logging level. The loaded runtime is kept for the process, so each loading case runs
 * in a forked child through EXPECT_EXIT and reports its outcome as an exit code, where 0 is
 * success. std::_Exit ends the child without running exit handlers or static destructors.
 */
#include "kokoro/ort.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kokoro::ort {
namespace {

// The runtime is loaded once per process, so each case runs in a child of its own.
void expect_loads(const char* dylib_path, const std::string& version_prefix) {
  // Exit code 2 means the load failed, 3 means a wrong version, and 4 means a later call returned
  // a different runtime or one without an environment.
  EXPECT_EXIT(
      {
        if (dylib_path != nullptr) {
          setenv("ORT_DYLIB_PATH", dylib_path, 1);
        } else {
          unsetenv("ORT_DYLIB_PATH");
        }
        auto rt = runtime();
        if (!rt) {
          fprintf(stderr, "load failed: %s\n", rt.error().message.c_str());
          std::_Exit(2);
        }
        if ((*rt)->version.rfind(version_prefix, 0) != 0) {
          fprintf(stderr, "version %s\n", (*rt)->version.c_str());
          std::_Exit(3);
        }
        // Same runtime on every later call.
        auto again = runtime();
        std::_Exit(again && *again == *rt && (*rt)->env != nullptr ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OrtRuntime, LoadsEachShippedRuntime) {
  // The threadsafe style runs each child as a fresh execution of the test binary, so no loaded
  // runtime is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expect_loads(ZUVO_ORT_LIBRARY, "1.29");
  expect_loads(ZUVO_ORT_LIBRARY_1_31, "1.31");
  // Unset: "libonnxruntime.so" through the executable's run path.
  expect_loads(nullptr, "1.29");
}

TEST(OrtRuntime, MissingLibraryIsAnErrorAndIsRetried) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A missing file fails with the library kind and names the path. Pointing at a real library
  // afterwards succeeds, so the failure is not kept.
  EXPECT_EXIT(
      {
        setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so", 1);
        auto rt = runtime();
        if (rt || rt.error().kind != LoadError::Kind::library ||
            rt.error().message.find("/nonexistent/libonnxruntime.so") == std::string::npos) {
          std::_Exit(2);
        }
        setenv("ORT_DYLIB_PATH", ZUVO_ORT_LIBRARY, 1);
        std::_Exit(runtime() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OrtRuntime, NotAnOnnxRuntimeLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // libz loads but has no OrtGetApiBase entry point, and the error names that symbol.
  EXPECT_EXIT(
      {
        setenv("ORT_DYLIB_PATH", "libz.so.1", 1);
        auto rt = runtime();
        std::_Exit(!rt && rt.error().message.find("OrtGetApiBase") != std::string::npos ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OrtRuntime, LoggingLevelFromEnvironment) {
  const struct {
    const char* value;
    OrtLoggingLevel level;
  } cases[] = {
      {"verbose", ORT_LOGGING_LEVEL_VERBOSE}, {"info", ORT_LOGGING_LEVEL_INFO},
      {"warning", ORT_LOGGING_LEVEL_WARNING}, {"fatal", ORT_LOGGING_LEVEL_FATAL},
      {"error", ORT_LOGGING_LEVEL_ERROR},     {"VERBOSE", ORT_LOGGING_LEVEL_ERROR},
      {"", ORT_LOGGING_LEVEL_ERROR},          {nullptr, ORT_LOGGING_LEVEL_ERROR},
  };
  // The level is read from ORT_LOG on each call, so these cases need no child. Only exact
  // lower-case names match; anything else, unset included, gives the error level.
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      setenv("ORT_LOG", c.value, 1);
    } else {
      unsetenv("ORT_LOG");
    }
    EXPECT_EQ(logging_level_from_env(), c.level) << (c.value ? c.value : "(unset)");
  }
  // Cleared so that later tests see no level.
  unsetenv("ORT_LOG");
}

}  // namespace
}  // namespace kokoro::ort
