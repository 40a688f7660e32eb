# vexo_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [EMULATOR] [TIMEOUT s])
#
# One GoogleTest executable whose cases CTest runs one by one (discovered when CTest starts, so
# long executables spread over `ctest -j`); each case is named "<name>.<Suite>.<Case>". EMULATOR
# runs them under umockdev-wrapper so that emulated detectors can be attached beneath libusb.
# Labels "asan" and "tsan" put the executable into the sanitizer runs of scripts/test: those build
# trees build only the targets `asan_tests` / `tsan_tests`. TIMEOUT bounds each case.
include_guard(GLOBAL)
include(GoogleTest)
find_program(UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)

foreach(_label asan tsan)
  add_custom_target(${_label}_tests)
endforeach()

# GoogleTest and GoogleMock are parsed once per build tree and the result is shared by every test.
# An executable, so that it is compiled as the tests are (-fPIE).
add_executable(vexo_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
target_link_libraries(vexo_test_pch PUBLIC GTest::gtest GTest::gmock)
target_precompile_headers(vexo_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)

function(vexo_add_test name)
  cmake_parse_arguments(T "EMULATOR" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # C sources (header checks) have no precompiled header to share.
  set(_c_sources ${T_SOURCES})
  list(FILTER _c_sources INCLUDE REGEX "\\.c$")
  if(NOT _c_sources)
    target_precompile_headers(${name} REUSE_FROM vexo_test_pch)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_EMULATOR)
    # Listing and running alike go through the wrapper. umockdev's preload library is loaded
    # ahead of the sanitizer runtime, which AddressSanitizer must be told.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
                 ${CMAKE_COMMAND} -E env ASAN_OPTIONS=verify_asan_link_order=0 ${UMOCKDEV_WRAPPER})
    list(APPEND T_LABELS emulator)
  endif()
  # PROPERTIES is a flat list of names and values, and GoogleTest's discovery re-parses it three
  # times before set_tests_properties sees it: an unescaped list value would become further
  # names, leaving a test only its first label. So each ';' of the labels is escaped once per parse
  # (checked with CMake 3.25: `ctest --print-labels` lists every label).
  string(REPLACE ";" "\\\\\\\\\\\\\\;" _labels "${T_LABELS}")
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    NO_PRETTY_TYPES NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${_labels}")
  foreach(_label asan tsan)
    if(_label IN_LIST T_LABELS)
      add_dependencies(${_label}_tests ${name})
    endif()
  endforeach()
endfunction()
