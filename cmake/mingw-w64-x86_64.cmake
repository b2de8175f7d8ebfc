# Cross-building the Windows console program (x86_64) on Debian with
# mingw-w64's POSIX-threads compilers (std::thread and the C++20 library
# need them). scripts/build-windows.sh passes this file and ZW_WIN_DEPS,
# the folder of the cross-built libsodium and OpenSSL and of the header-only
# libraries (cmake/windows-deps.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZW_MINGW_TRIPLE}-windres)

# Only the cross tree: nothing from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${ZW_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine (CTest and test discovery alike).
find_program(ZW_WINE NAMES wine64 wine)
if(ZW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZW_WINE})
endif()
