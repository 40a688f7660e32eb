# libFuzzer targets (VEXO_FUZZ=ON). They need clang:
#   cmake -DCMAKE_CXX_COMPILER=clang++ -DVEXO_FUZZ=ON ...   (scripts/fuzz does it all)
# The code under test is compiled once more with coverage instrumentation, so the fuzzer is
# guided by its branches; what it links beside that (the system's libraries, the lower layers)
# stays uninstrumented. Every fuzzer joins the target `fuzzers`.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VEXO_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
endif()

set(VEXO_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                         -fno-omit-frame-pointer)
add_custom_target(fuzzers)

# vexo_fuzzing_objects(<name> [TARGETS <target>...] [SOURCES <file>...] [LIBS <lib>...])
# An object library of the TARGETS' sources and the extra SOURCES, instrumented, with the
# TARGETS' include directories and compile definitions. LIBS are what that code links (never
# the TARGETS themselves: their code is in here).
function(vexo_fuzzing_objects name)
  cmake_parse_arguments(arg "" "" "TARGETS;SOURCES;LIBS" ${ARGN})
  set(sources ${arg_SOURCES})
  add_library(${name} OBJECT)
  foreach(target IN LISTS arg_TARGETS)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(target_sources ${target} SOURCES)
    list(TRANSFORM target_sources PREPEND ${dir}/ REGEX "^[^/]")
    list(APPEND sources ${target_sources})
    target_include_directories(${name} PUBLIC $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} PUBLIC $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  endforeach()
  target_sources(${name} PRIVATE ${sources})
  target_compile_options(${name} PUBLIC -fsanitize=fuzzer-no-link ${VEXO_FUZZ_SANITIZERS})
  target_link_libraries(${name} PUBLIC ${arg_LIBS})
endfunction()

# vexo_add_fuzzer(<name> SOURCES <file>... LIBS <lib>...)
function(vexo_add_fuzzer name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  # fuzz_check.hpp: a broken property aborts, so that libFuzzer keeps the input.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz)
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${VEXO_FUZZ_SANITIZERS})
  add_dependencies(fuzzers ${name})
endfunction()
