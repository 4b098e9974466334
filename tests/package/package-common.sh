# Sourced by each job of the package test: its arguments, the package
# installed into a fresh prefix, and what the jobs share.
# Usage of a job: check-JOB.sh linux|windows BUILD_DIR SOURCE_DIR INSTALL_KEY [pdb]
# INSTALL_KEY is the installation's registry key, SOFTWARE\...; with "pdb"
# the DLL ships with kelbridge.pdb.
set -Eeuo pipefail
# A command that stops the check says so, with its line and status: under
# set -e it would otherwise end the check with no word.
trap 'status=$?; [ "$BASH_SUBSHELL" = 0 ] && echo "FAIL: ${BASH_SOURCE[0]##*/} line $LINENO: $BASH_COMMAND (status $status)"' ERR
kind=$1 build=$2 source=$3 install_key=$4 pdb=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# finish MESSAGE: the job's verdict and exit status.
finish() {
  [ "$failures" = 0 ] && echo "$1"
  exit $((failures > 0))
}

cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
if [ "$kind" = windows ]; then
  layout="bin/kelbridge.dll lib/libkelbridge.dll.a lib/kelbridge.lib include/kelbridge.h include/kelbridge.f90 bin/kelbridge-trace.exe bin/kelbridge-probe.exe
    lib/cmake/kelbridge/kelbridgeConfig.cmake lib/cmake/kelbridge/kelbridge-mingw-w64-x86_64.cmake
    README.md LICENSE CHANGELOG.md SECURITY.md probe-schema.json docs/exports.md"
  [ -n "$pdb" ] && layout="$layout bin/kelbridge.pdb"
  schema=$prefix/probe-schema.json
  cc=x86_64-w64-mingw32-gcc cxx=x86_64-w64-mingw32-g++
else
  # The soname, as the interface's golden values give it.
  soname=$(sed -n 's/^#define GOLDEN_SONAME "\(.*\)"$/\1/p' "$source/tests/golden/installation.h")
  layout="lib/libkelbridge.so lib/$soname include/kelbridge.h include/kelbridge.f90
    lib/cmake/kelbridge/kelbridgeConfig.cmake lib/pkgconfig/kelbridge.pc
    bin/kelbridge-trace lib/kelbridge/libkelbridge-trace-audit.so bin/kelbridge-probe
    share/doc/kelbridge/README.md share/doc/kelbridge/LICENSE share/doc/kelbridge/probe-schema.json
    share/doc/kelbridge/CHANGELOG.md share/doc/kelbridge/SECURITY.md
    share/doc/kelbridge/docs/exports.md"
  schema=$prefix/share/doc/kelbridge/probe-schema.json
  cc=cc cxx=c++
fi

# What the example host prints against the sample installation.
expected=$'DDOT = 12\nDASUM = 15'

# The sample installation registered as KELTOP, and how a program of the
# package runs against it: under the build's Wine prefix, or natively with
# the registry's stand-in of this job's own.
if [ "$kind" = windows ]; then
  wine_run() { "$source/tools/wine-run" "$build/wineprefix" "$@"; }
  # register_top DIRECTORY: KELTOP names it (in Windows form, with its separator).
  register_top() { wine_run reg add "HKLM\\$install_key" /v KELTOP /d "$1" /f >/dev/null; }
  top=$(echo "Z:$build/sample/" | tr '/' '\\')
  register_top "$top"
else
  registry=$work/registry/HKEY_LOCAL_MACHINE/${install_key//\\//}
  mkdir -p "$registry"
  printf '%s\0' "$build/sample/" > "$registry/KELTOP"
  run() { env -u LD_LIBRARY_PATH KELBRIDGE_REGISTRY="$work/registry" PATH=/usr/bin:/bin "$@"; }
fi

# use_scenario_host: the tests' scenario host ($host) making its calls
# through the fixture's libraries, registered as KELTOP; `tool` runs the
# installed trace tool, `host_run PROGRAM ARGS...` a program of the build
# (the host), `windows PATH` gives a path as the host sees it.
use_scenario_host() {
  if [ "$kind" = windows ]; then
    register_top "$(echo "Z:$build/tests/fixtures/good/" | tr '/' '\\')"
    host=$build/bin/scenario_host.exe
    windows() { echo "Z:$1" | tr '/' '\\'; }
    tool() { wine_run "$prefix/bin/kelbridge-trace.exe" "$@"; }
    host_run() { wine_run "$@"; }
  else
    printf '%s\0' "$build/tests/fixtures/good/" > "$registry/KELTOP"
    host=$build/bin/scenario_host
    windows() { echo "$1"; }
    tool() { run "$prefix/bin/kelbridge-trace" "$@"; }
    host_run() { run "$@"; }
  fi
}

# build_msvc_host DIR: a host of MSVC's kind, without an SDK: clang in
# MSVC mode, lld-link, the installed header and kelbridge.lib, with the
# bridge, dornquil and the PDB beside it.
build_msvc_host() {
  local dir=$1
  mkdir -p "$dir"
  clang-14 --target=x86_64-pc-windows-msvc -ffreestanding -Wall -Wextra -Werror -O2 -I"$prefix/include" \
    -c "$source/tests/package/msvc_host.c" -o "$dir/host.obj" || fail "the MSVC-mode host does not compile"
  llvm-dlltool-14 -m i386:x86-64 -d "$source/tests/package/msvc_kernel32.def" -l "$dir/kernel32.lib"
  lld-link -nologo -nodefaultlib -entry:mainCRTStartup -subsystem:console "$dir/host.obj" \
    "$prefix/lib/kelbridge.lib" "$dir/kernel32.lib" -out:"$dir/msvc_host.exe" || fail "the MSVC-mode host does not link"
  cp "$prefix/bin/kelbridge.dll" "$build/bin/dornquil.dll" "$dir/"
  [ -z "$pdb" ] || cp "$prefix/bin/kelbridge.pdb" "$dir/"
}

# deploy_service DIR: the scenario host deployed as a service is, where
# its user can read it (the build tree may lie in a directory only root
# may enter): the host with its bridge (whose symbols it reads) and
# dornquil.dll beside it, and the fixture's libraries as its installation,
# in a registry of its own.  `as_service COMMAND...` runs a command as
# nobody with that registry; `service_pid OUT` waits for the host's
# "pid" line in OUT and gives it.
deploy_service() {
  local dir=$1
  mkdir -p "$dir"
  chmod 0755 "$work"
  cp "$host" "$build/bin/dornquil.dll" "$dir/"
  cp -L "$build/bin/libkelbridge.so" "$dir/"
  cp -r "$build/tests/fixtures/good" "$dir/installation"
  local keys=$dir-registry/HKEY_LOCAL_MACHINE/${install_key//\\//}
  mkdir -p "$keys"
  printf '%s\0' "$dir/installation/" >"$keys/KELTOP"
  chmod -R a+rX "$dir" "$dir-registry"
  service_registry=$dir-registry
}
as_service() {
  run env KELBRIDGE_REGISTRY="$service_registry" setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
}
service_pid() {
  for _ in $(seq 100); do grep -q '^pid ' "$1" && break; sleep 0.1; done
  sed -n 's/^pid //p' "$1"
}

# start_collector NAME ARGS...: the installed tool with ARGS in the
# background, its output in $work/NAME.out and $work/NAME.err; $collector
# is its pid, once it says it collects (or after 10 s).  Under Wine that
# is the tool's own process (wine-run ends in exec), which takes SIGINT as
# the Ctrl-C of its console.
start_collector() {
  local name=$1
  shift
  if [ "$kind" = windows ]; then
    "$source/tools/wine-run" "$build/wineprefix" "$prefix/bin/kelbridge-trace.exe" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  else
    env -u LD_LIBRARY_PATH "$prefix/bin/kelbridge-trace" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  fi
  collector=$!
  for _ in $(seq 100); do grep -q '^collecting into' "$work/$name.out" && break; sleep 0.1; done
}
