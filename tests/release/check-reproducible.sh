#!/bin/bash
# Two builds of the shipped files, one after the other, with the preset's
# own toolchain, with SOURCE_DATE_EPOCH unset and the time zone, the umask
# and the locale each different: the first from a clone of this tree
# owned by another user (one that git will not read as it stands), the
# second at another path from the source archive that the first build
# makes (a tree with no git repository).  Every installed file, the
# release archive and its checksum are the same byte for byte, no file
# names the directory it was built in, every entry of the archive carries
# the commit's time, and the source archive is the commit's tracked files
# alone, the same when made twice.  Without SOURCE_DATE_EPOCH a tree that
# is neither refuses to make the release, in one line.
# Usage: check-reproducible.sh SOURCE_DIR PRESET
set -euo pipefail
source=$1 preset=$2
work=$(mktemp -d /tmp/kelbridge-repro-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

unset SOURCE_DATE_EPOCH
# The user that owns the first tree, when this runs as root.
owner=nobody
[ "$(id -u)" = 0 ] || owner=""

# clone DIR: a clone of the checkout, with the tree's tracked files as
# they stand committed on top, so that the commit holds what is tested.
# (Outside a checkout: everything but the build trees, committed anew.)
clone() {
  if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git clone -q --no-local "$source" "$1"
    (cd "$source" && git ls-files -z | xargs -0 tar cf - --) | tar xf - -C "$1"
  else
    mkdir -p "$1" && (cd "$source" && tar cf - --exclude=./build .) | tar xf - -C "$1"
    git -C "$1" init -q
    # An unpacked source archive names the commit it was made from; as a
    # checkout of its own the tree names its commit as every checkout
    # does, through the placeholder git archive fills in.
    printf '%s\n' '$Format:%H %ct$' >"$1/cmake/release_commit.txt"
  fi
  if [ -n "$(git -C "$1" status --porcelain)" ]; then
    git -C "$1" add -A
    git -C "$1" -c user.name=kelbridge -c user.email=test@kelbridge.invalid commit -q -m "the tree as tested"
  fi
}

# build DIR TZ UMASK LOCALE: the shipped files of the preset, installed
# and moved to DIR/prefix, and the release archive.  Both builds install
# to one prefix outside either tree, since an installed package names its
# prefix (its pkg-config file does); the release archive names none.
installed_at=$(mktemp -u /tmp/kelbridge-installed-XXXXXX)
trap 'rm -rf "$work" "$installed_at"' EXIT
build() {
  local dir=$1
  (
    umask "$3"
    export TZ=$2 LC_ALL=$4
    cmake --preset "$preset" -S "$dir" -DBUILD_TESTING=OFF &&
      cmake --build "$dir/build/$preset" -j"$(nproc)" &&
      rm -rf "$installed_at" && cmake --install "$dir/build/$preset" --prefix "$installed_at" &&
      mv "$installed_at" "$dir/prefix" &&
      cd "$dir" && cpack --config "build/$preset/CPackConfig.cmake"
  ) >"$dir.log" 2>&1 || { tail -30 "$dir.log"; echo "FAIL: the build in $dir failed"; exit 1; }
}

first=$work/first/kelbridge
second=$work/second/at/another/place
mkdir -p "$work/first" "$second"
clone "$first"
commit=$(git -C "$first" rev-parse HEAD)
commit_time=$(git -C "$first" log -1 --format=%ct)
tracked=$(git -C "$first" ls-tree -r --name-only HEAD | sort)
[ -n "$owner" ] && chown -R "$owner" "$first"
build "$first" UTC 022 C.UTF-8
# The source archive, made twice, is the commit's tracked files alone.
source_archive() {
  (cd "$first" && TZ=$1 cmake --build "build/$preset" --target source-archive) >"$work/source-archive.log" 2>&1 ||
    { tail -5 "$work/source-archive.log"; echo "FAIL: the source archive cannot be made"; exit 1; }
}
source_archive UTC
name=$(cd "$first/build/$preset/release" && ls kelbridge-*-source.tar.gz)
mv "$first/build/$preset/release/$name" "$work/$name"
sleep 1
source_archive Pacific/Kiritimati
cmp -s "$work/$name" "$first/build/$preset/release/$name" || fail "two source archives of one commit differ"
top=${name%-source.tar.gz}
listed=$(tar tzf "$work/$name" | grep -v '/$' | sed "s|^$top/||" | sort)
[ "$listed" = "$tracked" ] ||
  fail "the source archive is not the commit's files: $(diff <(echo "$listed") <(echo "$tracked") | head -5)"
tar xzf "$work/$name" -O "$top/cmake/release_commit.txt" | grep -qx "$commit $commit_time" ||
  fail "the source archive does not name its commit and time"
tar xzf "$work/$name" -C "$work"
mv "$work/$top" "$second/tree"
second=$second/tree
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
version_name=$(sed -n 's/^kelbridge-\([0-9.]*\)-.*/\1/p' <<<"$archive")
for file in "$archive" "$archive.sha256"; do
  cmp -s "$first/build/$preset/release/$file" "$second/build/$preset/release/$file" || fail "$file differs"
done
(cd "$first/build/$preset/release" && sha256sum --quiet -c "$archive.sha256") || fail "$archive.sha256 does not check"
# The release made again in other languages is the same byte for byte
# (the tools it reads say their words in the builder's language).
cp "$first/build/$preset/release/$archive" "$work/c-locale.zip"
for language in fr_FR.UTF-8 tr_TR.UTF-8 ja_JP.UTF-8; do
  if ! locale -a 2>/dev/null | grep -qix "$(sed 's/UTF-8/utf8/' <<<"$language")"; then
    echo "(the release in $language not tried: that locale is not installed; tools/install-deps makes it)"
    continue
  fi
  (cd "$first" && LC_ALL=$language cpack --config "build/$preset/CPackConfig.cmake") >"$work/$language.log" 2>&1 ||
    { fail "cpack in $language failed: $(tail -3 "$work/$language.log")"; continue; }
  cmp -s "$work/c-locale.zip" "$first/build/$preset/release/$archive" || fail "the release made in $language differs"
done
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

# A tree that is neither a checkout nor a tree of git archive's gives the
# release no time: cpack refuses, in a line that says how to set it, and
# takes SOURCE_DATE_EPOCH.
printf '%s\n' '$Format:%H %ct$' >"$second/cmake/release_commit.txt"
said=$(cd "$second" && cpack --config "build/$preset/CPackConfig.cmake" 2>&1) &&
  fail "cpack made a release with no time to give it"
grep -q "the release's time cannot be told: .* set SOURCE_DATE_EPOCH" <<<"$said" ||
  fail "cpack in a tree with no time says: $(tail -5 <<<"$said")"
(cd "$second" && SOURCE_DATE_EPOCH=$commit_time cpack --config "build/$preset/CPackConfig.cmake" >/dev/null 2>&1) ||
  fail "cpack refuses SOURCE_DATE_EPOCH in a tree with no time of its own"
# A time before the project's first commit is no release's: refused, in
# one line that says so, and no archive of it is left.
rm -f "$second/build/$preset/release/"*.zip
said=$(cd "$second" && SOURCE_DATE_EPOCH=100 cpack --config "build/$preset/CPackConfig.cmake" 2>&1) &&
  fail "cpack made a release dated SOURCE_DATE_EPOCH=100"
grep -q "SOURCE_DATE_EPOCH is 100, before kelbridge's first commit" <<<"$said" ||
  fail "cpack with SOURCE_DATE_EPOCH=100 says: $(tail -5 <<<"$said")"
! ls "$second/build/$preset/release/"*.zip >/dev/null 2>&1 || fail "cpack with SOURCE_DATE_EPOCH=100 left an archive"
# A signature of an earlier, signed release is not left beside a new,
# unsigned archive of the same name.
touch "$first/build/$preset/release/$archive.asc"
(cd "$first" && cpack --config "build/$preset/CPackConfig.cmake") >"$work/unsigned.log" 2>&1 ||
  fail "cpack failed: $(tail -3 "$work/unsigned.log")"
[ ! -e "$first/build/$preset/release/$archive.asc" ] || fail "an earlier signature stays beside the unsigned $archive"
# A checkout with changes not committed is released under a name that
# says so, never under the clean commit's.
echo "a change" >>"$first/README.md"
dirty=${archive/kelbridge-$version_name-/kelbridge-$version_name-dirty-}
cp "$first/build/$preset/release/$archive" "$work/clean.zip"
(cd "$first" && cpack --config "build/$preset/CPackConfig.cmake") >"$work/dirty.log" 2>&1 ||
  fail "cpack of a changed tree failed: $(tail -3 "$work/dirty.log")"
[ -e "$first/build/$preset/release/$dirty" ] && cmp -s "$work/clean.zip" "$first/build/$preset/release/$archive" ||
  fail "a changed tree's release is not $dirty: $(cd "$first/build/$preset/release" && ls)"
grep -q "has changes not committed" "$work/dirty.log" || fail "cpack of a changed tree says nothing of it"
rm -f "$first/build/$preset/release/$dirty"*
git -c safe.directory="$first" -C "$first" checkout -q README.md

# What was built, for the record: each file's size and SHA-256.
(cd "$first/prefix" && for file in $files; do
  printf '%10d  %s  %s\n' "$(stat -c %s "$file")" "$(sha256sum <"$file" | cut -c1-64)" "$file"
done)
printf '%10d  %s  %s\n' "$(stat -c %s "$first/build/$preset/release/$archive")" \
  "$(sha256sum <"$first/build/$preset/release/$archive" | cut -c1-64)" "$archive"

[ "$failures" = 0 ] && echo "two builds of the $preset preset, from a clone of another user's and from the source archive, are the same, byte for byte"
exit $((failures > 0))
