# Sourced: prints the export names in ascending byte order, from the
# golden table (the forwarding rows and the breakpoint hook).
golden_names() {
  sed -n 's/^GOLDEN\(_HOOK\)\{0,1\}(\([A-Z0-9_]*\)[,)].*/\2/p' "$1" | LC_ALL=C sort
}

# toggle_neighbours NM_OUTPUT: the symbols other than its own padding that
# start on the 64-byte line of traceEnterNext, which every trace line of
# every thread writes.
toggle_neighbours() {
  local toggle line address type name
  toggle=$(awk '$3 == "traceEnterNext" { print $1; exit }' <<<"$1")
  [ -n "$toggle" ] || { echo "(no traceEnterNext)"; return; }
  line=$((16#$toggle / 64))
  while read -r address type name; do
    [[ $name == traceEnterNext* || $name == .* ]] && continue
    [ $((16#$address / 64)) = "$line" ] && echo "$name"
  done < <(awk 'NF == 3' <<<"$1")
  return 0
}
