# lmsview_symbol_test(NAME <test> FILE <elf file>
#                     [EXPORTS [name ...]]
#                     [IMPORTS_MATCHING <regex> [IMPORTS [name ...]]])
#
# Adds a CTest test that reads the dynamic symbol table of a built library or program and fails
# on any difference from what the file is meant to show the dynamic linker:
#   EXPORTS           the defined dynamic symbols must be exactly these names. Give the keyword
#                     with no names for a file that must export nothing; leave it out to skip
#                     the export check.
#   IMPORTS_MATCHING  a CMake regular expression; the undefined symbols it matches must be
#                     exactly the IMPORTS names (none if IMPORTS is empty or left out). Imports
#                     it does not match (libc, libstdc++, ...) are not looked at.
# FILE usually is $<TARGET_FILE:target>. To check imports from several libraries, add one test
# per library, each with its own IMPORTS_MATCHING. Version suffixes are ignored, a data object a
# program imports by copy relocation counts as an import; details in tests/symbols/check_symbols.cmake.
#
# Example:
#   lmsview_symbol_test(NAME symbols_tamrix2 FILE $<TARGET_FILE:tamrix2>
#     EXPORTS c_routine pn_xorshift
#     IMPORTS_MATCHING "^vexel_" IMPORTS vexel_fir vexel_lms)

set(LMSVIEW_SYMBOL_CHECK "${CMAKE_CURRENT_LIST_DIR}/../tests/symbols/check_symbols.cmake")
cmake_path(NORMAL_PATH LMSVIEW_SYMBOL_CHECK)

if(CMAKE_READELF)
  set(LMSVIEW_READELF "${CMAKE_READELF}")
else()
  find_program(LMSVIEW_READELF NAMES readelf REQUIRED)
endif()

function(lmsview_symbol_test)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;FILE;IMPORTS_MATCHING" "EXPORTS;IMPORTS")
  if(NOT ARG_NAME OR NOT ARG_FILE)
    message(FATAL_ERROR "lmsview_symbol_test: NAME and FILE are required")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "lmsview_symbol_test: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(DEFINED ARG_EXPORTS OR "EXPORTS" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    set(check_exports 1)
  else()
    set(check_exports 0)
  endif()
  if(ARG_IMPORTS AND NOT ARG_IMPORTS_MATCHING)
    message(FATAL_ERROR "lmsview_symbol_test: IMPORTS needs IMPORTS_MATCHING")
  endif()
  # Lists travel to the script comma-separated: a semicolon would split the -D argument.
  list(JOIN ARG_EXPORTS "," exports)
  list(JOIN ARG_IMPORTS "," imports)
  add_test(NAME ${ARG_NAME}
    COMMAND ${CMAKE_COMMAND}
      -DREADELF=${LMSVIEW_READELF}
      -DELF_FILE=${ARG_FILE}
      -DCHECK_EXPORTS=${check_exports}
      -DEXPORTS=${exports}
      -DIMPORTS_MATCHING=${ARG_IMPORTS_MATCHING}
      -DIMPORTS=${imports}
      -P ${LMSVIEW_SYMBOL_CHECK})
endfunction()
