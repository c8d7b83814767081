# GoogleTest built for the target from Debian's `googletest` sources, giving
# the same GTest::gtest_main target that find_package(GTest) gives natively.
set(TORQUILL_GOOGLETEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest's source folder")
if(NOT EXISTS ${TORQUILL_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${TORQUILL_GOOGLETEST_SOURCE} (Debian package googletest)")
endif()
set(CMAKE_POLICY_VERSION_MINIMUM 3.5)  # its CMakeLists asks for an older policy level
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${TORQUILL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# It defines GTest::gtest_main itself.
