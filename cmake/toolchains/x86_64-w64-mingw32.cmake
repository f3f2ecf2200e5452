# Cross build for 64-bit Windows (10 and later) with Debian's MinGW-w64
# compilers (g++-mingw-w64-x86-64). The -posix compilers use the POSIX
# thread model (winpthreads), which std::thread needs; the -win32 ones,
# Debian's default, have no std::thread. Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10's API (GetTempPath2W, which came later, is looked up when
# the tool runs).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# libgcc, libstdc++ and winpthread linked into every program, so that
# Kelvaro.exe and the test programs run without MinGW's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The programs run under Wine's 64-bit loader: /usr/lib/wine/wine64 on
# Debian (whose `wine` wants the 32-bit one and says so), `wine64` or
# `wine` elsewhere. WINEDEBUG=-all keeps Wine's own notes off the programs'
# standard error.
find_program(KELVARO_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(KELVARO_WINE64 NAMES wine64 wine)
if(KELVARO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all ${KELVARO_WINE64})
endif()
