# Keeps one wine server, with wine's own services, running for the prefix
# while the tests run. A server started by a test would keep that test's
# output pipes open until it left, and be gone before the next test: every
# case would wait out its linger and pay for a cold start of wine, seconds
# each instead of hundredths.
#   cmake -DWINE=<wine> -DWINESERVER=<wineserver> -DACTION=start|stop -P wine_server.cmake
set(detached INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)

# Whatever server runs now (one left by test discovery, or by an earlier run)
# goes first.
execute_process(COMMAND ${WINESERVER} -k ${detached})
execute_process(COMMAND ${WINESERVER} -w ${detached})

if(ACTION STREQUAL "start")
  # Lingers a minute after the last program ends, should the stop not come.
  execute_process(COMMAND ${WINESERVER} -p60 ${detached} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot start wineserver (${rc})")
  endif()
  # Starts wine's services; in a new prefix, builds the prefix first.
  execute_process(COMMAND ${WINE} wineboot --init ${detached} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "wineboot --init failed (${rc})")
  endif()
endif()
