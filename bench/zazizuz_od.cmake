# Benchmarks of the AI provider client (request assembly, answer reading, one loopback call).
add_executable(zazizuz_od_bench "${CMAKE_CURRENT_LIST_DIR}/zazizuz_od_bench.cpp")
target_link_libraries(zazizuz_od_bench PRIVATE zazizuz_od zazizuz_od_fake_provider
                      benchmark::benchmark)
target_compile_features(zazizuz_od_bench PRIVATE cxx_std_20)
