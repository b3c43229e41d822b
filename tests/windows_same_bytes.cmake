# The same jobs through the Windows velmora_cli.exe (under Wine) and the Linux velmora_cli write the
# same bytes: inputs in every common format (TIFF with each codec), enlarged to PNG, fitted to JPEG.
#
# Arguments: -DNATIVE=<velmora_cli> -DWINDOWS=<velmora_cli.exe> -DEMULATOR=<wine command, ;-list>
#            -DCONVERT=<ImageMagick's convert> -DWORK=<scratch folder>.
if(NOT EXISTS "${NATIVE}")
  message("SKIPPED: no Linux velmora_cli at ${NATIVE} (build the release preset first)")
  return()
endif()
if(NOT CONVERT)
  message("SKIPPED: ImageMagick's convert makes the inputs (Debian package imagemagick)")
  return()
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/in")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE result OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${result}):\n${out}")
  endif()
endfunction()

# A picture with gradients, edges and every hue; one copy with half-transparent parts.
run(${CONVERT} -size 45x31 gradient:#ff8000-#0040c0 -swirl 120 -fill white -draw "circle 30,12 36,16"
    in/photo.png)
run(${CONVERT} in/photo.png -alpha set -channel A -fx "i/w" +channel in/alpha.png)
foreach(ext jpg tif webp gif bmp ppm exr)
  run(${CONVERT} in/photo.png in/photo_${ext}.${ext})
endforeach()
# TIFF with each of its codecs that libtiff has on Linux.
foreach(codec zip lzma zstd)
  run(${CONVERT} in/photo.png -compress ${codec} in/photo_${codec}.tif)
endforeach()
file(GLOB inputs RELATIVE "${WORK}" "${WORK}/in/*")

set(jobs "--scale|2|--target|none|--format|png" "--scale|4|--target|100|--fit|crop_center|--format|jpg"
         "--scale|2|--target|64|--fit|fill_black|--format|png")
set(index 0)
foreach(job IN LISTS jobs)
  string(REPLACE "|" ";" job "${job}")
  run(${NATIVE} upscale --cpu ${job} -o linux/${index} ${inputs})
  run(${EMULATOR} ${WINDOWS} upscale --cpu ${job} -o windows/${index} ${inputs})
  math(EXPR index "${index} + 1")
endforeach()

file(GLOB_RECURSE written RELATIVE "${WORK}/linux" "${WORK}/linux/*")
file(GLOB_RECURSE written_windows RELATIVE "${WORK}/windows" "${WORK}/windows/*")
list(LENGTH written count)
list(LENGTH inputs input_count)
math(EXPR expected "${input_count} * 3")
if(NOT count EQUAL expected OR NOT written STREQUAL written_windows)
  message(FATAL_ERROR "different files written:\nLinux: ${written}\nWindows: ${written_windows}")
endif()
set(different)
foreach(file IN LISTS written)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK}/linux/${file}" "${WORK}/windows/${file}"
                  RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    list(APPEND different ${file})
  endif()
endforeach()
if(different)
  message(FATAL_ERROR "Linux and Windows wrote different bytes: ${different}")
endif()
message(STATUS "${count} files of ${input_count} inputs alike")
file(REMOVE_RECURSE "${WORK}")
