#!/bin/bash
# Hosts of every runtime, built against the installed package, under the
# installed trace tool: each writes a line, calls a traced routine, writes
# a line and flushes it, then exits or crashes, with its standard output a
# file or a pipe.  The tool's flush switch puts the Enter and Exit lines
# between the host's two lines in every case.  With --buffered (the
# switch off, as at load) the lines leave the bridge's stream as its
# buffering allows: in step for a host that writes through the bridge's
# own C runtime or flushes it (glibc or msvcrt stdio, gfortran's runtime,
# which flushes the C stream with its own), after the host's lines at exit
# and lost at a crash for one that does not (raw writes, the ucrt).
. "$(dirname "$0")/package-common.sh"

hosts=$work/hosts
mkdir -p "$hosts"
src=$source/tests/runtimes
strict=(-Wall -Wextra -Werror -I"$prefix/include")
if [ "$kind" = windows ]; then
  fc=x86_64-w64-mingw32-gfortran
  link=("$prefix/lib/libkelbridge.dll.a")
  exe=.exe
  # The ucrt host: MinGW GCC's own specs with the ucrt in place of msvcrt.
  $cc -dumpspecs | sed 's/-lmsvcrt\b/-lucrt/g' >"$work/ucrt.specs"
  $cc "${strict[@]}" "$src/runtime_host.c" "${link[@]}" -o "$hosts/msvcrt_host.exe" || fail "the msvcrt host does not build"
  $cc -specs="$work/ucrt.specs" -D__MSVCRT_VERSION__=0xE00 "${strict[@]}" "$src/runtime_host.c" "${link[@]}" \
    -o "$hosts/ucrt_host.exe" || fail "the ucrt host does not build"
  imports=$(x86_64-w64-mingw32-objdump -p "$hosts/ucrt_host.exe" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')
  [[ $imports == *api-ms-win-crt-stdio* && $imports != *msvcrt* ]] || fail "the ucrt host imports $imports"
  $cc -DRAW_WRITES "${strict[@]}" "$src/runtime_host.c" "${link[@]}" -o "$hosts/raw_host.exe" ||
    fail "the WriteFile host does not build"
  # gfortran's runtime linked in, so that the host needs no DLL of MinGW's.
  link+=(-static)
  cp "$prefix/bin/kelbridge.dll" "$build/bin/dornquil.dll" "$hosts/"
  tool() { wine_run "$prefix/bin/kelbridge-trace.exe" "$@"; }
  # Host, and whether its runtime writes through or flushes the bridge's C
  # stream.
  kinds="msvcrt:shared ucrt:own raw:own fortran:shared"
else
  fc=gfortran
  link=(-L"$prefix/lib" -lkelbridge -Wl,-rpath,"$prefix/lib" -Wl,-rpath-link,"$prefix/lib/kelbridge/link-stub")
  exe=
  $cc "${strict[@]}" "$src/runtime_host.c" "${link[@]}" -o "$hosts/stdio_host" || fail "the stdio host does not build"
  $cc -DRAW_WRITES "${strict[@]}" "$src/runtime_host.c" "${link[@]}" -o "$hosts/raw_host" ||
    fail "the write(2) host does not build"
  cp "$build/bin/dornquil.dll" "$prefix/lib/"
  tool() { run "$prefix/bin/kelbridge-trace" "$@"; }
  kinds="stdio:shared raw:own fortran:shared"
fi
# The Fortran host, from the installed module.
$fc -Wall -Wextra -Werror -J"$work" "$prefix/include/kelbridge.f90" "$src/runtime_host.f90" "${link[@]}" \
  -o "$hosts/fortran_host$exe" || fail "the Fortran host does not build against the installed module"

before='host: before' after='host: after, VEK_STRLEN = 3' enter='Enter _VEK_STRLEN@8' exit_line='Exit _VEK_STRLEN@8'
in_step=$(printf '%s\n' "$before" "$enter" "$exit_line" "$after")
late=$(printf '%s\n' "$before" "$after" "$enter" "$exit_line")
lost=$(printf '%s\n' "$before" "$after")

# trace HOST ENDING SINK [--buffered]: `got` is the host's standard
# output, through a file or a pipe, and `status` the tool's exit status.
trace() {
  local host=$hosts/$1_host$exe ending=$2 sink=$3
  shift 3
  status=0
  if [ "$sink" = file ]; then
    (cd "$hosts" && tool --vek "$@" -- "$host" "$ending") >"$work/out" 2>"$work/err" || status=$?
  else
    # (set -e is off inside a list that ends in || true.)
    { (cd "$hosts" && tool --vek "$@" -- "$host" "$ending") 2>"$work/err" | cat >"$work/out"; status=${PIPESTATUS[0]}; } || true
  fi
  got=$(tr -d '\r' <"$work/out")
}

for entry in $kinds; do
  host=${entry%:*} runtime=${entry#*:}
  [ -e "$hosts/${host}_host$exe" ] || continue
  for ending in exit crash; do
    buffered=$in_step
    [ "$runtime" = own ] && { [ "$ending" = exit ] && buffered=$late || buffered=$lost; }
    for sink in file pipe; do
      case_name="$host host, $ending, standard output to a $sink"
      trace "$host" "$ending" "$sink"
      [ "$got" = "$in_step" ] ||
        fail "$case_name, traced: $(tr '\n' '|' <<<"$got") (status $status; stderr: $(head -c 300 "$work/err" | tr '\n' '|'))"
      if [ "$ending" = exit ]; then
        [ "$status" = 0 ] || fail "$case_name: the tool exits $status"
      else
        [ "$status" != 0 ] || fail "$case_name: the crash ends with status 0"
      fi
      grep -q '^kelbridge-trace: ' "$work/err" && fail "$case_name: the tool said $(cat "$work/err")"
      trace "$host" "$ending" "$sink" --buffered
      [ "$got" = "$buffered" ] ||
        fail "$case_name, --buffered: $(tr '\n' '|' <<<"$got") (status $status; stderr: $(head -c 300 "$work/err" | tr '\n' '|'))"
    done
  done
done

# A host whose standard output is its data: with -o FILE the stream is the
# untraced one byte for byte, and FILE holds the lines; without it the
# trace lines would be in the data.  A tool whose own standard output is
# closed refuses to start a host without -o, whose first file would take
# the lines.
if [ "$kind" = windows ]; then
  data_host=$hosts/msvcrt_host.exe
  plain() { wine_run "$@"; }
  # A path the Windows tool and the host read as this file.
  sink_path() { echo "Z:$1" | tr '/' '\\'; }
else
  data_host=$hosts/stdio_host
  plain() { run "$@"; }
  sink_path() { echo "$1"; }
fi
sink=$work/trace.txt
untraced=$(cd "$hosts" && plain "$data_host" data | sha256sum)
traced=$(cd "$hosts" && tool --vek -o "$(sink_path "$sink")" -- "$data_host" data | sha256sum)
[ "$traced" = "$untraced" ] || fail "the data host's stream changed under -o"
expected_lines=$(for _ in $(seq 16); do printf '%s\n' "$enter" "$exit_line"; done)
[ "$(tr -d '\r' <"$sink")" = "$expected_lines" ] || fail "-o FILE holds: $(head -c 300 "$sink" | tr '\n' '|')"
# (Under Wine a program whose descriptor 1 is closed is given a console
# of its own as standard output, so that case is Linux's.)
if [ "$kind" != windows ]; then
  status=0
  said=$( (cd "$hosts" && tool --vek -- "$data_host" data) 2>&1 >&-) || status=$?
  [ "$status" = 2 ] && [[ $said == "kelbridge-trace: standard output is closed: "*"; give -o FILE"* ]] ||
    fail "the tool with standard output closed said ($status): $said"
fi

finish "hosts of every runtime keep the trace lines in step with their own under the trace tool"
