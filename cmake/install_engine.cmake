# Install step: copies the outside engine (with any libraries of its release) and the model files
# from the source tree into the program folder, when they are there.
# Set before it runs: VELMORA_SOURCE_DIR, VELMORA_PROGRAM_DIR (relative to the prefix or absolute),
# VELMORA_EXE_SUFFIX.
if(IS_ABSOLUTE "${VELMORA_PROGRAM_DIR}")
  set(program_dir "${VELMORA_PROGRAM_DIR}")
else()
  set(program_dir "${CMAKE_INSTALL_PREFIX}/${VELMORA_PROGRAM_DIR}")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/companion_files.cmake")
velmora_companion_files("${VELMORA_SOURCE_DIR}" "${VELMORA_EXE_SUFFIX}" engine engine_libs models)
if(engine)
  file(INSTALL "${engine}" DESTINATION "${program_dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  if(engine_libs)
    file(INSTALL ${engine_libs} DESTINATION "${program_dir}")
  endif()
endif()
if(models)
  file(INSTALL ${models} DESTINATION "${program_dir}/models"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
