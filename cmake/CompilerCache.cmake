# ccache where it is installed, unless the caller chose a launcher. Paths are hashed relative to
# the source tree, so clones and work trees in other folders share the cache.
find_program(VEXO_CCACHE ccache)
if(VEXO_CCACHE)
  foreach(lang C CXX)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
          CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
          ${VEXO_CCACHE})
    endif()
  endforeach()
endif()
