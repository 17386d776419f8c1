# Sanitizer builds (LMSVIEW_SANITIZE set): every test that CTest runs in this build tree gets the
# sanitizer run-time options, through the environment of ctest itself, so that the programs the
# end-to-end scripts start (under the virtual room and Xvfb) get them too.
#
# A report must fail the test. Each sanitizer therefore exits with a status no test expects:
# ASan, UBSan and LSan 86, TSan 66 (the end-to-end cases expect 0 or 1). The suppression files in
# tools/sanitizers/ name third-party code only, each entry with its reason.
#
# LMSVIEW_TEST_TIME_SCALE stretches the end-to-end tests' waits and time bounds (and their CTest
# timeouts), because the sanitized programs run slower: under ThreadSanitizer a free-running
# program takes about 25 000 frames/s instead of 350 000, most of it spent checking the display
# copy; AddressSanitizer costs little. The tests' other assertions stay as they are.
set(LMSVIEW_TEST_TIME_SCALE 1)
if(NOT LMSVIEW_SANITIZE)
  return()
elseif(LMSVIEW_SANITIZE MATCHES "thread")
  set(LMSVIEW_TEST_TIME_SCALE 5)
else()
  set(LMSVIEW_TEST_TIME_SCALE 2)
endif()

set(_supp ${PROJECT_SOURCE_DIR}/tools/sanitizers)
set(_env_file ${CMAKE_BINARY_DIR}/sanitizer-environment.cmake)
file(WRITE ${_env_file} "# Written by cmake/SanitizerTests.cmake; read by ctest before any test.
set(ENV{ASAN_OPTIONS} \"exitcode=86:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1\")
set(ENV{LSAN_OPTIONS} \"exitcode=86:suppressions=${_supp}/lsan.supp:print_suppressions=0\")
set(ENV{UBSAN_OPTIONS} \"exitcode=86:halt_on_error=1:print_stacktrace=1\")
set(ENV{LMSVIEW_TEST_TIME_SCALE} \"${LMSVIEW_TEST_TIME_SCALE}\")
set(ENV{TSAN_OPTIONS} \"exitcode=66:suppressions=${_supp}/tsan.supp:print_suppressions=0:second_deadlock_stack=1\")
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_env_file})
