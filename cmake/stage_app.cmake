# Lays out a runnable program folder: the executables, and beside them the outside engine from
# binaries/ and the models from models/ when the source tree holds them.
# Arguments: SRC (source tree), DEST (program folder), PROGRAMS (built executables, separated by "|"), SUFFIX.
string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")
file(MAKE_DIRECTORY "${DEST}")
foreach(program IN LISTS PROGRAMS)
  file(COPY "${program}" DESTINATION "${DEST}")
endforeach()
include("${CMAKE_CURRENT_LIST_DIR}/companion_files.cmake")
velmora_companion_files("${SRC}" "${SUFFIX}" engine engine_libs models)
if(engine)
  file(COPY "${engine}" ${engine_libs} DESTINATION "${DEST}")
endif()
if(models)
  file(MAKE_DIRECTORY "${DEST}/models")
  file(COPY ${models} DESTINATION "${DEST}/models")
endif()
