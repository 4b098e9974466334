#!/bin/bash
# Two builds of the shipped files from copies of this tree at two
# different paths, one after the other, with the preset's own toolchain,
# with SOURCE_DATE_EPOCH unset and the time zone, the umask and the
# locale each different: every installed file, the release archive and
# its checksum are the same byte for byte, no file names the directory it
# was built in, and every entry of the archive carries the last commit's
# time.
# Usage: check-reproducible.sh SOURCE_DIR PRESET
set -euo pipefail
source=$1 preset=$2
work=$(mktemp -d /tmp/kelbridge-repro-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

unset SOURCE_DATE_EPOCH
commit_time=$(git -C "$source" log -1 --format=%ct 2>/dev/null || echo 0)

# copy DIR: a clone of the checkout at its last commit, with the tree's
# files as they stand on top (the tracked ones; outside a checkout,
# everything but the build trees).
copy() {
  mkdir -p "$1"
  if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git clone -q --no-local "$source" "$1"
    (cd "$source" && git ls-files -z | xargs -0 tar cf - --) | tar xf - -C "$1"
  else
    (cd "$source" && tar cf - --exclude=./build .) | tar xf - -C "$1"
  fi
}

# build DIR TZ UMASK LOCALE: the shipped files of the preset, installed
# into DIR/prefix, and the release archive.
build() {
  local dir=$1
  (
    umask "$3"
    export TZ=$2 LC_ALL=$4
    cmake --preset "$preset" -S "$dir" -DBUILD_TESTING=OFF &&
      cmake --build "$dir/build/$preset" -j"$(nproc)" &&
      cmake --install "$dir/build/$preset" --prefix "$dir/prefix" &&
      cd "$dir" && cpack --config "build/$preset/CPackConfig.cmake"
  ) >"$dir.log" 2>&1 || { tail -30 "$dir.log"; echo "FAIL: the build in $dir failed"; exit 1; }
}

first=$work/first/kelbridge
second=$work/second/at/another/place/tree
copy "$first"
copy "$second"
build "$first" UTC 022 C.UTF-8
sleep 1
build "$second" Pacific/Kiritimati 077 POSIX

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
archive=${archive#./}
for file in "$archive" "$archive.sha256"; do
  cmp -s "$first/build/$preset/release/$file" "$second/build/$preset/release/$file" || fail "$file differs"
done
(cd "$first/build/$preset/release" && sha256sum --quiet -c "$archive.sha256") || fail "$archive.sha256 does not check"
# Every time of every entry is the last commit's, in UTC; every mode is
# the release's own.
said=$(python3 - "$first/build/$preset/release/$archive" "$commit_time" <<'CHECK'
import stat, struct, sys, time, zipfile
archive, want = zipfile.ZipFile(sys.argv[1]), int(sys.argv[2])
for entry in archive.infolist():
    if entry.date_time != time.gmtime(want - want % 2)[:6]:  # DOS times count in steps of two seconds
        print(f"{entry.filename}: DOS time {entry.date_time}")
    mode = entry.external_attr >> 16
    if mode & 0o7777 not in ((0o777,) if stat.S_ISLNK(mode) else (0o644, 0o755)):
        print(f"{entry.filename}: mode {mode:o}")
    extra = entry.extra
    while len(extra) >= 4:
        tag, size = struct.unpack("<HH", extra[:4])
        if tag == 0x5455:
            times = [t for t in struct.unpack(f"<{(size - 1) // 4}I", extra[5:4 + size])]
            if any(t != want for t in times):
                print(f"{entry.filename}: extended times {times}")
        extra = extra[4 + size:]
CHECK
)
[ -z "$said" ] || fail "the archive's entries are not the release's own: $said"

# What was built, for the record: each file's size and SHA-256.
(cd "$first/prefix" && for file in $files; do
  printf '%10d  %s  %s\n' "$(stat -c %s "$file")" "$(sha256sum <"$file" | cut -c1-64)" "$file"
done)
printf '%10d  %s  %s\n' "$(stat -c %s "$first/build/$preset/release/$archive")" \
  "$(sha256sum <"$first/build/$preset/release/$archive" | cut -c1-64)" "$archive"

[ "$failures" = 0 ] && echo "two builds of the $preset preset at two paths are the same, byte for byte"
exit $((failures > 0))
