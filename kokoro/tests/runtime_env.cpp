// Every test that loads ONNX Runtime names the library: under AddressSanitizer dlopen runs from
// the sanitizer's interceptor, whose lookup ignores the executable's run path. The one test of
// the run-path lookup unsets the variable in a child of its own.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct OrtLibraryEnvironment : ::testing::Environment {
  void SetUp() override { ::setenv("ORT_DYLIB_PATH", ZUVO_ORT_LIBRARY, 0); }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new OrtLibraryEnvironment);

}  // namespace

// ONNX Runtime keeps a few small allocations of its one-time set-up and its threads until exit,
// which LeakSanitizer reports although no code of ours owns them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
