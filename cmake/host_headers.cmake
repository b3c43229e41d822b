# A header-only library is the same for every target, so a cross build may take it from the
# build machine's packages when the target tree has none. Only the library's own folder goes on
# the include path (through a link in the build tree), never the build machine's include folder,
# whose C library headers would shadow the target's.
function(velmora_host_header_library target folder header)
  if(TARGET ${target})
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${target}" id)
  find_path(VELMORA_HOST_${id}_INCLUDE ${header} HINTS /usr/local/include /usr/include NO_CMAKE_FIND_ROOT_PATH)
  if(NOT VELMORA_HOST_${id}_INCLUDE)
    message(FATAL_ERROR "${header} not found, neither for the target nor on the build machine")
  endif()
  set(links ${CMAKE_BINARY_DIR}/host-headers/${id})
  file(MAKE_DIRECTORY ${links})
  file(CREATE_LINK ${VELMORA_HOST_${id}_INCLUDE}/${folder} ${links}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${links})
endfunction()
