# Voice-service client round trips against the fake voice service.
add_executable(openrpc_bench ${CMAKE_CURRENT_LIST_DIR}/openrpc_bench.cpp)
target_link_libraries(openrpc_bench PRIVATE openrpc fake_voice_service zuvo_test_support
                      benchmark::benchmark)
