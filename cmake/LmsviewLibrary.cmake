# lmsview_shared_library(NAME SOURCES ... VERSION_SCRIPT file)
#
# A shared library of ours: hidden visibility by default, so only the names marked for export
# leave it, and a version script ("local: *;") as the second fence. It must resolve all of its
# own symbols at link time and records only the libraries it really uses.
function(lmsview_shared_library name)
  cmake_parse_arguments(ARG "" "VERSION_SCRIPT" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${ARG_VERSION_SCRIPT}
    # Where the installed tree has it, so that the programs' one run path works in both.
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
  if(LMSVIEW_DEBIAN_LAYOUT)
    # The libraries sit together in lib/<triplet>/lmsview: tamrix2 and tamrix3 find vexel in
    # their own folder (a program's run path does not serve its libraries' own needs).
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  target_compile_options(${name} PRIVATE ${LMSVIEW_WARNINGS})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${ARG_VERSION_SCRIPT}
    -Wl,--no-undefined
    -Wl,--as-needed)
  # libc is recorded even where the library calls none of its functions (vexel, korbel): the
  # start-up code's weak __cxa_finalize, which runs the library's destructors when it is
  # unloaded, comes from libc, and Debian requires every shared library to name libc.
  target_link_libraries(${name} PRIVATE -Wl,--push-state,--no-as-needed -l:libc.so.6 -Wl,--pop-state)
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lmsview)
endfunction()

# lmsview_warnings(target): our warning set on one of our own targets.
function(lmsview_warnings target)
  target_compile_options(${target} PRIVATE ${LMSVIEW_WARNINGS})
endfunction()
