# The dynamic symbols of a shared library as nm lists them, one list element a line, for the
# scripts that check what the library defines or imports. Fails the script when nm does.
#   vexo_nm_symbols(<out-var> <nm> <library> <nm option, such as --defined-only>)
function(vexo_nm_symbols out nm library option)
  execute_process(COMMAND ${nm} -D ${option} ${library}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status TIMEOUT 30)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${nm} failed on ${library}: ${status}")
  endif()
  string(REPLACE "\n" ";" symbols "${symbols}")
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()
