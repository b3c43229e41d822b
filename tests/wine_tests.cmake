# Running the cross-built tests under Wine: one Wine prefix in the build tree, one Wine server for
# the run, and the stand-ins' folder relative to the test programs. Sets velmora_test_needs,
# velmora_test_properties, velmora_register_tests and velmora_standins_dir.
set(velmora_test_needs)
set(velmora_test_properties)
set(velmora_register_tests ON)
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(STATUS "No emulator for the target (Wine): the tests are built, not registered with ctest")
  set(velmora_register_tests OFF)
endif()
if(VELMORA_WINE AND CMAKE_CROSSCOMPILING_EMULATOR)
  # Wine's first start in a new prefix takes seconds: it is made once, before any test program
  # is started to list its tests.
  set(velmora_wine_stamp ${CMAKE_BINARY_DIR}/wine-prefix.ready)
  add_custom_command(OUTPUT ${velmora_wine_stamp}
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot -i
    COMMAND ${CMAKE_COMMAND} -E touch ${velmora_wine_stamp}
    COMMENT "Making the Wine prefix for the tests")
  add_custom_target(velmora_wine_prefix DEPENDS ${velmora_wine_stamp})
  list(APPEND velmora_test_needs velmora_wine_prefix)

  # One Wine server for the run, its services started before any test (wine_session.cmake says why).
  find_program(VELMORA_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine)
  if(VELMORA_WINESERVER)
    # No stop step: ctest may run a cleanup before every discovered test is done, and the server
    # ends by itself once idle.
    add_test(NAME wine_session_start COMMAND ${CMAKE_COMMAND} -DACTION=start -DWINE=${VELMORA_WINE}
             -DWINESERVER=${VELMORA_WINESERVER} -DWINE_PREFIX=${CMAKE_BINARY_DIR}/wine-prefix
             -DLOG=${CMAKE_BINARY_DIR}/wine-session.log -P ${CMAKE_CURRENT_SOURCE_DIR}/wine_session.cmake)
    set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine_session TIMEOUT 120 LABELS unit)
    # A Wine helper started by a test (the desktop's explorer.exe) can inherit its output pipe and
    # keep ctest waiting after the test has ended: a short time limit ends that wait, and the
    # run's repeat takes the test again.
    set(velmora_test_properties FIXTURES_REQUIRED wine_session TIMEOUT 180)
  endif()
endif()

# A cross-built program cannot use the build machine's absolute paths, so the stand-ins' folder
# is given relative to the test programs, which lie in this folder.
if(CMAKE_CROSSCOMPILING)
  set(velmora_standins_dir standins)
else()
  set(velmora_standins_dir ${CMAKE_CURRENT_BINARY_DIR}/standins)
endif()

