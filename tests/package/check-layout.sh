#!/bin/bash
# The installed package's files: its layout, the soname, the header (in
# C99 and C++17 hosts that check every prototype against the golden
# table), uninstalling, and the release archive.
. "$(dirname "$0")/package-common.sh"

for file in $layout; do [ -e "$prefix/$file" ] || fail "the package lacks $file"; done
[ -e "$prefix/include/kelbridge" ] && fail "the package installs the export tables"
if [ "$kind" = linux ]; then
  # Every shipped ELF file ships stripped; gdb finds its debug information
  # and symbols by its build ID under lib/debug.
  library=$prefix/lib/$soname
  for shipped in "$library" "$prefix/lib/kelbridge/libkelbridge-trace-audit.so" \
                 "$prefix/bin/kelbridge-trace" "$prefix/bin/kelbridge-probe"; do
    sections=$(readelf -S -W "$shipped")
    grep -qE ' \.symtab | \.debug_' <<<"$sections" && fail "the installed $(basename "$shipped") is not stripped"
    id=$(readelf -n "$shipped" | sed -n 's/^ *Build ID: //p')
    [ -f "$prefix/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "no debug file for $(basename "$shipped"), build ID $id"
  done
  said=$(gdb -batch -nx -ex "set debug-file-directory $prefix/lib/debug" -ex "file $library" \
    -ex "info address traceVekCalls" 2>&1)
  grep -q 'Symbol "traceVekCalls" is static storage at address' <<<"$said" ||
    fail "gdb does not find traceVekCalls through the build ID: $said"
  said=$(gdb -batch -nx -ex "set debug-file-directory $prefix/lib/debug" -ex "file $prefix/bin/kelbridge-probe" \
    -ex "info line main" 2>&1)
  grep -q 'probe.cpp' <<<"$said" || fail "gdb does not find the probe's lines through the build ID: $said"
  got=$(readelf -d "$library" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [ "$got" = "$soname" ] || fail "the soname is '$got'"
  # What -lkelbridge finds: a linker script for the library and, as
  # needed only, the link stub of dornquil.
  grep -qx "INPUT($soname AS_NEEDED(kelbridge/link-stub/dornquil.dll))" "$prefix/lib/libkelbridge.so" ||
    fail "libkelbridge.so is not the linker script of the soname and the link stub"
fi

# The header: no macro of ours but its guard and the import attribute, and
# hosts in C99 and C++17 that compile without a warning, check every
# prototype against the golden table and link every routine.
macros=$($cc -dM -E -x c "$prefix/include/kelbridge.h" | awk '$2 ~ /^KELBRIDGE/ {print $2}' | sort | tr '\n' ' ')
[ "$macros" = "KELBRIDGE_API KELBRIDGE_H " ] || fail "the header defines macros: $macros"
strict=(-Wall -Wextra -Werror -pedantic -I"$prefix/include" -I"$source/tests/golden" -L"$prefix/lib")
# On Linux the plain -lkelbridge links: nothing names the link stub.
$cc -std=c99 "${strict[@]}" "$source/tests/package/header_host.c" -o "$work/header_host_c" -lkelbridge ||
  fail "the C99 host of the header does not build"
$cxx -std=c++17 "${strict[@]}" "$source/tests/package/header_host.cpp" -o "$work/header_host_cxx" -lkelbridge ||
  fail "the C++17 host of the header does not build"
if [ "$kind" = linux ]; then
  needed=$(readelf -d "$work/header_host_c" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [ "$needed" = "$soname libc.so.6 " ] || fail "the host linked with -lkelbridge needs: $needed"
fi

# The bill of materials: every installed file with the SHA-256 that
# sha256sum gives it, and each runtime the shipped images link statically
# (the C++ runtime of the Windows tools, found here through the compiler)
# named with a licence and with its notice in the package.
if [ "$kind" = windows ]; then
  sbom=$prefix/kelbridge.spdx.json notices=notices
  runtime=$(x86_64-w64-mingw32-g++ -print-file-name=libstdc++.a)
  static_images="bin/kelbridge-trace.exe bin/kelbridge-probe.exe"
else
  sbom=$prefix/share/doc/kelbridge/kelbridge.spdx.json notices=share/doc/kelbridge/notices
  runtime=$(gcc -print-file-name=crtbeginS.o)
  static_images="lib/$(readlink "$prefix/lib/$soname") bin/kelbridge-trace bin/kelbridge-probe"
fi
runtime_package=$(dpkg-query -S "$(realpath "$runtime")" | cut -d: -f1)
said=$(cd "$prefix" && python3 - "$sbom" "$runtime_package" "$notices" $static_images <<'SBOM'
import json, os, subprocess, sys
sbom, runtime, notices, images = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
document = json.load(open(sbom))
assert document["spdxVersion"] == "SPDX-2.3", "not an SPDX 2.3 document"
listed = {f["fileName"][2:]: c["checksumValue"] for f in document["files"] for c in f["checksums"] if c["algorithm"] == "SHA256"}
for directory, _, names in os.walk("."):
    for name in names:
        path = os.path.normpath(os.path.join(directory, name))
        if os.path.islink(path) or os.path.abspath(path) == os.path.abspath(sbom):
            continue
        summed = subprocess.run(["sha256sum", path], capture_output=True, text=True).stdout.split()[0]
        if listed.get(path) != summed:
            print(f"{path}: listed as {listed.get(path)}, sha256sum says {summed}")
packages = {p["SPDXID"]: p for p in document["packages"]}
files = {f["SPDXID"]: f["fileName"][2:] for f in document["files"]}
linked = {}
for relation in document["relationships"]:
    if relation["relationshipType"] == "STATIC_LINK":
        linked.setdefault(files[relation["spdxElementId"]], set()).add(relation["relatedSpdxElement"])
for image in images:
    names = {packages[p]["name"] for p in linked.get(image, ())}
    if runtime not in names:
        print(f"{image}: no static link to {runtime} (only {sorted(names)})")
for identifiers in linked.values():
    for identifier in identifiers:
        package = packages[identifier]
        if package["licenseDeclared"] in ("", "NOASSERTION"):
            print(f"{package['name']}: no licence")
        if not os.path.isfile(os.path.join(notices, package["name"] + ".copyright")):
            print(f"{package['name']}: no notice in {notices}")
SBOM
) || said="the bill of materials cannot be read: $said"
[ -z "$said" ] || fail "the bill of materials: $said"
# SPDX's own schema where it is at hand (KELBRIDGE_SPDX_SCHEMA, or beside
# the checkout), and the rules the schema cannot tell, with SPDX's lists
# of licences and exceptions as Debian packages them.
spdx_schema=${KELBRIDGE_SPDX_SCHEMA:-$source/../shared/data/spdx-2.3-schema.json}
if [ -f "$spdx_schema" ]; then
  said=$(python3 "$source/tests/package/validate-json.py" "$spdx_schema" <"$sbom") ||
    fail "the bill of materials is not valid SPDX 2.3: $said"
else
  echo "no SPDX 2.3 schema at $spdx_schema: the bill of materials is checked by its rules alone"
fi
commit=$(git -c safe.directory="$source" -C "$source" rev-parse HEAD 2>/dev/null || true)
said=$(python3 "$source/tests/package/check-spdx.py" "$sbom" "$prefix" "$notices" \
  /usr/share/nodejs/spdx-license-ids/index.json /usr/share/nodejs/spdx-exceptions/index.json $commit) ||
  fail "the bill of materials breaks SPDX's rules: $said"
# The kernel's headers declare their own licence, with the system-call
# note, and that is the one concluded for them.
if [ "$kind" = linux ]; then
  concluded=$(python3 -c 'import json, sys
print(next(p["licenseConcluded"] for p in json.load(open(sys.argv[1]))["packages"] if p["name"] == "linux-libc-dev"))' "$sbom")
  grep -q "GPL-2.0-only WITH Linux-syscall-note" <<<"$concluded" ||
    fail "the kernel's headers are concluded $concluded, not as they declare themselves"
fi

# Uninstalling as the README says leaves no file of the package.
xargs rm -f <"$build/install_manifest.txt"
left=$(cd "$prefix" && find . -type f -o -type l | grep -v -e '^\./bin/dornquil.dll$' -e '^\./lib/dornquil.dll$' || true)
[ -z "$left" ] || fail "uninstalling left: $left"

# The release archive holds what a host needs, and cpack, run from the
# source tree as the README says, writes only into the build tree.
before=$(cd "$source" && git status --porcelain --ignored=no 2>/dev/null || true)
(cd "$source" && cpack --config "$build/CPackConfig.cmake" >/dev/null)
after=$(cd "$source" && git status --porcelain --ignored=no 2>/dev/null || true)
[ "$before" = "$after" ] || fail "cpack wrote into the source tree"
[ -e "$source/_CPack_Packages" ] && fail "cpack left _CPack_Packages in the source tree"
# The archive of this build by its own name, whatever else lies beside it.
# (A tree with changes not committed releases it as NAME-dirty-....)
name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
archive=$build/release/$name.zip
[ -n "$(cd "$source" && git status --porcelain --untracked-files=no 2>/dev/null || true)" ] &&
  archive=$build/release/$(sed 's/^\(kelbridge-[0-9.]*\)-/\1-dirty-/' <<<"$name").zip
# Only the shipped build's archive has the release's name.
case $kind-${pdb:+pdb}-$(basename "$archive") in
  windows-pdb-kelbridge-*-windows-x64.zip | windows--kelbridge-*-windows-x64-gcc.zip | linux--kelbridge-*-linux-x86_64.zip) ;;
  *) fail "the $kind build (PDBs: ${pdb:-none}) writes its archive as $(basename "$archive")" ;;
esac
listing=$(cmake -E tar tf "$archive" | grep -v "/$" | sort)
[ "$listing" = "$(printf '%s\n' $installed SHA256SUMS | sort)" ] ||
  fail "the release archive is not the installed package and SHA256SUMS: $listing"
# SHA256SUMS names every other file of the archive, and each sum holds.
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$archive")
# Every file of the archive (not its links) is in the bill of materials,
# or left out of its verification code by name.
echo "$listing" >"$work/archive-files.txt"
said=$(python3 - "$work/unpacked/${sbom#"$prefix"/}" "$work/archive-files.txt" "$work/unpacked" <<'CHECK'
import json, os, sys
document = json.load(open(sys.argv[1]))
known = {os.path.normpath(f["fileName"]) for f in document["files"]}
code = document["packages"][0]["packageVerificationCode"]
known |= {os.path.normpath(p) for p in code["packageVerificationCodeExcludedFiles"]}
for name in open(sys.argv[2]).read().split():
    if os.path.normpath(name) not in known and not os.path.islink(os.path.join(sys.argv[3], name)):
        print(name)
CHECK
)
[ -z "$said" ] || fail "files of the archive the bill of materials neither lists nor leaves out: $said"
[ "$(cut -c67- "$work/unpacked/SHA256SUMS")" = "$(grep -vx SHA256SUMS <<<"$listing")" ] ||
  fail "SHA256SUMS does not list every file of the archive: $(cut -c67- "$work/unpacked/SHA256SUMS")"
(cd "$work/unpacked" && sha256sum --quiet -c SHA256SUMS) || fail "a file of the archive does not match SHA256SUMS"
for file in $layout; do
  grep -qx "$file" <<<"$listing" || fail "the release archive lacks $file"
done
# The archive's pkg-config file finds the package where it is unpacked.
if [ "$kind" = linux ]; then
  libdir=$(PKG_CONFIG_PATH="$work/unpacked/lib/pkgconfig" pkg-config --variable=libdir kelbridge)
  [ "$(realpath "$libdir")" = "$work/unpacked/lib" ] || fail "the archive's kelbridge.pc names the library directory $libdir"
fi
# cpack's tar generator makes the same package as the zip.
(cd "$source" && cpack -G TGZ --config "$build/CPackConfig.cmake" >"$work/tgz.log" 2>&1) ||
  fail "cpack -G TGZ failed: $(tail -5 "$work/tgz.log")"
tgz=${archive%.zip}.tar.gz
[ "$(tar tzf "$tgz" 2>/dev/null | sed 's|^\./||' | grep -v "/$" | grep . | sort)" = "$listing" ] ||
  fail "cpack -G TGZ gives another package than the zip: $(tar tzf "$tgz" 2>&1 | head -5)"

finish "the package has its layout and header, uninstalls cleanly and is the release archive"
