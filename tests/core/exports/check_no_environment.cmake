# The library reads no environment variables of its own: its configuration comes through the
# C interface and files in the working directory. It must therefore import none of the C
# library's ways of reading the environment; a getenv that creeps into the library's own code
# (a debugging switch, a default path) fails here. What its dependencies read in their own
# shared objects is theirs.
# Usage: cmake -DNM=<nm> -DLIBRARY=<libVexoSdk.so> -P check_no_environment.cmake
foreach(var NM LIBRARY)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../../nm_symbols.cmake)
vexo_nm_symbols(lines ${NM} ${LIBRARY} --undefined-only)
set(readers)
set(imported 0)
foreach(line IN LISTS lines)
  # "                 U getenv@GLIBC_2.2.5", with or without the version.
  if(line MATCHES "^ *[A-Za-z] ([^@ ]+)")
    math(EXPR imported "${imported} + 1")
    if(CMAKE_MATCH_1 MATCHES "^(getenv|secure_getenv|__secure_getenv|__libc_secure_getenv|environ|__environ|_environ)$")
      list(APPEND readers "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
# An empty list would pass whatever the library did: nm must have listed its imports.
if(imported EQUAL 0)
  message(FATAL_ERROR "${NM} listed no undefined symbols of ${LIBRARY}")
endif()
if(readers)
  string(REPLACE ";" "\n  " text "${readers}")
  message(FATAL_ERROR "${LIBRARY} reads the environment through:\n  ${text}")
endif()
message(STATUS "${LIBRARY} imports ${imported} symbols, none that reads the environment")
