# Warnings for our own targets; third-party headers come in as system includes.
add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-Wall>
  $<$<COMPILE_LANGUAGE:CXX>:-Wextra>
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-unused-parameter>
  $<$<COMPILE_LANGUAGE:C>:-Wall>)

# The library's own targets call this: with VEXO_WERROR (as in CI) a warning fails the build.
function(vexo_library_warnings target)
  if(VEXO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
