# Sourced: prints the 92 export names in ascending byte order, from the
# golden table (the 91 forwarding rows) and the breakpoint hook.
golden_names() {
  { sed -n 's/^GOLDEN(\([A-Z0-9_]*\),.*/\1/p' "$1"; echo VEK_EXITCOCKUP; } | LC_ALL=C sort
}
