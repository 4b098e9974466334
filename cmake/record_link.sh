#!/bin/sh
# The launcher of the shipped files' links: runs the link and keeps what
# the linker read in RECORD, for the release's bill of materials
# (release_sbom.py): GNU ld's link map (RECORD.map), or lld's list of the
# files and archive members it read (RECORD.read).  Any other command of
# the link rule runs as it is.
# Usage: record_link.sh RECORD COMMAND...
record=$1
shift
case " $* " in
  *" -o "*) ;;
  *) exec "$@" ;;
esac
mkdir -p "$(dirname "$record")"
echo "$PWD" >"$record.cwd"
printf '%s\n' "$@" >"$record.command"
case " $* " in
  *"--ld-path="*lld*)
    # lld's verbose words go to standard error: the files it read are kept,
    # the rest passed on.
    "$@" -Wl,-Xlink=-verbose 2>"$record.log"
    status=$?
    sed -n 's/^[^ ]*: Reading //p' "$record.log" >"$record.read"
    grep -E ': (error|warning): ' "$record.log" >&2
    rm -f "$record.log"
    exit $status ;;
  *)
    exec "$@" -Wl,-Map="$record.map" ;;
esac
