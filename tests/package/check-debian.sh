#!/bin/bash
# The Debian packages, made as the documents make them (the debian-packages
# target), as a Debian user and a host developer meet them: lintian's
# report, installed for real with dpkg, a C host built against them with
# pkg-config and with CMake under /usr/lib/x86_64-linux-gnu and run as the
# documents run one, the installed tools, and a purge that leaves nothing.
. "$(dirname "$0")/package-common.sh"
packages="libkelbridge38 libkelbridge-dev libkelbridge38-dbgsym libkelbridge-dev-dbgsym"

cmake --build "$build" --target debian-packages >"$work/debian.log" 2>&1 ||
  { tail -30 "$work/debian.log"; fail "the debian-packages target failed"; finish ""; }
debs=$(ls "$build"/debian/*.deb)
echo "$debs" | sed 's|.*/|made: |'

# lintian, pedantic: no error and no warning but those overridden, each
# override with its reason beside it in debian/.
said=$(lintian --pedantic --show-overrides "$build"/debian/*.changes 2>&1) || true
echo "lintian:${said:+$'\n'}$said"
grep -E '^[EW]: ' <<<"$said" && fail "lintian reports errors or warnings"

if [ "$(id -u)" != 0 ]; then
  echo "not root: the packages are not installed"
  finish "the Debian packages pass lintian"
fi

# Installed for real, and purged however the check ends.
purge() { dpkg --purge $packages >/dev/null 2>&1 || true; }
trap 'purge; rm -rf "$work"' EXIT
purge
# shellcheck disable=SC2086
dpkg -i $debs >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; finish ""; }
owned=$(dpkg -L $packages | sort -u)
ldconfig -p | grep -q 'libkelbridge.so.38 (libc6,x86-64) => \(/usr\)\?/lib/x86_64-linux-gnu/libkelbridge.so.38$' ||
  fail "ldconfig does not know libkelbridge.so.38 once installed"
for page in kelbridge-trace kelbridge-probe; do
  man -w "$page" >/dev/null 2>&1 || fail "no manual page of $page"
done

# The installation's dornquil.dll (the fixture's) in a directory of its
# own, found by LD_LIBRARY_PATH as the documents say.
installation=$work/installation
mkdir -p "$installation"
cp "$build/bin/dornquil.dll" "$installation/"
run_documented() { run env LD_LIBRARY_PATH="$installation" "$@"; }

# pkg-config with no PKG_CONFIG_PATH: the system's paths, and no run path
# into the system's own library directory.
flags=$(env -u PKG_CONFIG_PATH pkg-config --cflags --libs kelbridge | sed 's/ *$//')
[ "$flags" = "-lkelbridge" ] || echo "pkg-config gives: $flags"
# shellcheck disable=SC2086
cc "$source/examples/ddot_host.c" -o "$work/pc_host" $flags || fail "the pkg-config build failed: $flags"
readelf -d "$work/pc_host" | grep -q -e RUNPATH -e RPATH && fail "the pkg-config host has a run path: $(readelf -d "$work/pc_host" | grep PATH)"
got=$(run_documented "$work/pc_host")
[ "$got" = "$expected" ] || fail "the pkg-config host printed: $got"

# CMake with no prefix given finds the package under the multiarch
# directory.
cmake -S "$source/examples" -B "$work/example" >"$work/example.log" 2>&1 &&
  cmake --build "$work/example" >>"$work/example.log" 2>&1 || { cat "$work/example.log"; fail "the CMake example does not build"; }
grep -q '/usr/lib/x86_64-linux-gnu/cmake/kelbridge' "$work/example/CMakeCache.txt" ||
  fail "CMake found kelbridge at $(grep '^kelbridge_DIR' "$work/example/CMakeCache.txt")"
got=$(run_documented "$work/example/ddot_host")
[ "$got" = "$expected" ] || fail "the CMake host printed: $got"

# The installed tools: the trace tool finds its audit library under the
# multiarch directory, the probe the installed bridge.
got=$(run_documented /usr/bin/kelbridge-trace --vek -- "$work/example/ddot_host") || fail "the installed kelbridge-trace failed"
[ "$got" = "$expected" ] || fail "the CMake host under /usr/bin/kelbridge-trace printed: $got"
said=$(run_documented /usr/bin/kelbridge-probe --host "$work/example/ddot_host" 2>&1) || true
grep -q '^bridge .*/lib/x86_64-linux-gnu/libkelbridge.so.38, version [0-9.]*$' <<<"$said" ||
  fail "the installed probe does not find the installed bridge: $(head -5 <<<"$said")"

# Purged, no file of the packages is left, nor ldconfig's entry.
dpkg --purge $packages >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge failed"; }
left=$(while IFS= read -r path; do if [ -f "$path" ] || [ -L "$path" ]; then echo "$path"; fi; done <<<"$owned")
[ -z "$left" ] || fail "dpkg --purge left: $left"
for directory in /usr/lib/x86_64-linux-gnu/kelbridge /usr/lib/x86_64-linux-gnu/cmake/kelbridge /usr/share/doc/libkelbridge38; do
  [ -e "$directory" ] && fail "dpkg --purge left $directory"
done
ldconfig -p | grep -q libkelbridge && fail "ldconfig still knows libkelbridge once purged"

finish "the Debian packages pass lintian, install, build and run a host, and purge cleanly"
