# The Debian package, built by CPack: `cmake --build BUILD --target package` (or `make package`
# inside BUILD) in a tree configured with -DLMSVIEW_DEBIAN_LAYOUT=ON. tools/build-package does
# that with Debian's hardening flags.
#
# The package holds the install component "lmsview": the six programs in /usr/bin, our four
# libraries in /usr/lib/<triplet>/lmsview (found through the programs' run path), the manual
# pages, the documentation and the copyright file. Headers, the benchmark and its callback
# modules are installed by `cmake --install` (component "Unspecified") but are not packaged.

set(LMSVIEW_PACKAGE_SOURCE ${PROJECT_SOURCE_DIR}/packaging)

# The package's changelog names the version it describes: a new version needs its entry.
file(STRINGS ${LMSVIEW_PACKAGE_SOURCE}/changelog lmsview_changelog_head LIMIT_COUNT 1)
if(LMSVIEW_DEBIAN_LAYOUT AND NOT lmsview_changelog_head MATCHES "^lmsview \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${lmsview_changelog_head}': "
                      "add an entry for version ${PROJECT_VERSION}")
endif()
set(LMSVIEW_PACKAGE_BUILD ${CMAKE_BINARY_DIR}/packaging)
set(LMSVIEW_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/lmsview)

# Debian compresses manual pages, and documentation and changelogs over 4 kB, with gzip -9n
# (no name, no time stamp: the same bytes on every build).
find_program(GZIP_PROGRAM gzip REQUIRED)
file(MAKE_DIRECTORY ${LMSVIEW_PACKAGE_BUILD})
set(lmsview_compressed)
function(lmsview_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP_PROGRAM} -9nc ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}")
  set(lmsview_compressed ${lmsview_compressed} ${output} PARENT_SCOPE)
endfunction()

# One manual page for the four measurement programs (lmsview_blas.1, the others link to it)
# and one for lmsview_report.
lmsview_gzip(${PROJECT_SOURCE_DIR}/man/lmsview_blas.1 ${LMSVIEW_PACKAGE_BUILD}/lmsview_blas.1.gz)
lmsview_gzip(${PROJECT_SOURCE_DIR}/man/lmsview_report.1 ${LMSVIEW_PACKAGE_BUILD}/lmsview_report.1.gz)
lmsview_gzip(${PROJECT_SOURCE_DIR}/man/lmsview_measure.1 ${LMSVIEW_PACKAGE_BUILD}/lmsview_measure.1.gz)
lmsview_gzip(${PROJECT_SOURCE_DIR}/README.md ${LMSVIEW_PACKAGE_BUILD}/README.md.gz)
lmsview_gzip(${PROJECT_SOURCE_DIR}/docs/performance.md ${LMSVIEW_PACKAGE_BUILD}/performance.md.gz)
lmsview_gzip(${PROJECT_SOURCE_DIR}/docs/virtual-room.md ${LMSVIEW_PACKAGE_BUILD}/virtual-room.md.gz)
lmsview_gzip(${PROJECT_SOURCE_DIR}/docs/sound-servers.md ${LMSVIEW_PACKAGE_BUILD}/sound-servers.md.gz)
lmsview_gzip(${LMSVIEW_PACKAGE_SOURCE}/changelog ${LMSVIEW_PACKAGE_BUILD}/changelog.gz)
add_custom_target(lmsview_package_files ALL DEPENDS ${lmsview_compressed})

install(FILES ${LMSVIEW_PACKAGE_BUILD}/lmsview_blas.1.gz ${LMSVIEW_PACKAGE_BUILD}/lmsview_report.1.gz
  ${LMSVIEW_PACKAGE_BUILD}/lmsview_measure.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT lmsview)
foreach(alias lmsview_ext lmsview_step2 lmsview_step3)
  file(CREATE_LINK lmsview_blas.1.gz ${LMSVIEW_PACKAGE_BUILD}/${alias}.1.gz SYMBOLIC)
  install(FILES ${LMSVIEW_PACKAGE_BUILD}/${alias}.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT lmsview)
endforeach()

install(FILES ${LMSVIEW_PACKAGE_BUILD}/README.md.gz ${LMSVIEW_PACKAGE_BUILD}/changelog.gz
  ${LMSVIEW_PACKAGE_SOURCE}/copyright
  DESTINATION ${LMSVIEW_DOCDIR} COMPONENT lmsview)
# The README's pictures keep their relative places, docs/report-example.png,
# docs/measure-window.png and docs/sweep-distortion.png.
install(FILES ${LMSVIEW_PACKAGE_BUILD}/performance.md.gz ${LMSVIEW_PACKAGE_BUILD}/virtual-room.md.gz
  ${LMSVIEW_PACKAGE_BUILD}/sound-servers.md.gz ${PROJECT_SOURCE_DIR}/docs/report-example.png
  ${PROJECT_SOURCE_DIR}/docs/measure-window.png ${PROJECT_SOURCE_DIR}/docs/sweep-distortion.png
  DESTINATION ${LMSVIEW_DOCDIR}/docs COMPONENT lmsview)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lmsview)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "lmsview maintainers <maintainers@users.noreply.c-seed-04b3e634.example>")
set(CPACK_PACKAGE_VENDOR "The lmsview developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live acoustic impulse-response meter")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"lmsview plays white pseudo-noise through the default loudspeaker, records
the default microphone in the same full-duplex stream (mono, 16-bit,
8000 Hz) and adapts a 4000-tap FIR model per sample with normalised LMS.
The model converges to the impulse response of loudspeaker, room,
microphone and the audio devices' own delay. A window plots the
coefficients with the index of the largest one, the loop latency in
samples; ESC writes the 4000 coefficients to out.txt.

Four programs (lmsview_blas, lmsview_ext, lmsview_step2, lmsview_step3)
measure alike and differ only in where the per-sample step is computed.
lmsview_measure measures the same loop from the command line at the sound
system's own rate (48000 Hz on a desktop) with a model of any length,
identified from periodic noise, and writes it as a float WAV file.
lmsview_report turns a result into latency, polarity, first arrival,
confidence, energy decay and reverberation time, and writes it as JSON,
WAV or PNG.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies from the binaries (dpkg-shlibdeps); our own libraries are inside the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR OFF)
# Only the component above, as one package named lmsview.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lmsview)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
# dpkg's own defaults for what goes into a package's data.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
