# Cross-compiling for 64-bit Windows with clang and lld over Debian's
# MinGW-w64 headers and libraries (the C runtime, libgcc and libstdc++ of
# the MinGW GCC), so that the DLL carries CodeView and lld writes a PDB
# beside it for Windows debuggers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(gcc_dir /usr/lib/gcc/${triple}/12-posix)
# clang 19: clang 14 cannot leave its command line out of CodeView, and
# that line names the build's directories.
find_program(KELBRIDGE_CLANG NAMES clang-19 REQUIRED)
find_program(KELBRIDGE_CLANGXX NAMES clang++-19 REQUIRED)
# lld 19: lld 14 drops the COFF symbol table (which kelbridge-trace reads)
# when it writes a PDB.
find_program(KELBRIDGE_LLD NAMES ld.lld-19 REQUIRED)
set(CMAKE_C_COMPILER ${KELBRIDGE_CLANG})
set(CMAKE_CXX_COMPILER ${KELBRIDGE_CLANGXX})
set(CMAKE_ASM_COMPILER ${KELBRIDGE_CLANG})
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_ASM_COMPILER_TARGET ${triple})
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_DLLTOOL ${triple}-dlltool)
# The binutils of the MinGW toolchain: the artifact tests read their output.
set(CMAKE_OBJDUMP ${triple}-objdump CACHE FILEPATH "")
set(CMAKE_NM ${triple}-nm CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${triple}-objcopy CACHE FILEPATH "")
set(CMAKE_STRIP ${triple}-strip CACHE FILEPATH "")
set(CMAKE_SYSROOT /usr/${triple})

# GCC's libstdc++ headers, which clang does not look for on its own here.
set(CMAKE_CXX_FLAGS_INIT
  "-isystem ${gcc_dir}/include/c++ -isystem ${gcc_dir}/include/c++/${triple} -isystem ${gcc_dir}/include/c++/backward")
# CodeView, not DWARF: what lld turns into the PDB.
set(CMAKE_C_FLAGS_INIT "-gcodeview")
string(APPEND CMAKE_CXX_FLAGS_INIT " -gcodeview")
set(CMAKE_ASM_FLAGS_INIT "-gcodeview")

# The link sees the compile flags too, -gcodeview among them.  Every
# image is marked compatible with hardware-enforced stack protection (CET
# shadow stacks): none of the code returns other than by ret to its caller.
# Its time stamp and PDB GUID are a hash of its content (/Brepro), so that
# two builds of one tree are the same.
set(link_flags "--ld-path=${KELBRIDGE_LLD} -L${gcc_dir} -static -Wno-unused-command-line-argument -Wl,-Xlink=-cetcompat -Wl,-Xlink=-Brepro")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lpthread")

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
