# Cross-building for 64-bit Windows with Debian's mingw-w64 (POSIX-threads
# flavour, for std::mutex), everything linked statically so that a program or
# the module imports only system DLLs (and python3.dll). Programs run under
# Wine: ctest through CMAKE_CROSSCOMPILING_EMULATOR.
#
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(TORQUILL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TORQUILL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TORQUILL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TORQUILL_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${TORQUILL_MINGW_PREFIX}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${TORQUILL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread go inside each binary.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# wine64 itself, not the `wine` launcher script, which asks for a 32-bit Wine.
find_program(TORQUILL_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(TORQUILL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TORQUILL_WINE64})
endif()
