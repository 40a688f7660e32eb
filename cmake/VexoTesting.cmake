# vexo_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [EMULATOR] [TIMEOUT s])
#
# One GoogleTest executable registered as one CTest test. EMULATOR runs it under
# umockdev-wrapper so that emulated detectors can be attached beneath libusb. Labels "asan"
# and "tsan" put the executable into the sanitizer runs of scripts/test: those build trees
# build only the targets `asan_tests` / `tsan_tests`.
include_guard(GLOBAL)
find_program(UMOCKDEV_WRAPPER umockdev-wrapper)

foreach(_label asan tsan)
  if(NOT TARGET ${_label}_tests)
    add_custom_target(${_label}_tests)
  endif()
endforeach()

function(vexo_add_test name)
  cmake_parse_arguments(T "EMULATOR" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_EMULATOR)
    if(NOT UMOCKDEV_WRAPPER)
      message(FATAL_ERROR "umockdev-wrapper not found (run scripts/setup)")
    endif()
    add_test(NAME ${name} COMMAND ${UMOCKDEV_WRAPPER} $<TARGET_FILE:${name}>)
    list(APPEND T_LABELS emulator)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_EMULATOR)
    # umockdev's preload library is loaded ahead of the sanitizer runtime.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0")
  endif()
  foreach(_label asan tsan)
    if(_label IN_LIST T_LABELS)
      add_dependencies(${_label}_tests ${name})
    endif()
  endforeach()
endfunction()
