#!/bin/bash
# The example hosts built against the installed package only (find_package,
# and pkg-config on Linux) and run through the bridge against the sample
# installation, by themselves and under the installed trace tool: the C
# host, and the Fortran host through the package's module; for Windows
# also what the CMake package gives an MSVC-style and a MinGW consumer.
. "$(dirname "$0")/package-common.sh"

# The example, configured and built against the installed package only.
# For Windows with a toolchain file as a MinGW-w64 user writes one, which
# confines find_package to the target's root, and each of the two ways the
# README gives to reach the package from there: the prefix added to the
# toolchain's root path, or kelbridge_DIR.
configure_example() {  # configure_example DIR SETTINGS...
  local dir=$1
  shift
  cmake -S "$source/examples" -B "$dir" "$@" >"$dir.log" 2>&1 ||
    { cat "$dir.log"; fail "the example does not configure against the package ($*)"; }
}
# The directory of the installation's dornquil.dll, and a Linux host run
# with it in the loader's search as the documents run one.
installation=$work/installation
mkdir -p "$installation"
run_documented() { run env LD_LIBRARY_PATH="$installation" "$@"; }
if [ "$kind" = windows ]; then
  cat >"$work/mingw.cmake" <<'TOOLCHAIN'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_Fortran_COMPILER x86_64-w64-mingw32-gfortran)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
  { cat "$work/mingw.cmake"; echo "list(APPEND CMAKE_FIND_ROOT_PATH \"$prefix\")"; } >"$work/mingw-kelbridge.cmake"
  configure_example "$work/example-root" -DCMAKE_TOOLCHAIN_FILE="$work/mingw-kelbridge.cmake"
  configure_example "$work/example-dir" -DCMAKE_TOOLCHAIN_FILE="$work/mingw.cmake" \
    -Dkelbridge_DIR="$prefix/lib/cmake/kelbridge"
  # The package's own toolchain file, as docs/hosts.md gives it: the
  # example built from here is the one that runs below.
  configure_example "$work/example" -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/kelbridge/kelbridge-mingw-w64-x86_64.cmake"
else
  configure_example "$work/example" -DCMAKE_PREFIX_PATH="$prefix"
fi
cmake --build "$work/example" >/dev/null

# The Fortran host computes through the bridge, and under the trace tool
# (gfortran's own lines unbuffered, as the documents advise) its VEK and
# get and set calls carry their lines in step with its own.
fortran_expected=$'DDOT = 32.0\nDAXPY y = 6.0 9.0 12.0\nDASUM = 27.0\nVEK_STRLEN = 3\nVEK_GETOPTPBS after SET = 7'
fortran_traced=$'DDOT = 32.0\nDAXPY y = 6.0 9.0 12.0\nDASUM = 27.0\nEnter _VEK_STRLEN@8\nExit _VEK_STRLEN@8
VEK_STRLEN = 3\nEnter _VEK_SETOPTPBS@4\nExit _VEK_SETOPTPBS@4\nEnter _VEK_GETOPTPBS@4\nExit _VEK_GETOPTPBS@4
VEK_GETOPTPBS after SET = 7'
# check_fortran RUNNER...: the Fortran host run by RUNNER, by itself and traced.
check_fortran() {
  local host=$work/example/fortran_host
  [ "$kind" = windows ] && host=$host.exe
  [ -e "$host" ] || { fail "the Fortran example was not built"; return; }
  got=$(cd "$work" && "$@" "$host" | tr -d '\r')
  [ "$got" = "$fortran_expected" ] || fail "the Fortran host printed: $got"
  got=$(cd "$work" && GFORTRAN_UNBUFFERED_PRECONNECTED=y "$@" "$tool" --vek --get-set -- "$host" | tr -d '\r')
  [ "$got" = "$fortran_traced" ] || fail "the Fortran host under the installed kelbridge-trace printed: $got"
}

if [ "$kind" = windows ]; then
  # The host finds the bridge and dornquil beside it, as Windows programs do.
  cp "$prefix/bin/kelbridge.dll" "$build/bin/dornquil.dll" "$work/example/"
  got=$(cd "$work" && wine_run "$work/example/ddot_host.exe" | tr -d '\r')
  [ "$got" = "$expected" ] || fail "the example host under Wine printed: $got"
  # The installed trace tool starts the host and lets it run on.
  got=$(cd "$work" && wine_run "$prefix/bin/kelbridge-trace.exe" --vek -- "$work/example/ddot_host.exe" | tr -d '\r')
  [ "$got" = "$expected" ] || fail "the example host under the installed kelbridge-trace printed: $got"
  tool=$prefix/bin/kelbridge-trace.exe
  check_fortran wine_run
  # The installed docs' MinGW-w64 lines, run as they stand: the C and the
  # Fortran host, and a dornquil.dll of one's own (the sample's, which
  # keeps its text per thread) linked -static, so that it needs no DLL of
  # MinGW's.
  hand=$work/by-hand
  mkdir -p "$hand"
  cp "$source/examples/ddot_host.c" "$hand/host.c"
  cp "$source/examples/fortran_host.f90" "$hand/host.f90"
  cp "$source/sample/dornquil.c" "$source/sample/sample_export.h" "$hand/"
  lines=$(sed -n 's/^    \(x86_64-w64-mingw32-.*\)$/\1/p' "$prefix/docs/hosts.md")
  [ "$(wc -l <<<"$lines")" = 4 ] || fail "docs/hosts.md gives these MinGW-w64 lines: $lines"
  while IFS= read -r line; do
    (cd "$hand" && eval "${line//<dir>/$prefix}") >"$hand/build.log" 2>&1 || fail "the docs' line '$line' failed: $(cat "$hand/build.log")"
  done <<<"$lines"
  for file in host.exe fortran_host.exe dornquil.dll; do
    needs=$(x86_64-w64-mingw32-objdump -p "$hand/$file" 2>/dev/null | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')
    [[ "$needs" == *libgcc* || "$needs" == *libgfortran* || "$needs" == *pthread* ]] && fail "the docs' $file needs $needs"
  done
  cp "$prefix/bin/kelbridge.dll" "$hand/"
  got=$(cd "$work" && wine_run "$hand/host.exe" | tr -d '\r')
  [ "$got" = "$expected" ] || fail "the docs' MinGW-built host with its own dornquil.dll printed: $got"
  got=$(cd "$work" && wine_run "$hand/fortran_host.exe" | tr -d '\r')
  [ "$got" = "$fortran_expected" ] || fail "the docs' MinGW-built Fortran host printed: $got"
  # The CMake package gives an MSVC-style consumer kelbridge.lib and a
  # MinGW one libkelbridge.dll.a (configured only: there is no SDK to link).
  mkdir -p "$work/msvc-consumer"
  cat >"$work/msvc-consumer/CMakeLists.txt" <<'CONSUMER'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(kelbridge 38 REQUIRED)
get_target_property(configurations kelbridge::kelbridge IMPORTED_CONFIGURATIONS)
list(GET configurations 0 configuration)
get_target_property(implib kelbridge::kelbridge IMPORTED_IMPLIB_${configuration})
message(STATUS "kelbridge import library: ${implib}")
CONSUMER
  cat >"$work/clang-cl.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER /usr/lib/llvm-14/bin/clang-cl)
set(CMAKE_LINKER /usr/lib/llvm-14/bin/lld-link)
set(CMAKE_MT /usr/lib/llvm-14/bin/llvm-mt)
set(CMAKE_RC_COMPILER /usr/lib/llvm-14/bin/llvm-rc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
  for consumer in msvc mingw; do
    toolchain=$work/clang-cl.cmake want=/lib/kelbridge.lib
    [ $consumer = mingw ] && toolchain=$work/mingw-kelbridge.cmake want=/lib/libkelbridge.dll.a
    said=$(cmake -S "$work/msvc-consumer" -B "$work/consumer-$consumer" -DCMAKE_TOOLCHAIN_FILE="$toolchain" 2>&1) ||
      fail "the $consumer consumer does not configure: $said"
    grep -q "kelbridge import library: .*$want\$" <<<"$said" || fail "the $consumer consumer gets: $(grep 'import library' <<<"$said")"
  done
else
  # The host finds the installation's dornquil.dll (the fixture's, in a
  # directory of its own) by LD_LIBRARY_PATH, as the documents say; the
  # package's own directories get no file.
  cp "$build/bin/dornquil.dll" "$installation/"
  got=$(run_documented "$work/example/ddot_host")
  [ "$got" = "$expected" ] || fail "the example host printed: $got"
  # The installed trace tool finds its audit library and lets the host run on.
  got=$(run_documented "$prefix/bin/kelbridge-trace" --vek -- "$work/example/ddot_host") ||
    fail "the installed kelbridge-trace failed"
  [ "$got" = "$expected" ] || fail "the example host under the installed kelbridge-trace printed: $got"
  tool=$prefix/bin/kelbridge-trace
  check_fortran run_documented
  # pkg-config's view of the same package, as the README builds with it,
  # PKG_CONFIG_PATH relative to where pkg-config runs: the host, run from
  # elsewhere, finds the bridge by its run path.
  flags=$(cd "$work" && PKG_CONFIG_PATH=prefix/lib/pkgconfig pkg-config --cflags --libs kelbridge)
  # shellcheck disable=SC2086
  (cd "$work" && cc "$source/examples/ddot_host.c" -o ddot_host_pc $flags)
  got=$(cd / && run_documented "$work/ddot_host_pc")
  [ "$got" = "$expected" ] || fail "the pkg-config build (flags $flags) printed: $got"
fi

# The lines of docs/hosts.md as a host developer copies them: the indented
# block after the first line that holds MARKER, <dir> the package's prefix
# and <installation> the directory of the installation's dornquil.dll.
doc_block() {
  awk -v marker="$1" 'index($0, marker) { found = 1; next }
    found && /^    / { print substr($0, 5); started = 1; next }
    started { exit }' "$source/docs/hosts.md" | sed -e "s|<dir>|$prefix|g" -e "s|<installation>|$installation|g"
}
# A Fortran host built from the documents' CMakeLists.txt alone.
documented=$work/documented
mkdir -p "$documented"
doc_block 'this is a whole `CMakeLists.txt`' >"$documented/CMakeLists.txt"
cp "$source/examples/fortran_host.f90" "$documented/host.f90"
settings=(-DCMAKE_PREFIX_PATH="$prefix")
[ "$kind" = windows ] && settings=(-DCMAKE_TOOLCHAIN_FILE="$work/mingw-kelbridge.cmake")
{ cmake -S "$documented" -B "$documented/build" "${settings[@]}" && cmake --build "$documented/build"; } \
  >"$documented.log" 2>&1 || { cat "$documented.log"; fail "the documented Fortran host does not build"; }
if [ "$kind" = windows ]; then
  # Beside the program, as the documents say.
  cp "$prefix/bin/kelbridge.dll" "$build/bin/dornquil.dll" "$documented/build/"
  got=$(cd "$work" && wine_run "$documented/build/host.exe" | tr -d '\r')
  [ "$got" = "$fortran_expected" ] || fail "the documented MinGW gfortran host under Wine printed: $got"
  # Without -static the host needs libgfortran-5.dll, which is nowhere in
  # its search: it would end with no word, and the installed probe names it.
  (cd "$documented" && x86_64-w64-mingw32-gfortran -c "$prefix/include/kelbridge.f90" &&
    x86_64-w64-mingw32-gfortran kelbridge.o host.f90 -o build/shared.exe -L"$prefix/lib" -lkelbridge) ||
    fail "the MinGW gfortran host without -static does not build"
  got=$(cd "$work" && wine_run "$prefix/bin/kelbridge-probe.exe" --host "$(echo "Z:$documented/build/shared.exe" | tr / '\\')" |
    tr -d '\r') && status=0 || status=$?
  [ "$status" = 1 ] || fail "the probe of a host without its gfortran runtime exited $status"
  grep -q '^host .*: it needs libgfortran-5.dll (imported by shared.exe), which is nowhere in the search$' <<<"$got" ||
    fail "the probe of a host without its gfortran runtime printed: $got"
else
  got=$(run_documented "$documented/build/host")
  [ "$got" = "$fortran_expected" ] || fail "the documented Fortran host printed: $got"
  # The hand-built hosts, each line as the documents give it.
  mkdir -p "$work/by-hand"
  cp "$source/examples/ddot_host.c" "$work/by-hand/host.c"
  cp "$source/examples/fortran_host.f90" "$work/by-hand/host.f90"
  # The lines build the hosts and run each once, as they stand.
  lines=$(doc_block '**By hand on Linux.**')
  [ -n "$lines" ] || fail "docs/hosts.md gives no lines to build by hand"
  got=$(cd "$work/by-hand" && run bash -e <<<"$lines") || fail "the hand-built hosts do not build or run: $lines"
  [ "$got" = "$expected"$'\n'"$fortran_expected" ] || fail "the hand-built hosts printed: $got"
  # Nothing of the installation was put into the package's directories.
  [ -e "$prefix/lib/dornquil.dll" ] && fail "the package's lib/ holds a dornquil.dll"
fi

finish "the example hosts build against the package and run through it"
