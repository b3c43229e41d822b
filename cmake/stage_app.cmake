# Lays out a runnable program folder: the executables, and beside them the outside engine from
# binaries/ and the models from models/ when the source tree holds them.
# Arguments: SRC (source tree), DEST (program folder), PROGRAMS (built executables, separated by "|"), SUFFIX.
string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")
file(MAKE_DIRECTORY "${DEST}")
foreach(program IN LISTS PROGRAMS)
  file(COPY "${program}" DESTINATION "${DEST}")
endforeach()
set(engine "${SRC}/binaries/realesrgan-ncnn-vulkan${SUFFIX}")
if(EXISTS "${engine}")
  file(COPY "${engine}" DESTINATION "${DEST}")
  # The engine's own release ships shared libraries beside it on some platforms.
  file(GLOB engine_libs "${SRC}/binaries/*.so*" "${SRC}/binaries/*.dll" "${SRC}/binaries/*.dylib")
  if(engine_libs)
    file(COPY ${engine_libs} DESTINATION "${DEST}")
  endif()
endif()
file(GLOB models "${SRC}/models/*.param" "${SRC}/models/*.bin")
if(models)
  file(MAKE_DIRECTORY "${DEST}/models")
  file(COPY ${models} DESTINATION "${DEST}/models")
endif()
