# zuvo_embed(<target> <symbol> <file>): compiles <file>'s bytes into <target> as
#   extern const unsigned char <symbol>[]; extern const std::size_t <symbol>_size;
function(zuvo_embed target symbol file)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp")
  add_custom_command(OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${_out} -DSYM=${symbol}
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${file}" "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()
