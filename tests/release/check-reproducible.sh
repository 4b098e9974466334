#!/bin/bash
# Two builds of the shipped files from copies of this tree at two
# different paths, one after the other, with the preset's own toolchain:
# every installed file and the release archive are the same byte for
# byte, and no file names the directory it was built in.  The release's
# time is the last commit's (SOURCE_DATE_EPOCH), as for any release.
# Usage: check-reproducible.sh SOURCE_DIR PRESET
set -euo pipefail
source=$1 preset=$2
work=$(mktemp -d /tmp/kelbridge-repro-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH

# copy DIR: the tree's files as they stand (the tracked ones of a
# checkout, else everything but the build trees).
copy() {
  mkdir -p "$1"
  if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source" && git ls-files -z | xargs -0 tar cf - --) | tar xf - -C "$1"
  else
    (cd "$source" && tar cf - --exclude=./build .) | tar xf - -C "$1"
  fi
}

# build DIR: the shipped files of the preset, installed into DIR/prefix,
# and the release archive.
build() {
  local dir=$1
  {
    cmake --preset "$preset" -S "$dir" -DBUILD_TESTING=OFF &&
      cmake --build "$dir/build/$preset" -j"$(nproc)" &&
      cmake --install "$dir/build/$preset" --prefix "$dir/prefix" &&
      (cd "$dir" && cpack --config "build/$preset/CPackConfig.cmake")
  } >"$dir.log" 2>&1 || { tail -30 "$dir.log"; echo "FAIL: the build in $dir failed"; exit 1; }
}

first=$work/first/kelbridge
second=$work/second/at/another/place/tree
copy "$first"
copy "$second"
build "$first"
sleep 1
build "$second"

files=$(cd "$first/prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$files" = "$(cd "$second/prefix" && find . -type f | sed 's|^\./||' | sort)" ] ||
  fail "the two builds install different files"
for file in $files; do
  if ! cmp -s "$first/prefix/$file" "$second/prefix/$file"; then
    fail "$file differs: $(sha256sum <"$first/prefix/$file" | cut -c1-16) and $(sha256sum <"$second/prefix/$file" | cut -c1-16)"
  fi
  for dir in "$first" "$second" "$work"; do
    grep -aq "$dir" "$first/prefix/$file" "$second/prefix/$file" && fail "$file names the build directory $dir"
  done
done
archive=$(cd "$first/build/$preset/release" && ls ./*.zip)
cmp -s "$first/build/$preset/release/$archive" "$second/build/$preset/release/$archive" ||
  fail "the release archive $archive differs"

# What was built, for the record: each file's size and SHA-256.
(cd "$first/prefix" && for file in $files; do
  printf '%10d  %s  %s\n' "$(stat -c %s "$file")" "$(sha256sum <"$file" | cut -c1-64)" "$file"
done)
printf '%10d  %s  %s\n' "$(stat -c %s "$first/build/$preset/release/$archive")" \
  "$(sha256sum <"$first/build/$preset/release/$archive" | cut -c1-64)" "$archive"

[ "$failures" = 0 ] && echo "two builds of the $preset preset at two paths are the same, byte for byte"
exit $((failures > 0))
