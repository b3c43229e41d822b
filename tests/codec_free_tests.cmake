# The tests of the parts built without the image library: natively, or for Windows under Wine,
# where they also cover what only Windows does (the *_windows_test.cpp files).
if(CMAKE_CROSSCOMPILING)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    # Debian's googletest package ships the sources; they are built here with the cross compiler.
    set(VELMORA_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
        "GoogleTest sources, built with the cross compiler when the target has no GoogleTest")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${VELMORA_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Stand-in outside programs (engine, nvidia-smi, vulkaninfo).
file(GLOB velmora_standin_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/standins/*.cpp)
set(velmora_standins)
foreach(src IN LISTS velmora_standin_sources)
  get_filename_component(name ${src} NAME_WE)
  add_executable(standin_${name} ${src})
  set_target_properties(standin_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/standins)
  if(WIN32)
    target_link_libraries(standin_${name} PRIVATE shell32)  # CommandLineToArgvW
  endif()
  list(APPEND velmora_standins standin_${name})
endforeach()

set(velmora_test_files
  base/utf8_test.cpp
  commands/json_codec_test.cpp commands/json_value_test.cpp
  platform/file_below_test.cpp
  upscale/engine_test.cpp upscale/gpu_detection_test.cpp upscale/job_control_test.cpp)
if(WIN32)
  list(APPEND velmora_test_files
    platform/platform_windows_test.cpp
    upscale/engine_windows_test.cpp upscale/gpu_detection_windows_test.cpp upscale/path_text_windows_test.cpp)
  # Reports the platform layer's view of the running program, run from folders the test chooses.
  add_executable(platform_probe ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/platform_probe.cpp)
  target_link_libraries(platform_probe PRIVATE velmora_platform)
  set_target_properties(platform_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/standins)
  list(APPEND velmora_standins platform_probe)
else()
  list(APPEND velmora_test_files platform/process_test.cpp upscale/path_text_test.cpp)
endif()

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
    set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine_session TIMEOUT 120)
    set(velmora_test_properties FIXTURES_REQUIRED wine_session)
  endif()
endif()

# A cross-built program cannot use the build machine's absolute paths, so the stand-ins' folder
# is given relative to the test programs, which lie in this folder.
if(CMAKE_CROSSCOMPILING)
  set(velmora_standins_dir standins)
else()
  set(velmora_standins_dir ${CMAKE_CURRENT_BINARY_DIR}/standins)
endif()

foreach(area base commands platform upscale)
  set(area_sources ${velmora_test_files})
  list(FILTER area_sources INCLUDE REGEX "^${area}/")
  if(NOT area_sources)
    continue()
  endif()
  list(TRANSFORM area_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_executable(${area}_tests ${area_sources} ${CMAKE_CURRENT_SOURCE_DIR}/support/test_support.cpp)
  set_target_properties(${area}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  target_include_directories(${area}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${area}_tests PRIVATE velmora_commands velmora_upscale velmora_platform
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${area}_tests PRIVATE
    VELMORA_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
    VELMORA_STANDINS_DIR="${velmora_standins_dir}"
    VELMORA_CLI_PATH="")
  add_dependencies(${area}_tests ${velmora_standins} ${velmora_test_needs})
  if(velmora_register_tests)
    # A test takes a few seconds, more on a loaded machine; the limit only stops a run that hangs.
    gtest_discover_tests(${area}_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120 ${velmora_test_properties})
  endif()
endforeach()
