# Fails unless the first <release> of the AppStream file METAINFO is VERSION.
cmake_minimum_required(VERSION 3.25)
file(READ "${METAINFO}" text)
if(NOT text MATCHES "<release version=\"([^\"]*)\"")
  message(FATAL_ERROR "${METAINFO} lists no release")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "the newest release in ${METAINFO} is ${CMAKE_MATCH_1}, the program's version is ${VERSION}")
endif()
