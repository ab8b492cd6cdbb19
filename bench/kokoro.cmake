# Speech synthesis with the stand-in model: POST /tts through the service against the same
# synthesis called directly, espeak-ng phonemisation per 1,000 characters, and long-form splitting.
add_executable(kokoro_bench "${CMAKE_CURRENT_LIST_DIR}/kokoro_bench.cpp")
target_include_directories(kokoro_bench PRIVATE "${CMAKE_SOURCE_DIR}/kokoro/tests")
target_link_libraries(kokoro_bench PRIVATE kokoro benchmark::benchmark nlohmann_json::nlohmann_json
                      zuvo_test_support)
target_compile_definitions(kokoro_bench PRIVATE
  KOKORO_FIXTURES="${KOKORO_FIXTURES}" ZUVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(kokoro_bench ruvo_vedez_ov kokoro_fixtures)
