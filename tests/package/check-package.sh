#!/bin/bash
# Installs the built bridge into a fresh prefix, checks the package's
# layout and its header, builds the example host against it with
# find_package (on Linux with pkg-config too; for Windows with an ordinary
# MinGW-w64 toolchain file, not the project's own), and runs the host
# through the bridge against the sample installation: natively, or under
# Wine for the Windows build.  Then makes the release archive.
# With "pdb", the DLL ships with kelbridge.pdb, and a scripted winedbg
# session sets the switches by name in a running host.
# INSTALL_KEY is the installation's registry key, SOFTWARE\...
# Usage: check-package.sh linux|windows BUILD_DIR SOURCE_DIR INSTALL_KEY [pdb]
set -euo pipefail
kind=$1 build=$2 source=$3 install_key=$4 pdb=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
if [ "$kind" = windows ]; then
  layout="bin/kelbridge.dll lib/libkelbridge.dll.a lib/kelbridge.lib include/kelbridge.h bin/kelbridge-trace.exe bin/kelbridge-probe.exe
    lib/cmake/kelbridge/kelbridgeConfig.cmake README.md LICENSE probe-schema.json docs/exports.md"
  [ -n "$pdb" ] && layout="$layout bin/kelbridge.pdb"
  schema=$prefix/probe-schema.json
  cc=x86_64-w64-mingw32-gcc cxx=x86_64-w64-mingw32-g++
else
  layout="lib/libkelbridge.so lib/libkelbridge.so.38 include/kelbridge.h
    lib/cmake/kelbridge/kelbridgeConfig.cmake lib/pkgconfig/kelbridge.pc
    bin/kelbridge-trace lib/kelbridge/libkelbridge-trace-audit.so bin/kelbridge-probe
    share/doc/kelbridge/README.md share/doc/kelbridge/LICENSE share/doc/kelbridge/probe-schema.json
    share/doc/kelbridge/docs/exports.md"
  schema=$prefix/share/doc/kelbridge/probe-schema.json
  cc=cc cxx=c++
fi
for file in $layout; do [ -e "$prefix/$file" ] || fail "the package lacks $file"; done
[ -e "$prefix/include/kelbridge" ] && fail "the package installs the export tables"
if [ "$kind" = linux ]; then
  soname=$(readelf -d "$prefix/lib/libkelbridge.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [ "$soname" = libkelbridge.so.38 ] || fail "the soname is '$soname'"
  [ "$(readlink "$prefix/lib/libkelbridge.so")" = libkelbridge.so.38 ] || fail "libkelbridge.so is not a link to the soname"
fi

# The header: no macro of ours but its guard and the import attribute, and
# hosts in C99 and C++17 that compile without a warning, check every
# prototype against the golden table and link every routine.
macros=$($cc -dM -E -x c "$prefix/include/kelbridge.h" | awk '$2 ~ /^KELBRIDGE/ {print $2}' | sort | tr '\n' ' ')
[ "$macros" = "KELBRIDGE_API KELBRIDGE_H " ] || fail "the header defines macros: $macros"
strict=(-Wall -Wextra -Werror -pedantic -I"$prefix/include" -I"$source/tests/golden" -L"$prefix/lib")
$cc -std=c99 "${strict[@]}" "$source/tests/package/header_host.c" -o "$work/header_host_c" -lkelbridge \
  -Wl,-rpath-link,"$prefix/lib/kelbridge/link-stub" || fail "the C99 host of the header does not build"
$cxx -std=c++17 "${strict[@]}" "$source/tests/package/header_host.cpp" -o "$work/header_host_cxx" -lkelbridge \
  -Wl,-rpath-link,"$prefix/lib/kelbridge/link-stub" || fail "the C++17 host of the header does not build"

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
if [ "$kind" = windows ]; then
  cat >"$work/mingw.cmake" <<'TOOLCHAIN'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
  { cat "$work/mingw.cmake"; echo "list(APPEND CMAKE_FIND_ROOT_PATH \"$prefix\")"; } >"$work/mingw-kelbridge.cmake"
  configure_example "$work/example" -DCMAKE_TOOLCHAIN_FILE="$work/mingw-kelbridge.cmake"
  configure_example "$work/example-dir" -DCMAKE_TOOLCHAIN_FILE="$work/mingw.cmake" \
    -Dkelbridge_DIR="$prefix/lib/cmake/kelbridge"
else
  configure_example "$work/example" -DCMAKE_PREFIX_PATH="$prefix"
fi
cmake --build "$work/example" >/dev/null

expected=$'DDOT = 12\nDASUM = 15'

# check_json FILE WHAT: the document parses as UTF-8 JSON and matches the
# schema the package ships.
check_json() {
  local said
  said=$(/usr/bin/python3 "$source/tests/package/validate-json.py" "$schema" <"$1") || fail "$2: $said"
}
# The probe without dornquil.dll anywhere: it runs, names dornquil first,
# exits 1, and its JSON says the same.
check_probe_without_dornquil() {
  local got status
  got=$(probe_without_dornquil) && status=0 || status=$?
  [ "$status" = 1 ] || fail "the installed probe without dornquil exited $status"
  [ "$(sed -n 2p <<<"$got" | cut -c1-26)" = "dornquil.dll   not found: " ] ||
    fail "the installed probe without dornquil printed: $got"
  probe_without_dornquil --json >"$work/probe.json" || true
  check_json "$work/probe.json" "the probe's --json without dornquil"
  grep -q '"state": "not_found"' "$work/probe.json" || fail "the JSON without dornquil does not say not_found"
}
if [ "$kind" = windows ]; then
  # The host finds the bridge and dornquil beside it, as Windows programs do.
  cp "$prefix/bin/kelbridge.dll" "$build/bin/dornquil.dll" "$work/example/"
  wine_run() { "$source/tools/wine-run" "$build/wineprefix" "$@"; }
  top=$(echo "Z:$build/sample/" | tr '/' '\\')
  wine_run reg add "HKLM\\$install_key" /v KELTOP /d "$top" /f >/dev/null
  got=$(cd "$work" && wine_run "$work/example/ddot_host.exe" | tr -d '\r')
  [ "$got" = "$expected" ] || fail "the example host under Wine printed: $got"
  # The installed trace tool starts the host and lets it run on.
  got=$(cd "$work" && wine_run "$prefix/bin/kelbridge-trace.exe" --vek -- "$work/example/ddot_host.exe" | tr -d '\r')
  [ "$got" = "$expected" ] || fail "the example host under the installed kelbridge-trace printed: $got"
  # A host of MSVC's kind, without an SDK: clang in MSVC mode, lld-link,
  # the installed header and kelbridge.lib.  Its results, its traced call
  # under the installed trace tool, and a failing call's assertion lines.
  msvc=$work/msvc
  mkdir -p "$msvc"
  clang-14 --target=x86_64-pc-windows-msvc -ffreestanding -Wall -Wextra -Werror -O2 -I"$prefix/include" \
    -c "$source/tests/package/msvc_host.c" -o "$msvc/host.obj" || fail "the MSVC-mode host does not compile"
  llvm-dlltool-14 -m i386:x86-64 -d "$source/tests/package/msvc_kernel32.def" -l "$msvc/kernel32.lib"
  lld-link -nologo -nodefaultlib -entry:mainCRTStartup -subsystem:console "$msvc/host.obj" \
    "$prefix/lib/kelbridge.lib" "$msvc/kernel32.lib" -out:"$msvc/msvc_host.exe" || fail "the MSVC-mode host does not link"
  cp "$prefix/bin/kelbridge.dll" "$build/bin/dornquil.dll" "$msvc/"
  [ -n "$pdb" ] && cp "$prefix/bin/kelbridge.pdb" "$msvc/"
  msvc_expected=$'DDOT = 12\nDASUM = 15\nVEK_STRLEN = 9'
  got=$(cd "$work" && wine_run "$msvc/msvc_host.exe" | tr -d '\r')
  [ "$got" = "$msvc_expected" ] || fail "the MSVC-mode host printed: $got"
  got=$(cd "$work" && wine_run "$prefix/bin/kelbridge-trace.exe" --vek -- "$msvc/msvc_host.exe" | tr -d '\r')
  [ "$(grep -c '^Enter _VEK_STRLEN@8$\|^Exit _VEK_STRLEN@8$' <<<"$got")" = 2 ] ||
    fail "the MSVC-mode host under kelbridge-trace --vek printed: $got"
  wine_run reg add "HKLM\\$install_key" /v KELTOP /d 'Z:\nowhere\' /f >/dev/null
  status=0
  said=$(cd "$work" && wine_run "$msvc/msvc_host.exe" 2>&1 >/dev/null | tr -d '\r') || status=$?
  wine_run reg add "HKLM\\$install_key" /v KELTOP /d "$top" /f >/dev/null
  [ "$status" = 1 ] && grep -q "^Assertion 'Failed to load _DDOT@20 (vekblas.dll)' failed in " <<<"$said" ||
    fail "the MSVC-mode host's failing call ($status) said: $said"
  if [ -n "$pdb" ]; then
    # A Windows debugger names the hook and the switches from kelbridge.pdb:
    # winedbg attaches to the host, sets both switches by name, stops in
    # VEK_EXITCOCKUP when the host calls it, and detaches; the host's
    # VEK_STRLEN is traced, and the host ends well.
    (cd "$work" && wine_run "$msvc/msvc_host.exe" debugged >"$msvc/debugged.out" 2>&1) &
    host=$!
    for _ in $(seq 300); do grep -q '^ready at = ' "$msvc/debugged.out" && break; sleep 0.1; done
    winpid=$(sed -n 's/^pid = \([0-9]*\).*/\1/p' "$msvc/debugged.out")
    ready=$(sed -n 's/^ready at = \([0-9]*\).*/\1/p' "$msvc/debugged.out")
    if [ -n "$winpid" ] && [ -n "$ready" ]; then
      printf 'set traceVekCalls = 1\nset breakOnExitCockup = 1\nset *(int*)%s = 1\ncont\nbt\ndetach\n' "$ready" |
        (cd "$work" && timeout 120 "$source/tools/wine-run" "$build/wineprefix" winedbg "$winpid") 2>&1 |
        tr -d '\r' >"$msvc/winedbg.out" || true
    fi
    status=0
    wait $host || status=$?
    got=$(tr -d '\r' <"$msvc/debugged.out")
    said=$(cat "$msvc/winedbg.out" 2>/dev/null || true)
    grep -q '^=>0 0x[0-9a-f]* VEK_EXITCOCKUP+0x[0-9a-f]*() \[.*export_table.inc:[0-9]*\] in kelbridge ' <<<"$said" ||
      fail "winedbg did not stop in VEK_EXITCOCKUP by its name: $said"
    [ "$status" = 0 ] && [ "$(grep -c '^Enter _VEK_STRLEN@8$\|^Exit _VEK_STRLEN@8$' <<<"$got")" = 2 ] &&
      grep -q '^VEK_STRLEN = 9$' <<<"$got" || fail "the host under winedbg ($status) printed: $got"
  fi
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
  # The installed probe starts without dornquil and names it as missing.
  probe_without_dornquil() { (cd "$work" && wine_run "$prefix/bin/kelbridge-probe.exe" "$@" | tr -d '\r'); }
  probe_without_dornquil --help | grep -q '^usage: kelbridge-probe' || fail "the installed probe's --help needs dornquil"
  check_probe_without_dornquil
  # With dornquil beside it as beside any program.
  cp "$build/bin/dornquil.dll" "$prefix/bin/"
  got=$(cd "$work" && wine_run "$prefix/bin/kelbridge-probe.exe" --library vekblas.dll | tr -d '\r') ||
    fail "the installed kelbridge-probe found a fault in the sample installation"
  grep -q '^vekblas.dll    found after the repair: ' <<<"$got" || fail "the installed kelbridge-probe printed: $got"
  (cd "$work" && wine_run "$prefix/bin/kelbridge-probe.exe" --json | tr -d '\r') >"$work/probe.json" || true
  check_json "$work/probe.json" "the installed probe's --json"
else
  registry=$work/registry/HKEY_LOCAL_MACHINE/${install_key//\\//}
  mkdir -p "$registry"
  printf '%s\0' "$build/sample/" > "$registry/KELTOP"
  run() { env -u LD_LIBRARY_PATH KELBRIDGE_REGISTRY="$work/registry" PATH=/usr/bin:/bin "$@"; }
  # The installed probe starts without dornquil and names it as missing.
  probe_without_dornquil() { run "$prefix/bin/kelbridge-probe" "$@"; }
  probe_without_dornquil --help | grep -q '^usage: kelbridge-probe' || fail "the installed probe's --help needs dornquil"
  check_probe_without_dornquil
  # dornquil is looked for beside the bridge: the fixture stands in for it.
  cp "$build/bin/dornquil.dll" "$prefix/lib/"
  got=$(run "$work/example/ddot_host")
  [ "$got" = "$expected" ] || fail "the example host printed: $got"
  # The installed trace tool finds its audit library and lets the host run on.
  got=$(run "$prefix/bin/kelbridge-trace" --vek -- "$work/example/ddot_host") ||
    fail "the installed kelbridge-trace failed"
  [ "$got" = "$expected" ] || fail "the example host under the installed kelbridge-trace printed: $got"
  # The installed probe finds dornquil beside the bridge.
  got=$(run "$prefix/bin/kelbridge-probe" --library vekblas.dll) ||
    fail "the installed kelbridge-probe found a fault in the sample installation"
  grep -q '^vekblas.dll    found after the repair: ' <<<"$got" || fail "the installed kelbridge-probe printed: $got"
  # Its JSON is valid for any bytes of KELTOP, not UTF-8 ones included.
  run "$prefix/bin/kelbridge-probe" --json >"$work/probe.json" || true
  check_json "$work/probe.json" "the installed probe's --json"
  printf '%s\xff\xfe/\0' "$build/sample" > "$registry/KELTOP"
  run "$prefix/bin/kelbridge-probe" --json >"$work/probe.json" || true
  check_json "$work/probe.json" "the installed probe's --json with a KELTOP that is not UTF-8"
  grep -q '"value_hex": "[0-9a-f]*fffe2f"' "$work/probe.json" || fail "the JSON lacks KELTOP's bytes"
  printf '%s\0' "$build/sample/" > "$registry/KELTOP"
  # The installed trace tool tells a process it may not touch from one that
  # is not there (as an unprivileged user, against a process of root's).
  if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    sleep 30 &
    sleeper=$!
    said=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$prefix/bin/kelbridge-trace" --pid $sleeper 2>&1) && status=0 || status=$?
    kill $sleeper
    [ "$status" = 2 ] && grep -q "^kelbridge-trace: permission denied for process $sleeper: " <<<"$said" ||
      fail "kelbridge-trace on another user's process said ($status): $said"
  fi
  # pkg-config's view of the same package, as the README builds with it:
  # the host runs with nothing more said.
  flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs kelbridge)
  # shellcheck disable=SC2086
  cc "$source/examples/ddot_host.c" -o "$work/ddot_host_pc" $flags
  got=$(run "$work/ddot_host_pc")
  [ "$got" = "$expected" ] || fail "the pkg-config build printed: $got"
fi

# Uninstalling as the README says leaves no file of the package.
xargs rm -f <"$build/install_manifest.txt"
left=$(cd "$prefix" && find . -type f -o -type l | grep -v -e '^\./bin/dornquil.dll$' -e '^\./lib/dornquil.dll$' || true)
[ -z "$left" ] || fail "uninstalling left: $left"

# The release archive holds what a host needs, and cpack, run from the
# source tree as the README says, writes only into the build tree.
before=$(cd "$source" && git status --porcelain --ignored=no 2>/dev/null || true)
(cd "$source" && cpack --config "$build/CPackConfig.cmake" >/dev/null)
after=$(cd "$source" && git status --porcelain --ignored=no 2>/dev/null || true)
[ "$before" = "$after" ] || fail "cpack wrote into the source tree"
[ -e "$source/_CPack_Packages" ] && fail "cpack left _CPack_Packages in the source tree"
# The archive of this build by its own name, whatever else lies beside it.
archive=$build/release/$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake").zip
listing=$(cmake -E tar tf "$archive" | grep -v "/$" | sort)
[ "$listing" = "$installed" ] || fail "the release archive is not the installed package: $listing"
for file in $layout; do
  grep -qx "$file" <<<"$listing" || fail "the release archive lacks $file"
done

[ "$failures" = 0 ] && echo "package installs, builds the example and runs it"
exit $((failures > 0))
