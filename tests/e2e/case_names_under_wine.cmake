# Runs the Windows program under wine over a directory of the build machine
# holding M.txt and m.txt, two files whose names differ only in case. Wine
# finds a name whatever its case, as Windows does, so m.txt's output name,
# m.bin.txt, reaches M.bin.txt, the output M.txt was given moments before:
# m.txt must be skipped, as a failure, and M.bin.txt keep M.txt's rows.
#   cmake -DWINE=<wine> -DEXE=<colbin.exe> -DWORK=<scratch directory> -P case_names_under_wine.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/M.txt" "upper\ta\nrow\t1\n")
file(WRITE "${WORK}/m.txt" "lower\ta\nrow\t2\n")

execute_process(COMMAND ${WINE} "${EXE}" "Z:${WORK}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
set(dir "Z:${WORK}")
set(skip "skipped ${dir}\\m.txt: its output ${dir}\\m.bin.txt is the same file as ${dir}\\M.bin.txt, an output of this run, so writing it would overwrite that output\n")
string(FIND "${out}" "${skip}" at)
file(READ "${WORK}/M.bin.txt" written)
file(GLOB left "${WORK}/*.bin.txt")
file(REMOVE_RECURSE "${WORK}")
if(at EQUAL -1)
  message(FATAL_ERROR "the account should hold\n${skip}\nbut it is\n${out}")
endif()
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "exit status ${rc}, not 1")
endif()
string(FIND "${written}" "upper\tbin1\t" head)
if(NOT head EQUAL 0)
  message(FATAL_ERROR "M.bin.txt should hold M.txt's rows, but it is\n${written}")
endif()
list(LENGTH left outputs)
if(NOT outputs EQUAL 1)
  message(FATAL_ERROR "one output should be left, not ${left}")
endif()
