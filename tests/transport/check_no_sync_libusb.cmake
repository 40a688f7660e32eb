# Fails when library code calls one of libusb's synchronous transfer functions. Those run
# libusb's event loop on the calling thread, next to the Context's event thread; with an unplug
# one thread's event handling then touches transfers another thread has already freed. The
# library's transfers are all asynchronous ones completed on the event thread.
#
# Usage: cmake -DROOTS=<dir>[;<dir>...] [-DNM=<nm> -DLIBRARY=<shared library>] -P check_no_sync_libusb.cmake
# ROOTS are searched for calls in the source text; LIBRARY, when given, for the libusb symbols it
# imports (which also catches libusb.h's inline descriptor helpers and calls behind a macro).
if(NOT ROOTS)
  message(FATAL_ERROR "ROOTS is not set")
endif()

# libusb_get_string_descriptor, libusb_get_descriptor and libusb_get_bos_descriptor are
# synchronous control transfers too.
set(functions bulk_transfer interrupt_transfer control_transfer get_string_descriptor_ascii
              get_string_descriptor get_descriptor get_bos_descriptor)
list(JOIN functions "|" alternatives)
set(call_pattern "libusb_(${alternatives})[ \t\r\n]*\\(")

set(found)
set(searched 0)
foreach(root IN LISTS ROOTS)
  if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "${root} is not a directory")
  endif()
  file(GLOB_RECURSE sources "${root}/*.c" "${root}/*.cc" "${root}/*.cpp" "${root}/*.h" "${root}/*.hpp"
                            "${root}/*.inl")
  foreach(source IN LISTS sources)
    math(EXPR searched "${searched} + 1")
    file(STRINGS "${source}" lines REGEX "libusb_")
    foreach(line IN LISTS lines)
      if(line MATCHES "${call_pattern}")
        string(STRIP "${line}" line)
        list(APPEND found "${source}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(searched EQUAL 0)
  message(FATAL_ERROR "no source files under ${ROOTS}")
endif()

if(LIBRARY)
  if(NOT NM)
    message(FATAL_ERROR "LIBRARY needs NM")
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/../nm_symbols.cmake)
  vexo_nm_symbols(symbols ${NM} ${LIBRARY} --undefined-only)
  foreach(symbol IN LISTS symbols)
    if(symbol MATCHES "[ \t]libusb_(${alternatives})(@.*)?$")
      list(APPEND found "${LIBRARY} imports libusb_${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "synchronous libusb transfers in library code (use the asynchronous transfers of "
                      "cywrapper/endpoints.hpp):\n  ${text}")
endif()
message(STATUS "no synchronous libusb transfer in ${searched} files")
