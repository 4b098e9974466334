# Sourced: prints the export names in ascending byte order, from the
# golden table (the forwarding rows and the breakpoint hook).
golden_names() {
  sed -n 's/^GOLDEN\(_HOOK\)\{0,1\}(\([A-Z0-9_]*\)[,)].*/\2/p' "$1" | LC_ALL=C sort
}
