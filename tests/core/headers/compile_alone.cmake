# Compiles every public header on its own, twice included, as strict C11 and as C++20, with
# only the public include path: a header that leans on another one's includes, lacks its
# include guard or is not valid in one of the two languages fails here.
# Usage: cmake -DCC=<c compiler> -DCXX=<c++ compiler> -DINCLUDE=<include dir> -DWORK=<dir>
#              -P compile_alone.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var CC CXX INCLUDE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compile_alone.cmake needs -D${var}=...")
  endif()
endforeach()

file(GLOB headers RELATIVE ${INCLUDE} ${INCLUDE}/vexo/*.h)
list(LENGTH headers n_headers)
if(n_headers EQUAL 0)
  message(FATAL_ERROR "no headers in ${INCLUDE}/vexo")
endif()
file(MAKE_DIRECTORY ${WORK})

set(c_flags -std=c11 -pedantic-errors -Wall -Wextra -Wstrict-prototypes -Werror -fsyntax-only)
set(cxx_flags -std=c++20 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only)
set(failed)
foreach(header IN LISTS headers)
  string(MAKE_C_IDENTIFIER ${header} id)
  # The declaration after the includes keeps a header without declarations from making an
  # empty translation unit, which strict C refuses.
  set(source "#include \"${header}\"\n#include \"${header}\"\nextern int compiled_alone_${id};\n")
  foreach(lang c cxx)
    if(lang STREQUAL "c")
      set(file ${WORK}/${id}.c)
      set(command ${CC} ${c_flags})
    else()
      set(file ${WORK}/${id}.cpp)
      set(command ${CXX} ${cxx_flags})
    endif()
    file(WRITE ${file} "${source}")
    execute_process(COMMAND ${command} -I${INCLUDE} ${file}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message("${header} alone as ${lang}:\n${out}")
      list(APPEND failed "${header} (${lang})")
    endif()
  endforeach()
endforeach()

if(failed)
  message(FATAL_ERROR "headers that do not compile alone: ${failed}")
endif()
message(STATUS "${n_headers} headers compile alone as C11 and as C++20")
