# Sourced by the trace benchmarks: the test host and the tool of the
# preset's build tree (build/$kind), the fixture's libraries registered as
# KELTOP, a work directory removed at exit, and how a program of the
# build runs: `host`, `tool`, and `sink PATH` for a path as the host sees
# it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=build/$kind
key=$(sed -n 's/^#define GOLDEN_INSTALL_KEY "\(.*\)"$/\1/p' tests/golden/installation.h | sed 's/\\\\/\\/g')

if [ "$kind" = windows ]; then
  prefix=$(pwd)/$build/wineprefix
  wine_run() { tools/wine-run "$prefix" "$@"; }
  wine_run reg add "HKLM\\$key" /v KELTOP /d "$(echo "Z:$(pwd)/$build/tests/fixtures/good/" | tr / '\\')" /f >/dev/null
  host_path=$(pwd)/$build/bin/scenario_host.exe
  host() { wine_run "$host_path" "$@"; }
  tool() { wine_run "$build/bin/kelbridge-trace.exe" "$@"; }
  sink() { echo "Z:$1" | tr / '\\'; }
else
  registry=$work/registry/HKEY_LOCAL_MACHINE/${key//\\//}
  mkdir -p "$registry"
  printf '%s\0' "$(pwd)/$build/tests/fixtures/good/" >"$registry/KELTOP"
  export KELBRIDGE_REGISTRY=$work/registry
  host_path=$(pwd)/$build/bin/scenario_host
  host() { "$host_path" "$@"; }
  tool() { "$build/bin/kelbridge-trace" "$@"; }
  sink() { echo "$1"; }
fi
