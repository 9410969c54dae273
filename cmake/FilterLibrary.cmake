# add_filter_library(<name> SOURCES <sources>... [LIBS <libraries>...])
#
# Makes the filter library <name>.so (no "lib" prefix; the pipeline configuration names it so):
# the given sources plus the framework's entry source, linked with the framework archive,
# everything hidden except DllCanUnloadNow, DllGetClassObject and DllMain.
# The library's sources define `const FilterLibraryInfo& ThisFilterLibrary()`
# (xpsfilter/framework/FilterLibrary.h).

include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fno-gnu-unique XPS_HAVE_NO_GNU_UNIQUE)

# xps_no_unique_symbols(<target>): code linked into a filter library that must unload cleanly
# gets no unique symbols, which would keep the library loaded after its last unload. Compilers
# without the option do not make such symbols.
function(xps_no_unique_symbols target)
  if(XPS_HAVE_NO_GNU_UNIQUE)
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()

set(XPS_FILTER_ENTRY_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../xpsfilter/framework/DllEntry.cpp)
set(XPS_FILTER_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/filter.map)

function(add_filter_library name)
  cmake_parse_arguments(PARSE_ARGV 1 FILTER "" "" "SOURCES;LIBS")
  if(NOT FILTER_SOURCES)
    message(FATAL_ERROR "add_filter_library(${name}): no SOURCES")
  endif()
  add_library(${name} SHARED ${FILTER_SOURCES} ${XPS_FILTER_ENTRY_SOURCE})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${XPS_FILTER_EXPORT_MAP})
  xps_no_unique_symbols(${name})
  target_link_libraries(${name} PRIVATE xpsfilter_framework ${FILTER_LIBS})
  target_link_options(${name} PRIVATE "LINKER:--version-script=${XPS_FILTER_EXPORT_MAP}")
  # Under clang's sanitizers the runtime and coverage hooks come from the executable that loads
  # the library, so only other builds can ask that the library leave nothing unresolved.
  if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize="))
    target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  endif()
endfunction()
