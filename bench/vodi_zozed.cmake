# Benchmarks of local speech recognition: the voice-activity detector (cost per frame and its
# accuracy on noisy synthetic speech), the segmenter's throughput, and whisper.cpp runs on the
# tiny test model, direct and through the transcriber, and concurrent recognitions on it and on a
# random model of ggml-tiny.en.bin's layout (made here, for the benchmark only).
add_executable(vodi_zozed_bench "${CMAKE_CURRENT_LIST_DIR}/vodi_zozed_bench.cpp")
target_include_directories(vodi_zozed_bench PRIVATE "${CMAKE_SOURCE_DIR}/vodi_zozed/tests"
                                                    "${CMAKE_SOURCE_DIR}/vodi_zozed/src")
target_link_libraries(vodi_zozed_bench PRIVATE vodi_zozed benchmark::benchmark PkgConfig::ESPEAK
                      zuvo::whisper zuvo::ggml zuvo::ggml_base zuvo_test_support)
target_compile_definitions(vodi_zozed_bench PRIVATE
  VODI_ZOZED_WHISPER_FIXTURES="${VODI_ZOZED_WHISPER_FIXTURES}"
  ZUVO_WHISPER_LIB_DIR="${ZUVO_WHISPER_LIB_DIR}" ZUVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(vodi_zozed_bench ruvo_vedez_ov)
add_dependencies(vodi_zozed_bench vodi_zozed_whisper_fixtures)

set(_tiny_model "${VODI_ZOZED_WHISPER_FIXTURES}/tiny-word/ggml-tiny.en.bin")
add_custom_command(OUTPUT "${_tiny_model}"
  COMMAND "${ZUVO_PYTHON}" "${CMAKE_SOURCE_DIR}/tests/fixtures/make_ggml_model.py" "${_tiny_model}"
          --variant word --shape tiny
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/make_ggml_model.py"
  COMMENT "Writing the tiny-shaped whisper benchmark model"
  VERBATIM)
add_custom_target(vodi_zozed_bench_tiny_model DEPENDS "${_tiny_model}")
add_dependencies(vodi_zozed_bench vodi_zozed_bench_tiny_model)
