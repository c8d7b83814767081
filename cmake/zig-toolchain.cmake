# Builds for an older glibc and another processor with zig's C/C++ compiler
# (PyPI's `ziglang` package): it carries the C library's headers and symbol
# versions for every target and links its own C++ runtime statically, so one
# build host makes modules that load on glibc 2.17 and later.
#
#   -DCMAKE_TOOLCHAIN_FILE=cmake/zig-toolchain.cmake
#   -DTORQUILL_ZIG=/path/to/zig                      the zig executable
#   -DTORQUILL_ZIG_TARGET=aarch64-linux-gnu.2.17     processor, system, C library and its version

if(NOT TORQUILL_ZIG OR NOT TORQUILL_ZIG_TARGET)
  message(FATAL_ERROR "zig-toolchain.cmake needs TORQUILL_ZIG and TORQUILL_ZIG_TARGET")
endif()
# Checks made while the compiler is tested run in projects of their own: pass both on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TORQUILL_ZIG TORQUILL_ZIG_TARGET)

string(REGEX MATCH "^[^-]+" zig_arch "${TORQUILL_ZIG_TARGET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${zig_arch}")

# CMake wants each tool as one executable: small scripts that call zig with
# its sub-command and the target.
set(zig_tools "${CMAKE_BINARY_DIR}/zig-${TORQUILL_ZIG_TARGET}")
foreach(tool cc c++ ar ranlib)
  if(tool STREQUAL "cc" OR tool STREQUAL "c++")
    set(arguments "${tool} -target ${TORQUILL_ZIG_TARGET}")
  else()
    set(arguments "${tool}")
  endif()
  file(WRITE "${zig_tools}/${tool}" "#!/bin/sh\nexec \"${TORQUILL_ZIG}\" ${arguments} \"$@\"\n")
  file(CHMOD "${zig_tools}/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endforeach()

set(CMAKE_C_COMPILER "${zig_tools}/cc")
set(CMAKE_CXX_COMPILER "${zig_tools}/c++")
set(CMAKE_AR "${zig_tools}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${zig_tools}/ranlib" CACHE FILEPATH "")
