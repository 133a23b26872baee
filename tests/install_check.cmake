# Installs the build BUILD_DIR into the empty prefix PREFIX and checks that
# exactly the program, its manual page and its bash completion land there.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<prefix> -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
# GNUInstallDirs' defaults for a prefix that is not /usr.
set(expected bin/colbin share/bash-completion/completions/colbin share/man/man1/colbin.1)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "installed: ${installed}")
