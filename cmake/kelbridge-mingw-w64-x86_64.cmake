# A toolchain file for hosts of kelbridge built on Linux with Debian's
# MinGW-w64 compilers (gcc-mingw-w64-x86-64-posix, g++-mingw-w64-x86-64-posix,
# gfortran-mingw-w64-x86-64-posix), shipped in the Windows package:
#   cmake -S <host> -B <build> -DCMAKE_TOOLCHAIN_FILE=<dir>/lib/cmake/kelbridge/kelbridge-mingw-w64-x86_64.cmake
# find_package(kelbridge) then finds the package this file came with: its
# prefix is on the search's root path beside MinGW's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_Fortran_COMPILER x86_64-w64-mingw32-gfortran)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# This file lies in <prefix>/lib/cmake/kelbridge.
get_filename_component(kelbridge_toolchain_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${kelbridge_toolchain_prefix}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# MinGW's runtimes (libgcc, libstdc++, winpthreads, libgfortran) linked
# into each program and library: a host, or a dornquil.dll of one's own,
# then needs no DLL of MinGW's beside it.  Without them a program that
# cannot find one ends under Wine with exit status 53 and no message.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
