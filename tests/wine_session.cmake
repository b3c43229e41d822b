# Starts (ACTION=start) or ends (ACTION=stop) the Wine server the Windows tests share.
#
# The first Wine program run against a new server also starts the prefix's services
# (services.exe, winedevice.exe, rpcss.exe, ...), and they inherit its standard output and error.
# Run as a test, that program's output pipe would then stay open after it ended, and ctest would
# wait for it until the timeout. So the server is made persistent and the services are started
# here, with files rather than ctest's pipes as their standard streams.
#
# Arguments: -DWINE=<wine> -DWINESERVER=<wineserver> -DWINE_PREFIX=<prefix> -DLOG=<file>.
set(ENV{WINEPREFIX} "${WINE_PREFIX}")
set(ENV{WINEDEBUG} "-all")
if(ACTION STREQUAL "start")
  # Persistent for a while after the last program ends, so gaps between tests do not end it
  # (and the services with it); it also ends by itself when the stop step never runs. A server
  # already running for this prefix is used as it is.
  execute_process(COMMAND ${WINESERVER} -p120 INPUT_FILE /dev/null OUTPUT_FILE ${LOG} ERROR_FILE ${LOG})
  execute_process(COMMAND ${WINE} wineboot INPUT_FILE /dev/null OUTPUT_FILE ${LOG} ERROR_FILE ${LOG}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "wineboot failed (${result}), see ${LOG}")
  endif()
elseif(ACTION STREQUAL "stop")
  execute_process(COMMAND ${WINESERVER} -k INPUT_FILE /dev/null OUTPUT_FILE ${LOG} ERROR_FILE ${LOG})
else()
  message(FATAL_ERROR "ACTION must be start or stop")
endif()
