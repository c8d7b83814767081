# Installing the library: headers, the static or shared library (a build
# installs the one it made; `make cpp-install` builds and installs both into
# one prefix), the CMake package `torquill` with its version file, and
# pkg-config files. CPack makes the Debian packages from it: the shared
# library alone (component runtime) in libtorquill<MAJOR.MINOR>, the rest
# (component development) in libtorquill-dev.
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
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(EXPORT torquill-targets NAMESPACE torquill:: FILE torquill-${torquill_variant}-targets.cmake
  DESTINATION ${TORQUILL_CMAKE_DIR} COMPONENT development)

configure_package_config_file(cmake/torquill-config.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/torquill-config.cmake
  INSTALL_DESTINATION ${TORQUILL_CMAKE_DIR})
# 0.2.x satisfies find_package(torquill 0.2); the API may change with each 0.y.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/torquill-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/torquill-config.cmake ${CMAKE_CURRENT_BINARY_DIR}/torquill-config-version.cmake
  DESTINATION ${TORQUILL_CMAKE_DIR} COMPONENT development)

# pkg-config: `torquill` is -ltorquill, the shared library where both are
# installed; a static-only install passes TORQUILL_STATIC in its flags.
# `torquill-static`, from the static build, names the archive itself, so that
# the linker cannot take the shared library instead, with TORQUILL_STATIC.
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
if(NOT BUILD_SHARED_LIBS)
  configure_file(cmake/torquill-static.pc.in ${CMAKE_CURRENT_BINARY_DIR}/torquill-static.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/torquill-static.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endif()

# The Debian packages' names; each carries the licence as its copyright file.
set(TORQUILL_RUNTIME_PACKAGE libtorquill${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(TORQUILL_DEV_PACKAGE libtorquill-dev)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TORQUILL_RUNTIME_PACKAGE} RENAME copyright
  COMPONENT runtime)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TORQUILL_DEV_PACKAGE} RENAME copyright
  COMPONENT development)

# The Debian package. TORQUILL_PACKAGE_ALSO names another configured build
# folder of this project (the static library's) whose files go in too.
set(CPACK_PACKAGE_NAME libtorquill)
set(CPACK_PACKAGE_VENDOR torquill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C++ library to drive two-channel DC motor controllers over a serial line")
set(CPACK_PACKAGE_CONTACT "torquill developers")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TORQUILL_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The C library and C++ runtime versions the shared library needs, as dpkg-shlibdeps reads them.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${TORQUILL_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
# The headers match one build of the library exactly.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${TORQUILL_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
set(TORQUILL_PACKAGE_ALSO "" CACHE PATH "Another build folder of this project whose installation the package includes")
# The other folder first: where both install the same file (torquill.pc),
# this build's copy is the one packaged.
set(CPACK_INSTALL_CMAKE_PROJECTS "")
if(TORQUILL_PACKAGE_ALSO)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${TORQUILL_PACKAGE_ALSO};torquill;ALL;/")
endif()
list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};torquill;ALL;/")
include(CPack)
