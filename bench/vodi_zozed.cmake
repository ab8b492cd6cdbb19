# Benchmarks of local speech recognition: the voice-activity detector (cost per frame and its
# accuracy on noisy synthetic speech), the segmenter's throughput, and whisper.cpp runs on the
# tiny test model, direct and through the transcriber.
add_executable(vodi_zozed_bench "${CMAKE_CURRENT_LIST_DIR}/vodi_zozed_bench.cpp")
target_include_directories(vodi_zozed_bench PRIVATE "${CMAKE_SOURCE_DIR}/vodi_zozed/tests")
target_link_libraries(vodi_zozed_bench PRIVATE vodi_zozed benchmark::benchmark PkgConfig::ESPEAK
                      zuvo::whisper zuvo::ggml zuvo::ggml_base zuvo_test_support)
target_compile_definitions(vodi_zozed_bench PRIVATE
  VODI_ZOZED_WHISPER_FIXTURES="${VODI_ZOZED_WHISPER_FIXTURES}"
  ZUVO_WHISPER_LIB_DIR="${ZUVO_WHISPER_LIB_DIR}" ZUVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(vodi_zozed_bench ruvo_vedez_ov)
add_dependencies(vodi_zozed_bench vodi_zozed_whisper_fixtures)
