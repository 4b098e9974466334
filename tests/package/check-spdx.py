#!/usr/bin/python3
"""Checks the rules of SPDX 2.3 that its JSON schema cannot, on an installed
package's bill of materials, against the files as they lie:

- a package with filesAnalyzed true has a verification code, and it is
  the one its files on disk give (the SHA-1 of their SHA-1s, sorted and
  joined, the excluded files left out), each with its SHA-1 listed; a
  package with filesAnalyzed false contains no file;
- every licence identifier is in SPDX's licence list, every exception in
  its exception list, every LicenseRef- has its extracted text, and that
  text is a licence text: it stands in one of the shipped notices;
- every licence text a notice refers to under /usr/share/common-licenses/
  is shipped beside the notices;
- a run-time dependency is the Debian package that holds a library the
  image needs, not a -dev package, or a library of its name that the
  image needs and no package here holds (the installation's, the
  operating system's); every library an image needs is recorded;
- the package names the commit it was built from.

Usage: check-spdx.py SBOM PREFIX NOTICES LICENCE_IDS EXCEPTION_IDS [COMMIT]
  (NOTICES under PREFIX; the two lists as JSON arrays of identifiers)
Prints each fault on a line of its own; exit status 1 when there is one."""
import hashlib
import json
import os
import re
import subprocess
import sys

sbom, prefix, notices, licence_list, exception_list = sys.argv[1:6]
commit = sys.argv[6] if len(sys.argv) > 6 else ""
document = json.load(open(sbom))
licences, exceptions = set(json.load(open(licence_list))), set(json.load(open(exception_list)))
faults = []

files = {f["SPDXID"]: f for f in document["files"]}
contains = {}
for relation in document["relationships"]:
    if relation["relationshipType"] == "CONTAINS":
        contains.setdefault(relation["spdxElementId"], []).append(relation["relatedSpdxElement"])

for package in document["packages"]:
    name, its_files = package["name"], contains.get(package["SPDXID"], [])
    if not package.get("filesAnalyzed", True):
        if its_files or package.get("hasFiles"):
            faults.append(f"{name}: filesAnalyzed is false, yet it contains {len(its_files)} files")
        continue
    code = package.get("packageVerificationCode")
    if not code:
        faults.append(f"{name}: filesAnalyzed without a packageVerificationCode")
        continue
    excluded = {os.path.normpath(p) for p in code.get("packageVerificationCodeExcludedFiles", [])}
    on_disk = []
    for directory, _, names in os.walk(prefix):
        for leaf in names:
            path = os.path.join(directory, leaf)
            relative = "./" + os.path.relpath(path, prefix)
            if not os.path.islink(path) and os.path.normpath(relative) not in excluded:
                on_disk.append((relative, hashlib.sha1(open(path, "rb").read()).hexdigest()))
    listed = {}
    for element in its_files:
        sums = {c["algorithm"]: c["checksumValue"] for c in files[element]["checksums"]}
        if "SHA1" not in sums:
            faults.append(f"{files[element]['fileName']}: no SHA1 checksum")
        listed[files[element]["fileName"]] = sums.get("SHA1")
    for relative, sha1 in on_disk:
        if listed.get(relative) != sha1:
            faults.append(f"{relative}: SHA1 {sha1}, listed as {listed.get(relative)}")
    want = hashlib.sha1("".join(sorted(sha1 for _, sha1 in on_disk)).encode()).hexdigest()
    if code["packageVerificationCodeValue"] != want:
        faults.append(f"{name}: verification code {code['packageVerificationCodeValue']}, its files give {want}")
    if commit and package.get("sourceInfo") != f"built from commit {commit} of kelbridge":
        faults.append(f"{name}: sourceInfo {package.get('sourceInfo')!r} does not name commit {commit}")
    elif not re.fullmatch(r"built from commit [0-9a-f]{40} of kelbridge", package.get("sourceInfo", "")):
        faults.append(f"{name}: no commit in sourceInfo {package.get('sourceInfo')!r}")

# The licence texts of the shipped notices, blanks made one (a line of
# "." is an empty line of a Debian copyright file).
flat = lambda text: " ".join(line for line in text.split() if line != ".")
notice_dir = os.path.join(prefix, notices)
notice_texts = {leaf: open(os.path.join(notice_dir, leaf), errors="replace").read()
                for leaf in os.listdir(notice_dir) if leaf.endswith(".copyright")}
extracted = {e["licenseId"]: e["extractedText"] for e in document.get("hasExtractedLicensingInfos", [])}
for ref, text in extracted.items():
    if len(flat(text).split()) < 20 or not any(flat(text) in flat(notice) for notice in notice_texts.values()):
        faults.append(f"{ref}: its extractedText is no licence text of a notice: {text[:80]!r}")

expressions = []
for element in document["packages"] + document["files"]:
    for field in ("licenseDeclared", "licenseConcluded"):
        if field in element:
            expressions.append((element.get("name", element.get("fileName")), element[field]))
    for field in ("licenseInfoFromFiles", "licenseInfoInFiles"):
        expressions += [(element.get("name", element.get("fileName")), e) for e in element.get(field, [])]
for owner, expression in expressions:
    words = re.findall(r"[A-Za-z0-9.+-]+", expression)
    for index, word in enumerate(words):
        if word in ("AND", "OR", "WITH", "NOASSERTION", "NONE"):
            continue
        if index and words[index - 1] == "WITH":
            if word not in exceptions:
                faults.append(f"{owner}: {word} is no exception of SPDX's list")
        elif word.startswith("LicenseRef-"):
            if word not in extracted:
                faults.append(f"{owner}: {word} has no extracted text")
        elif word not in licences:
            faults.append(f"{owner}: {word} is no licence of SPDX's list")

for leaf, text in notice_texts.items():
    for name in set(re.findall(r"/usr/share/common-licenses/([A-Za-z0-9+_-]+(?:[.][0-9]+)*)", text)):
        if not os.path.isfile(os.path.join(notice_dir, "common-licenses", name)):
            faults.append(f"{leaf} refers to /usr/share/common-licenses/{name}, which the package does not ship")

# What each image needs at run time, as the system's own tools read it:
# an ELF file's needed libraries, a PE file's imported DLLs.
def needed_by(image):
    path = os.path.join(prefix, image)
    if open(path, "rb").read(4) == b"\x7fELF":
        dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, env={"LC_ALL": "C"}).stdout
        return set(re.findall(r"Shared library: \[(.+)\]", dynamic))
    imports = subprocess.run(["llvm-readobj-14", "--coff-imports", path], capture_output=True, text=True).stdout
    return set(re.findall(r"^\s*Name: (\S+\.(?:dll|DLL))$", imports, re.M))


packages = {p["SPDXID"]: p for p in document["packages"]}
linked = {}
for relation in document["relationships"]:
    if relation["relationshipType"] != "DYNAMIC_LINK":
        continue
    image, package = files[relation["spdxElementId"]]["fileName"], packages[relation["relatedSpdxElement"]]
    needs, needed = package["name"], needed_by(image)
    if package["supplier"] == "Organization: Debian":
        held = {os.path.basename(p) for p in subprocess.run(["dpkg", "-L", needs], capture_output=True,
                                                             text=True).stdout.split()}
        found = needed & held
    else:
        found = {needs} & needed
    linked.setdefault(image, set()).update(found)
    if needs.endswith("-dev") or not found:
        faults.append(f"{image}: needs {needs} at run time, which holds none of its libraries {sorted(needed)}")
# Every library an image needs is recorded, of this system or not.
for element in files.values():
    image = element["fileName"]
    if not image.endswith((".dll", ".exe")) and ".so" not in image and "/bin/" not in image:
        continue
    path = os.path.join(prefix, image)
    if open(path, "rb").read(4) not in (b"\x7fELF",) and open(path, "rb").read(2) != b"MZ":
        continue
    for name in sorted(needed_by(image) - linked.get(image, set())):
        if not name.startswith(("ld-linux", "linux-vdso")):
            faults.append(f"{image}: needs {name} at run time, which the document does not record")

# An image's concluded licence names what is linked or compiled into it:
# each such package's concluded licence stands in it, unless it is
# NOASSERTION (and then so is the image's).
taken = {}
for relation in document["relationships"]:
    if relation["relationshipType"] in ("STATIC_LINK", "GENERATED_FROM"):
        taken.setdefault(relation["spdxElementId"], []).append(packages[relation["relatedSpdxElement"]])
for element, its in taken.items():
    own = files[element]["licenseConcluded"]
    for package in its:
        if own != "NOASSERTION" and package["licenseConcluded"] not in own:
            faults.append(f"{files[element]['fileName']}: concluded {own!r}, without {package['name']}'s "
                          f"{package['licenseConcluded']!r} linked into it")
        if own != "NOASSERTION" and package["licenseConcluded"] == "NOASSERTION":
            faults.append(f"{files[element]['fileName']}: concluded {own!r}, though {package['name']}'s cannot be told")

print("\n".join(faults))
sys.exit(1 if faults else 0)
