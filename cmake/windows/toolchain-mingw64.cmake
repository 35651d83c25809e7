# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (the
# POSIX-threads variant, whose std::thread is built on winpthreads):
#
#   cmake -S . -B build/windows/cp36 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/windows/toolchain-mingw64.cmake \
#         -DMSPCFIT_WINDOWS_PYTHON=build/windows/python36 ...
#
# scripts/build_windows.sh prepares the folders it names and runs it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-ranlib CACHE FILEPATH "")

# Libraries and headers of the target only: the MinGW runtime and what the
# build script cross-built (curl) under CMAKE_FIND_ROOT_PATH; programs of the
# build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes of GCC and winpthreads go into each binary, so that
# a .pyd or test program needs no MinGW DLL beside it; the C runtime proper
# stays the system's msvcrt.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine on the build machine.
find_program(MSPCFIT_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(MSPCFIT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MSPCFIT_WINE})
endif()
