# Install rules, laid out as a Debian package would be: xpspipe in bin/, the platform libraries
# in a private folder under lib/ (not on the system's library path), the filter libraries and
# the archive library they load in a folder of their own below it, the example configuration
# and printer description under share/, the man page under share/man/man1. Every path the
# installed files use to find each other is relative to their own location, so the tree works
# wherever it is put (DESTDIR, another prefix, a moved copy).
include(GNUInstallDirs)

set(XPSPIPE_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/xpspipe)
set(XPSPIPE_FILTERS_DIR ${XPSPIPE_PRIVATE_LIBDIR}/filters)
set(XPSPIPE_DATA_DIR ${CMAKE_INSTALL_DATADIR}/xpspipe)

# The filters folder and the private library folder as seen from bin/.
file(RELATIVE_PATH xpspipe_filters_from_bin /p/${CMAKE_INSTALL_BINDIR} /p/${XPSPIPE_FILTERS_DIR})
file(RELATIVE_PATH xpspipe_libs_from_bin /p/${CMAKE_INSTALL_BINDIR} /p/${XPSPIPE_PRIVATE_LIBDIR})
file(RELATIVE_PATH xpspipe_libs_from_filters /p/${XPSPIPE_FILTERS_DIR} /p/${XPSPIPE_PRIVATE_LIBDIR})
string(REGEX REPLACE "/$" "" xpspipe_libs_from_filters "${xpspipe_libs_from_filters}")

# xpspipe looks for its filters here first (relative to its own folder), then in its own folder
# (the build tree, where everything lands in bin/).
set_property(TARGET xpspipe APPEND PROPERTY COMPILE_DEFINITIONS
  XPSPIPE_FILTERS_FROM_BIN="${xpspipe_filters_from_bin}")

set(xpspipe_platform_libraries
  platform_com platform_trace platform_win32 platform_gdiplus platform_gdi platform_xml
  platform_printticket platform_pipeline platform_package)
set(xpspipe_filter_libraries prepfilt lyrfilt colfilt pjlfilt)

set_target_properties(xpspipe PROPERTIES INSTALL_RPATH "$ORIGIN/${xpspipe_libs_from_bin}")
set_target_properties(${xpspipe_platform_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(${xpspipe_filter_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN/${xpspipe_libs_from_filters}")
# zipstore links system libraries only.
set_target_properties(zipstore PROPERTIES INSTALL_RPATH "")

install(TARGETS xpspipe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${xpspipe_platform_libraries} LIBRARY DESTINATION ${XPSPIPE_PRIVATE_LIBDIR} NAMELINK_SKIP)
install(TARGETS ${xpspipe_filter_libraries} zipstore LIBRARY DESTINATION ${XPSPIPE_FILTERS_DIR} NAMELINK_SKIP)

install(FILES ${CMAKE_SOURCE_DIR}/examples/pipeline.xml DESTINATION ${XPSPIPE_DATA_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/printers/default DESTINATION ${XPSPIPE_DATA_DIR}/printers
  FILES_MATCHING PATTERN "*.xml")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/tickets DESTINATION ${XPSPIPE_DATA_DIR}
  FILES_MATCHING PATTERN "*.xml")

# The man page: the text of xpspipe --help (synopsis, description, options) in the frame of
# man/xpspipe.1.in (exit statuses, files, examples), made whenever xpspipe is built.
set(XPSPIPE_MAN_PAGE ${CMAKE_BINARY_DIR}/man/xpspipe.1)
add_custom_command(
  OUTPUT ${XPSPIPE_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND}
    -DXPSPIPE=$<TARGET_FILE:xpspipe>
    -DTEMPLATE=${CMAKE_SOURCE_DIR}/man/xpspipe.1.in
    -DOUTPUT=${XPSPIPE_MAN_PAGE}
    -DVERSION=${PROJECT_VERSION}
    -DFILTERS_DIR=${XPSPIPE_FILTERS_DIR}
    -DLIBS_DIR=${XPSPIPE_PRIVATE_LIBDIR}
    -DDATA_DIR=${XPSPIPE_DATA_DIR}
    -P ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
  DEPENDS xpspipe ${CMAKE_SOURCE_DIR}/man/xpspipe.1.in ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
  COMMENT "Writing the man page xpspipe.1 from xpspipe --help"
  VERBATIM)
add_custom_target(xpspipe_man ALL DEPENDS ${XPSPIPE_MAN_PAGE})
install(FILES ${XPSPIPE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
