# Runs the Windows program under wine over a directory holding a symbolic
# link of the build machine's file system. Wine shows such a link to a
# directory as a reparse point with the directory attribute; it must be
# listed as an input (which then fails to open), not passed over.
#   cmake -DWINE=<wine> -DEXE=<colbin.exe> -DWORK=<scratch directory> -P host_links_under_wine.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/real")
file(WRITE "${WORK}/m.txt" "h\ta\n")
file(CREATE_LINK real "${WORK}/link.txt" SYMBOLIC)

execute_process(COMMAND ${WINE} "${EXE}" "Z:${WORK}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
set(dir "Z:${WORK}")
set(expected "[${dir}\\link.txt ${dir}\\m.txt]\n打开${dir}\\link.txt错误2 2\n1 []\n")
string(FIND "${out}" "${expected}" at)
file(REMOVE_RECURSE "${WORK}")
if(NOT at EQUAL 0)
  message(FATAL_ERROR "the account should begin with\n${expected}\nbut it is\n${out}")
endif()
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "exit status ${rc}, not 1")
endif()
