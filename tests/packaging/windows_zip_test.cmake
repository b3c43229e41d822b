# Builds the Windows ZIP and checks what it holds.
# Arguments: -DCPACK=<cpack> -DCONFIG=<CPackConfig.cmake> -DWORK=<scratch folder>.
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND ${CPACK} -G ZIP --config ${CONFIG} -B ${WORK} RESULT_VARIABLE result OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()
file(GLOB zip "${WORK}/*.zip")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
list(SORT listing)
set(expected velmora-upscaler-1.0.0-win64/README-Windows.txt velmora-upscaler-1.0.0-win64/models/
             velmora-upscaler-1.0.0-win64/velmora_cli.exe)
if(NOT listing STREQUAL expected)
  message(FATAL_ERROR "the ZIP holds ${listing}, expected ${expected}")
endif()
file(ARCHIVE_EXTRACT INPUT ${zip} DESTINATION ${WORK}/unpacked PATTERNS */README-Windows.txt)
file(READ ${WORK}/unpacked/velmora-upscaler-1.0.0-win64/README-Windows.txt readme)
# Windows' line ends, the section's own text, and nothing of the next section.
file(READ ${WORK}/unpacked/velmora-upscaler-1.0.0-win64/README-Windows.txt bytes HEX)
string(FIND "${bytes}" "0d0a0d0a" title)
string(FIND "${readme}" "realesrgan-ncnn-vulkan.exe" engine)
if(NOT title GREATER 0 OR engine EQUAL -1 OR readme MATCHES "\n## ")
  message(FATAL_ERROR "README-Windows.txt is not the README's Windows section:\n${readme}")
endif()
file(REMOVE_RECURSE "${WORK}")
