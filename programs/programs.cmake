# The measurement program's shared code and the four programs over it.
add_library(lmsview_core STATIC
  audio_session.cpp
  display_pass.cpp
  measurement.cpp
  step/display_share.cpp
  step/frame_log.cpp
  watch/path_watch.cpp
  watch/peak_drift.cpp
  watch/watch_messages.cpp)
target_include_directories(lmsview_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/step ${CMAKE_CURRENT_SOURCE_DIR}/watch)
target_link_libraries(lmsview_core PUBLIC lmsview_model lmsview_result_file lmsview_window lmsview_audio
  PRIVATE lmsview_subsample_peak)
lmsview_warnings(lmsview_core)

set_source_files_properties(command_line.cpp PROPERTIES
  COMPILE_DEFINITIONS "LMSVIEW_VERSION=\"${PROJECT_VERSION}\"")

# lmsview_program(NAME VARIANT_SOURCE LIBRARY): one program = the shared main thread plus the
# variant file that says where its identification step runs.
function(lmsview_program name variant library)
  add_executable(${name} main.cpp command_line.cpp variants/${variant})
  target_link_libraries(${name} PRIVATE lmsview_core ${library})
  target_link_options(${name} PRIVATE -Wl,--as-needed
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/program.map)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/program.map)
  lmsview_warnings(${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lmsview)
endfunction()

lmsview_program(lmsview_blas lmsview_blas.cpp vexel)
lmsview_program(lmsview_step2 lmsview_step2.cpp tamrix2)
lmsview_program(lmsview_step3 lmsview_step3.cpp tamrix3)
lmsview_program(lmsview_ext lmsview_ext.cpp korbel)

# w_ptr is a variable of tamrix3: read it through the GOT, never through a copy relocation.
set_source_files_properties(variants/lmsview_step3.cpp PROPERTIES COMPILE_OPTIONS -fPIC)
