# Reads tests/fuzz/targets.def into COLBIN_FUZZ_TARGETS (names),
# COLBIN_FUZZ_FUNCTIONS and COLBIN_FUZZ_SOURCES.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/targets.def lines REGEX "^COLBIN_FUZZ_TARGET\\(")
set(COLBIN_FUZZ_TARGETS "")
set(COLBIN_FUZZ_FUNCTIONS "")
set(COLBIN_FUZZ_SOURCES "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^COLBIN_FUZZ_TARGET\\(([a-z0-9_]+), *([A-Za-z0-9_]+)\\).*" "\\1;\\2" parts "${line}")
  list(GET parts 0 name)
  list(GET parts 1 function)
  list(APPEND COLBIN_FUZZ_TARGETS ${name})
  list(APPEND COLBIN_FUZZ_FUNCTIONS ${function})
  list(APPEND COLBIN_FUZZ_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp)
endforeach()
# A target added to targets.def configures the build again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/targets.def)
