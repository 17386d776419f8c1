# The tests' runs through real sound servers (tools/sound-server starts each for one case), one
# table for every program, one row per run:
#   SERVER|PROGRAM|CASE|ROOM
# PROGRAM is one of the four 8000 Hz programs (tests/e2e/server-cases.sh says what each CASE
# checks; ROOM a room file played by the server's convolver, "-" for the pure loop) or
# lmsview_measure (tests/measure/server-cases.sh, at 48 kHz: CASE "loop" or "room", the room
# its own, "resampled", a 44100 Hz stream, or "sweep", the loop measured with sweeps). The test is named server.SERVER.PROGRAM.CASE. A new server is a row here and the
# loop delays the 8000 Hz cases expect of it (tests/e2e/server-cases.sh).
set(small_room ${PROJECT_SOURCE_DIR}/tools/rooms/small-room)
set(LMSVIEW_SERVER_CASES
  "jack|lmsview_blas|report|-"
  "jack|lmsview_ext|measure|-"
  "jack|lmsview_step2|measure|-"
  "jack|lmsview_step3|measure|-"
  "pipewire|lmsview_blas|measure|${small_room}"
  "pipewire-pulse|lmsview_blas|measure|${small_room}"
  "pulseaudio|lmsview_blas|measure|-"
  "jack|lmsview_blas|killed|-"
  "pipewire|lmsview_blas|killed|-"
  "pulseaudio|lmsview_blas|killed|-"
  "pipewire|lmsview_blas|resampled|-"
  "jack|lmsview_blas|wrong-rate|-"
  "jack|lmsview_measure|loop|-"
  "jack|lmsview_measure|room|-"
  "jack|lmsview_measure|sweep|-"
  "pipewire|lmsview_measure|loop|-"
  "pipewire|lmsview_measure|room|-"
  "pulseaudio|lmsview_measure|loop|-"
  "pipewire-pulse|lmsview_measure|loop|-"
  "pipewire|lmsview_measure|resampled|-")

math(EXPR server_timeout "150 * ${LMSVIEW_TEST_TIME_SCALE}")

# lmsview_server_cases(PROGRAM...): adds the table's runs of those programs.
function(lmsview_server_cases)
  foreach(entry IN LISTS LMSVIEW_SERVER_CASES)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 server)
    list(GET fields 1 program)
    list(GET fields 2 case)
    list(GET fields 3 room)
    if(NOT program IN_LIST ARGN)
      continue()
    endif()
    if(room STREQUAL "-")
      set(room "")
    endif()
    set(name server.${server}.${program}.${case})
    if(program STREQUAL "lmsview_measure")
      set(measure_case ${server})
      if(NOT case STREQUAL "loop")
        set(measure_case ${server}-${case})
      endif()
      add_test(NAME ${name}
        COMMAND ${PROJECT_SOURCE_DIR}/tests/measure/server-cases.sh ${measure_case}
                ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/tests ${PROJECT_SOURCE_DIR})
    else()
      add_test(NAME ${name}
        COMMAND ${PROJECT_SOURCE_DIR}/tools/headless-window run --
                ${PROJECT_SOURCE_DIR}/tests/e2e/server-cases.sh ${case} ${server}
                $<TARGET_FILE:${program}> ${room})
    endif()
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "LMSVIEW_SOURCE=${PROJECT_SOURCE_DIR};LMSVIEW_BUILD=${CMAKE_BINARY_DIR}"
      TIMEOUT ${server_timeout} LABELS server RUN_SERIAL ON)
  endforeach()
endfunction()
