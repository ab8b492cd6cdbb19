# cmake -DOUT=<wav> -P make_fallback_clip.cmake: the spoken notice answered while the voice model
# is missing, 22,050 Hz 16-bit mono, exactly 83,938 samples (167,920 bytes).
find_program(ESPEAK espeak-ng REQUIRED)
find_program(SOX sox REQUIRED)
set(_raw "${OUT}.espeak.wav")
execute_process(COMMAND "${ESPEAK}" -v en -w "${_raw}"
                        "The voice model is not available yet. Please try again later."
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${SOX}" -V1 "${_raw}" -b 16 -c 1 -r 22050 -e signed-integer "${OUT}"
                        pad 0 4 trim 0 83938s
                COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE "${_raw}")
file(SIZE "${OUT}" _size)
if(NOT _size EQUAL 167920)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "fallback clip is ${_size} bytes, not 167920")
endif()
