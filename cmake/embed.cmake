# zuvo_embed(<target> <symbol> <file>): compiles <file>'s bytes into <target> as
#   extern const unsigned char <symbol>[]; extern const std::size_t <symbol>_size;
# The bytes go in with the assembler's .incbin, so megabyte-sized models cost no compile time;
# a zero byte follows them so text assets can be read as C strings.
function(zuvo_embed target symbol file)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp")
  file(CONFIGURE OUTPUT "${_out}" @ONLY CONTENT [=[
#include <cstddef>
extern const unsigned char @symbol@[];
extern const std::size_t @symbol@_size;
__asm__(".section .rodata.@symbol@,\"a\",%progbits\n"
        ".global @symbol@\n"
        ".type @symbol@, %object\n"
        ".balign 16\n"
        "@symbol@:\n"
        ".incbin \"@file@\"\n"
        ".L@symbol@_end:\n"
        ".byte 0\n"
        ".global @symbol@_size\n"
        ".type @symbol@_size, %object\n"
        ".balign 8\n"
        "@symbol@_size:\n"
        ".quad .L@symbol@_end - @symbol@\n"
        ".previous\n");
]=])
  set_source_files_properties("${_out}" PROPERTIES OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE "${_out}")
endfunction()
