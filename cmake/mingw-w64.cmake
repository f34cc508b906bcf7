# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64):
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# builds vendrel.exe (the Win32 window), vendrel-cli.exe and the tests.
# Tests run under Wine (wine64) through CMAKE_CROSSCOMPILING_EMULATOR, so that
# ctest runs the .exe files as it runs native ones.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VENDREL_MINGW_PREFIX x86_64-w64-mingw32)
# The -posix variants carry the winpthreads threading model that std::thread
# needs; the -win32 ones do not.
find_program(CMAKE_C_COMPILER NAMES ${VENDREL_MINGW_PREFIX}-gcc-posix ${VENDREL_MINGW_PREFIX}-gcc
             REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VENDREL_MINGW_PREFIX}-g++-posix ${VENDREL_MINGW_PREFIX}-g++
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VENDREL_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${VENDREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the GCC and C++ run-time libraries (and winpthreads) in statically, so
# that every .exe runs on its own, under Wine or on a bare Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Through cmake/wine-test.sh, which starts a test program again when Wine
# dropped it as it started (it says so); scripts that run Wine themselves
# take VENDREL_WINE.
find_program(VENDREL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VENDREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-test.sh ${VENDREL_WINE})
endif()
