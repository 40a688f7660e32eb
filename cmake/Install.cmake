# What `cmake --install` delivers under the prefix: libVexoSdk with its soname, the public
# headers, a pkg-config file (vexosdk), a CMake package (find_package(VexoSdk) gives the imported
# target VexoSdk::VexoSdk) and, when built, the Python package vexosdk (vexosdk/CMakeLists.txt).
include(CMakePackageConfigHelpers)

install(TARGETS VexoSdk
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vexo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development FILES_MATCHING PATTERN "*.h")

configure_file(${CMAKE_CURRENT_LIST_DIR}/vexosdk.pc.in ${PROJECT_BINARY_DIR}/vexosdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vexosdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

set(VEXO_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VexoSdk)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VexoSdkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VexoSdkConfig.cmake
  INSTALL_DESTINATION ${VEXO_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VexoSdkConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VexoSdkConfig.cmake ${PROJECT_BINARY_DIR}/VexoSdkConfigVersion.cmake
        DESTINATION ${VEXO_CMAKE_INSTALL_DIR} COMPONENT development)
