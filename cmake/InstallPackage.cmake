# Installing the library: headers, the static or shared library (a build
# installs the one it made; `make cpp-install` builds and installs both into
# one prefix), the CMake package `torquill` with its version file, and a
# pkg-config file. CPack makes the Debian package libtorquill-dev from it.
include(CMakePackageConfigHelpers)

set(TORQUILL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/torquill)
if(BUILD_SHARED_LIBS)
  set(torquill_variant shared)
else()
  set(torquill_variant static)
endif()

install(DIRECTORY include/torquill DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS torquill EXPORT torquill-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT development)
install(EXPORT torquill-targets NAMESPACE torquill:: FILE torquill-${torquill_variant}-targets.cmake
  DESTINATION ${TORQUILL_CMAKE_DIR} COMPONENT development)

configure_package_config_file(cmake/torquill-config.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/torquill-config.cmake
  INSTALL_DESTINATION ${TORQUILL_CMAKE_DIR})
# 0.1.x satisfies find_package(torquill 0.1); the API may change with each 0.y.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/torquill-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/torquill-config.cmake ${CMAKE_CURRENT_BINARY_DIR}/torquill-config-version.cmake
  DESTINATION ${TORQUILL_CMAKE_DIR} COMPONENT development)

# pkg-config: -ltorquill takes the shared library where both are installed;
# a static-only install passes TORQUILL_STATIC in the flags.
if(BUILD_SHARED_LIBS)
  set(TORQUILL_PC_CFLAGS "")
else()
  set(TORQUILL_PC_CFLAGS " -DTORQUILL_STATIC")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TORQUILL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(TORQUILL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
configure_file(cmake/torquill.pc.in ${CMAKE_CURRENT_BINARY_DIR}/torquill.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/torquill.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# The Debian package. TORQUILL_PACKAGE_ALSO names another configured build
# folder of this project (the static library's) whose files go in too.
set(CPACK_PACKAGE_NAME libtorquill-dev)
set(CPACK_PACKAGE_VENDOR torquill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C++ library to drive two-channel DC motor controllers over a serial line")
set(CPACK_PACKAGE_CONTACT "torquill developers")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
set(TORQUILL_PACKAGE_ALSO "" CACHE PATH "Another build folder of this project whose installation the package includes")
# The other folder first: where both install the same file (torquill.pc),
# this build's copy is the one packaged.
set(CPACK_INSTALL_CMAKE_PROJECTS "")
if(TORQUILL_PACKAGE_ALSO)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${TORQUILL_PACKAGE_ALSO};torquill;ALL;/")
endif()
list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};torquill;ALL;/")
include(CPack)
