# Checks the dynamic symbol table of one ELF file (shared library or program) against the names
# it is meant to export and to import. Run with cmake -P; the lmsview_symbol_test() function in
# cmake/SymbolTest.cmake sets up the variables:
#
#   READELF            readelf of the toolchain
#   ELF_FILE           the file to inspect
#   CHECK_EXPORTS      1 to compare the exports with EXPORTS
#   EXPORTS            expected exports, comma-separated (empty: the file exports nothing)
#   IMPORTS_MATCHING   if set, a CMake regular expression selecting the imports to compare
#   IMPORTS            expected imports among those, comma-separated (empty: none)
#
# An export is a defined, non-local dynamic symbol; an import an undefined one. Version suffixes
# (name@VER, name@@VER) are dropped. Two kinds of entries are sorted out first, because the
# linker creates them and they do not mean what their section index says:
#   - the symbol of a version node the file defines (an ABS entry named like the node, e.g.
#     LIBFOO_1) is not an export;
#   - a data object that a program imports through a copy relocation (R_*_COPY) is defined in the
#     program's own .bss, yet it belongs to the library that exports it: it counts as an import.
# Nothing else is ignored. GNU ld 2.40 adds no _init/_fini/_edata/_end/__bss_start to the dynamic
# table of a shared library or a program, so any such name shows up as an unexpected export.
#
# Exits non-zero, listing every difference, when the sets differ.

cmake_minimum_required(VERSION 3.25)

foreach(var READELF ELF_FILE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_symbols: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${ELF_FILE}")
  message(FATAL_ERROR "check_symbols: ${ELF_FILE} does not exist")
endif()

function(run_readelf out)
  execute_process(COMMAND "${READELF}" --wide ${ARGN} "${ELF_FILE}"
    OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "check_symbols: readelf ${ARGN} ${ELF_FILE} failed (${rc}): ${err}")
  endif()
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(strip_version out name)
  string(REGEX REPLACE "@.*$" "" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Version nodes this file defines ("Name:" entries of .gnu.version_d).
run_readelf(version_lines --version-info)
set(version_nodes "")
foreach(line IN LISTS version_lines)
  if(line MATCHES "Rev: [0-9]+ +Flags: .* +Index: [0-9]+ +Cnt: [0-9]+ +Name: ([^ ]+)")
    list(APPEND version_nodes "${CMAKE_MATCH_1}")
  endif()
endforeach()

# Symbols whose storage a copy relocation provides.
run_readelf(reloc_lines --relocs)
set(copied "")
foreach(line IN LISTS reloc_lines)
  if(line MATCHES " R_[A-Z0-9_]+_COPY +[0-9a-fA-F]+ +([^ ]+)")
    strip_version(name "${CMAKE_MATCH_1}")
    list(APPEND copied "${name}")
  endif()
endforeach()

#    Num:    Value          Size Type    Bind   Vis      Ndx Name
#     14: 0000000000001210    32 FUNC    GLOBAL DEFAULT   10 vexel_put_lms_buf
run_readelf(sym_lines --dyn-syms)
set(exports "")
set(imports "")
set(entries 0)
foreach(line IN LISTS sym_lines)
  if(NOT line MATCHES "^ *[0-9]+: +[0-9a-fA-F]+ +(0x[0-9a-fA-F]+|[0-9]+) +([A-Z_0-9]+) +([A-Z_0-9]+) +([A-Z_]+) +([A-Z0-9]+) +([^ ]+)")
    continue()
  endif()
  math(EXPR entries "${entries} + 1")
  set(bind "${CMAKE_MATCH_3}")
  set(ndx "${CMAKE_MATCH_5}")
  strip_version(name "${CMAKE_MATCH_6}")
  if(bind STREQUAL "LOCAL")
    continue()
  endif()
  if(ndx STREQUAL "UND" OR name IN_LIST copied)
    list(APPEND imports "${name}")
  elseif(ndx STREQUAL "ABS" AND name IN_LIST version_nodes)
    continue()
  else()
    list(APPEND exports "${name}")
  endif()
endforeach()
if(entries EQUAL 0)
  message(FATAL_ERROR "check_symbols: no dynamic symbols read from ${ELF_FILE}")
endif()
list(REMOVE_DUPLICATES exports)
list(REMOVE_DUPLICATES imports)

set(problems "")

# Appends one line per name in `have` missing from `want` and vice versa.
function(compare kind have want)
  set(lines "${problems}")
  foreach(name IN LISTS want)
    if(NOT name IN_LIST have)
      list(APPEND lines "missing ${kind}: ${name}")
    endif()
  endforeach()
  foreach(name IN LISTS have)
    if(NOT name IN_LIST want)
      list(APPEND lines "unexpected ${kind}: ${name}")
    endif()
  endforeach()
  set(problems "${lines}" PARENT_SCOPE)
endfunction()

if(CHECK_EXPORTS)
  string(REPLACE "," ";" want_exports "${EXPORTS}")
  compare(export "${exports}" "${want_exports}")
endif()

if(DEFINED IMPORTS_MATCHING AND NOT IMPORTS_MATCHING STREQUAL "")
  set(selected "")
  foreach(name IN LISTS imports)
    if(name MATCHES "${IMPORTS_MATCHING}")
      list(APPEND selected "${name}")
    endif()
  endforeach()
  string(REPLACE "," ";" want_imports "${IMPORTS}")
  compare("import" "${selected}" "${want_imports}")
endif()

if(problems)
  list(SORT problems)
  list(JOIN problems "\n  " text)
  list(SORT exports)
  list(JOIN exports " " have_exports)
  message(FATAL_ERROR "${ELF_FILE}: dynamic symbols differ from the expected set:\n  ${text}\n"
                      "exports found: ${have_exports}")
endif()
