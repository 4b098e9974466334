#!/bin/bash
# Installs the built bridge into a fresh prefix, checks the package's
# layout, builds the example host against it with find_package (and, on
# Linux, with pkg-config too), and runs the host through the bridge against
# the sample installation: natively, or under Wine for the Windows build.
# Usage: check-package.sh linux|windows BUILD_DIR SOURCE_DIR
set -euo pipefail
kind=$1 build=$2 source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >/dev/null
if [ "$kind" = windows ]; then
  layout="bin/kelbridge.dll lib/libkelbridge.dll.a include/kelbridge.h include/kelbridge/exports/vek_routines.inc
    lib/cmake/kelbridge/kelbridgeConfig.cmake README.md"
else
  layout="lib/libkelbridge.so include/kelbridge.h include/kelbridge/exports/vek_routines.inc
    lib/cmake/kelbridge/kelbridgeConfig.cmake lib/pkgconfig/kelbridge.pc"
fi
for file in $layout; do [ -f "$prefix/$file" ] || fail "the package lacks $file"; done

# The example, configured and built against the installed package only.
toolchain=()
[ "$kind" = windows ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64.cmake")
cmake -S "$source/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" "${toolchain[@]}" >/dev/null
cmake --build "$work/example" >/dev/null

expected=$'DDOT = 12\nDASUM = 15'
if [ "$kind" = windows ]; then
  # The host finds the bridge and dornquil beside it, as Windows programs do.
  cp "$prefix/bin/kelbridge.dll" "$build/bin/dornquil.dll" "$work/example/"
  wine_run() { "$source/tools/wine-run" "$build/wineprefix" "$@"; }
  top=$(echo "Z:$build/sample/" | tr '/' '\\')
  wine_run reg add 'HKLM\SOFTWARE\Saxilvane\KEL\38.0' /v KELTOP /d "$top" /f >/dev/null
  got=$(cd "$work" && wine_run "$work/example/ddot_host.exe" | tr -d '\r')
  [ "$got" = "$expected" ] || fail "the example host under Wine printed: $got"
else
  # dornquil is looked for beside the bridge: the fixture stands in for it.
  cp "$build/bin/dornquil.dll" "$prefix/lib/"
  registry=$work/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Saxilvane/KEL/38.0
  mkdir -p "$registry"
  printf '%s\0' "$build/sample/" > "$registry/KELTOP"
  run() { env -u LD_LIBRARY_PATH KELBRIDGE_REGISTRY="$work/registry" PATH=/usr/bin:/bin "$@"; }
  got=$(run "$work/example/ddot_host")
  [ "$got" = "$expected" ] || fail "the example host printed: $got"
  # pkg-config's view of the same package.
  flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs kelbridge)
  # shellcheck disable=SC2086
  cc "$source/examples/ddot_host.c" -o "$work/ddot_host_pc" $flags -Wl,-rpath,"$prefix/lib"
  got=$(run "$work/ddot_host_pc")
  [ "$got" = "$expected" ] || fail "the pkg-config build printed: $got"
fi

# The release archive holds what a host needs.
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/release" >/dev/null)
archive=$(ls "$work/release"/*.zip)
listing=$(cmake -E tar tf "$archive")
for file in $layout; do
  grep -qx "$file" <<<"$listing" || fail "the release archive lacks $file"
done

[ "$failures" = 0 ] && echo "package installs, builds the example and runs it"
exit $((failures > 0))
