#!/usr/bin/python3
"""Writes the release's bill of materials, an SPDX 2.3 JSON document, and
the notices of every third-party component linked into a shipped file.

Every installed file is listed with its SHA-1 and SHA-256, and the
package with the verification code of its files.  What is linked into
each shipped image is read from what its linker read (record_link.sh: GNU
ld's map, or lld's list of files and archive members), what it needs at
run time from its ELF file's needed libraries, as the loader finds them,
or its PE file's imports (what no package of the system holds, such as
the installation's dornquil.dll and Windows' own DLLs, is named as a
package of its own, not shipped), and what is compiled into it from the compiler's dependency files of its
objects; each file of the system among them is named by its Debian
package, with the package's version, licence and copyright file (copied
as the notice, with the licence texts that it refers to).

Usage: release_sbom.py --prefix DIR --build DIR --files LIST --sbom PATH
         --notices DIR --name NAME --version VERSION --time SECONDS
         --licence SPDX [--commit SHA] [--image PATH=RECORD]...
  (PATH, DIR under the prefix; LIST names the installed files, one a line)"""
import argparse
import fnmatch
import glob
import hashlib
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import time

# What the tools print is read in the C locale's words and order, whatever
# the builder's locale.
os.environ["LC_ALL"] = "C"

parser = argparse.ArgumentParser()
for option in ("prefix", "build", "files", "sbom", "notices", "name", "version", "time", "licence"):
    parser.add_argument("--" + option, required=True)
parser.add_argument("--image", action="append", default=[])
parser.add_argument("--commit", default="")
arguments = parser.parse_args()
settings = vars(arguments)
settings["images"] = dict(image.split("=", 1) for image in arguments.image)
settings["files"] = [line for line in open(arguments.files).read().splitlines() if line]
settings["project_licence"] = arguments.licence
# Paths under the prefix as the file list gives them ("kelbridge.spdx.json",
# not "./kelbridge.spdx.json").
for option in ("sbom", "notices"):
    settings[option] = os.path.normpath(settings[option])
prefix = settings["prefix"]

# Debian's short names of licences that SPDX names otherwise, and the
# SPDX identifiers that Debian uses as they are.
DEBIAN_NAMES = {"Expat": "MIT", "BSD-3-clause": "BSD-3-Clause", "BSD-2-clause": "BSD-2-Clause",
                "Artistic": "Artistic-1.0-Perl", "Apache-2": "Apache-2.0", "public-domain": None,
                "APACHE-2-LLVM-EXCEPTIONS": "Apache-2.0 WITH LLVM-exception"}
SPDX_AS_IS = {"MIT", "ZPL-2.1", "ISC", "Zlib", "Apache-2.0", "MPL-2.0", "CC0-1.0", "BSL-1.0", "Unlicense"}
# The GNU licences, by Debian's name and version: GPL-2 is GPL-2.0-only,
# GPL-2+ GPL-2.0-or-later.
GNU_FAMILY = re.compile(r"^(A?GPL|LGPL|GFDL)-(\d+(?:\.\d+)?)(\+?)$")
# The licence of the runtimes whose copyright files are not machine-readable,
# by source package: GCC's runtime libraries and the GNU C library.
FREE_FORM = {"gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1",
             "gcc-mingw-w64": "GPL-3.0-or-later WITH GCC-exception-3.1",
             "glibc": "LGPL-2.1-or-later"}
# Where Debian keeps the licence texts that copyright files refer to.
COMMON_LICENCES = "/usr/share/common-licenses/"


def packages_of(paths):
    """The Debian packages that hold these files of the system, asked of
    dpkg in batches: {path: package}, a file of no package left out."""
    owners = {}
    real = {path: os.path.realpath(path) for path in paths}
    wanted = sorted(set(real.values()) | set(paths))
    for start in range(0, len(wanted), 200):
        found = subprocess.run(["dpkg-query", "-S"] + wanted[start:start + 200], capture_output=True, text=True)
        for line in found.stdout.splitlines():
            package, _, path = line.partition(": ")
            owners[path] = package.split(":")[0].split(",")[0].strip()
    found = {}
    for path in paths:
        for known in (path, real[path]):
            if known in owners:
                found[path] = owners[known]
                break
    return found


def object_directories(target):
    """The directories of a target's objects in the build tree, found
    without following links (a Wine prefix links to the whole disk)."""
    found = []
    for directory, subdirectories, _ in os.walk(settings["build"]):
        subdirectories[:] = [d for d in subdirectories if not d.startswith(("wineprefix", "_CPack", "release"))]
        if os.path.basename(directory) == target + ".dir":
            found.append(directory)
    return found


def read_links(record):
    """The files of the system an image's link took code from (statically)
    and the shared libraries it links to (dynamically)."""
    static, dynamic = set(), set()
    if os.path.exists(record + ".map"):
        text = open(record + ".map", errors="replace").read()
        # An archive member the link took: "ARCHIVE(MEMBER)" at a line's start.
        for match in re.finditer(r"^(/\S+?\.a)\(", text, re.M):
            static.add(match.group(1))
        for match in re.finditer(r"^LOAD (\S+)$", text, re.M):
            path = match.group(1)
            if path.endswith(".o"):
                static.add(path)
            elif ".so" in os.path.basename(path):
                dynamic.add(path)
    elif os.path.exists(record + ".read"):
        archives = {}
        lines = open(record + ".read").read().splitlines()
        for line in lines:
            if "(" not in line:
                archives[os.path.basename(line)] = line
        for line in lines:
            if "(" in line:
                name = line.split("(")[0]
                static.add(archives.get(os.path.basename(name), name))
            elif line.endswith(".o"):
                static.add(line)
    def of_the_system(paths):
        return {p for p in paths if p.startswith(("/usr/", "/lib"))}
    return of_the_system(static), of_the_system(dynamic)


def pe_imports(data):
    """The DLLs a PE image imports, by the names its import directory
    gives them."""
    if data[:2] != b"MZ":
        return []
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return []
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    directories = optional + (112 if struct.unpack_from("<H", data, optional)[0] == 0x20B else 96)
    import_rva = struct.unpack_from("<I", data, directories + 8)[0]
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            virtual_size, virtual, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if virtual <= rva < virtual + max(virtual_size, raw_size):
                return rva - virtual + raw
        return None
    names = []
    at = offset(import_rva) if import_rva else None
    while at is not None and at + 20 <= len(data):
        descriptor = struct.unpack_from("<IIIII", data, at)
        if not any(descriptor):
            break
        start = offset(descriptor[3])
        if start is not None:
            names.append(data[start:data.index(b"\0", start)].decode("ascii", "replace"))
        at += 20
    return names


def needed_libraries(image):
    """What an image needs at run time: the shared libraries of this system
    that an ELF image needs, where the loader finds them (ldconfig's
    cache), the files a user installs to run it; and the names of those
    that come from elsewhere: an ELF image's needed library that no
    package of the system holds, and every DLL a PE image imports."""
    data = open(image, "rb").read()
    if data[:4] != b"\x7fELF":
        return set(), sorted(set(pe_imports(data)), key=str.lower)
    dynamic = subprocess.run(["readelf", "-d", "-W", image], capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    cache = {}
    for line in subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout.splitlines():
        match = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)$", line)
        if match and "x86-64" in match.group(2):
            cache.setdefault(match.group(1), match.group(3))
    return {cache[name] for name in needed if name in cache}, sorted(name for name in needed if name not in cache)


def compiled_headers(record):
    """The headers of the system compiled into an image's objects, from the
    objects' dependency files."""
    cwd = open(record + ".cwd").read().strip()
    words = open(record + ".command").read().splitlines()
    objects = []
    # Response files hold more of the command, each read once.
    read = set()
    for word in list(words):
        response = os.path.join(cwd, word[1:])
        if word.startswith("@") and response not in read and os.path.exists(response):
            read.add(response)
            words += shlex.split(open(response).read())
    for word in words:
        path = os.path.normpath(os.path.join(cwd, word))
        if word.endswith((".o", ".obj")):
            objects.append(path)
        elif word.endswith(".a") and os.path.exists(path) and path.startswith(settings["build"]):
            # An archive of this build: its target's objects.
            target = os.path.basename(path)[3:-2] if os.path.basename(path).startswith("lib") else None
            if os.path.basename(path) == "objects.a":
                objects += glob.glob(os.path.join(os.path.dirname(path), "**", "*.o*"), recursive=True)
            elif target:
                for directory in object_directories(target):
                    objects += glob.glob(os.path.join(directory, "**", "*.o*"), recursive=True)
    headers = set()
    for obj in objects:
        depfile = obj + ".d" if not obj.endswith(".d") else obj
        if not os.path.exists(depfile):
            continue
        for word in open(depfile, errors="replace").read().replace("\\\n", " ").split():
            if word.endswith(":"):
                continue
            real = os.path.realpath(os.path.join(settings["build"], word) if not os.path.isabs(word) else word)
            if real.startswith("/usr/"):
                headers.add(real)
    return headers


packages = {}  # name -> facts
used = {}  # name -> the files of it that the images use


def stanzas_of(text):
    """The paragraphs of a machine-readable copyright file: each a dict of
    its fields, a field's continuation lines joined to it."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text):
        fields, name = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and name:
                fields[name] += "\n" + line
            elif ":" in line:
                name, _, value = line.partition(":")
                fields[name.strip()] = value.strip()
        if fields:
            paragraphs.append(fields)
    return paragraphs


def licence_text(name, paragraphs):
    """The text of Debian's licence NAME as the copyright file gives it: the
    lines under its License field (a line of "." is an empty line)."""
    for fields in paragraphs:
        first, _, rest = fields.get("License", "").partition("\n")
        if first.strip() == name and rest.strip():
            lines = [line.strip() for line in rest.splitlines()]
            return "\n".join("" if line == "." else line for line in lines).strip()
    return None


def spdx_expression(debian, paragraphs, extracted):
    """A Debian licence expression ("LGPL-2.1 or BSD-2-clause") in SPDX's
    form; a licence SPDX does not list becomes a LicenseRef- with the text
    the copyright file gives it in EXTRACTED, or None when it gives none."""
    words = []
    for word in debian.split():
        if word.lower() in ("or", "and"):
            words.append(word.upper())
            continue
        family = GNU_FAMILY.match(word)
        if family:
            kind, version, later = family.groups()
            version += "" if "." in version else ".0"
            words.append("%s-%s-%s" % (kind, version, "or-later" if later else "only"))
        elif DEBIAN_NAMES.get(word) or word in SPDX_AS_IS:
            words.append(DEBIAN_NAMES.get(word) or word)
        else:
            text = licence_text(word, paragraphs)
            if not text:
                return None
            ref = "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", word)
            extracted[ref] = text
            words.append(ref)
    return " ".join(words)


def stanza_for(path, paragraphs):
    """The Files paragraph of a copyright file that governs an installed
    header: the last whose pattern matches the end of its path (a header
    is installed as it stands in the source, under some directory), else
    the one for "*"."""
    parts = path.split("/")
    chosen = None
    for fields in paragraphs:
        patterns = fields.get("Files", "").split()
        if "*" in patterns:
            chosen = chosen or fields
        for pattern in patterns:
            if pattern != "*" and any(fnmatch.fnmatchcase("/".join(parts[i:]), pattern) for i in range(1, len(parts))):
                chosen = fields
    return chosen


def declared_in(path):
    """The licence a file of the system declares in its own
    SPDX-License-Identifier line, in SPDX's current form (a GNU licence
    without -only or -or-later is -only, with a "+" -or-later); None when
    it declares none."""
    try:
        with open(path, errors="replace") as text:
            head = "".join(text.readline() for _ in range(20))
    except OSError:
        return None
    match = re.search(r"SPDX-License-Identifier:\s*(.+?)\s*(?:\*/)?\s*$", head, re.M)
    if not match:
        return None

    def current(word):
        gnu = re.fullmatch(r"((?:L|A)?GPL-[0-9.]+)(\+?)", word.group(0))
        return gnu.group(1) + ("-or-later" if gnu.group(2) else "-only") if gnu else word.group(0)
    return re.sub(r"(?:L|A)?GPL-[0-9.]+\+?(?![-0-9A-Za-z])", current, match.group(1))


def is_header(path):
    return "/include/" in path and not path.endswith((".a", ".o", ".so", ".lib"))


def describe(name):
    """A package's version, source and licences: the licence it declares
    (its copyright file's for "*"), and the one concluded for the files of
    it that the images use, NOASSERTION where that cannot be told."""
    if name in packages:
        return packages[name]
    query = subprocess.run(["dpkg-query", "-W", "-f", "${Version}\t${source:Package}\t${Architecture}", name],
                           capture_output=True, text=True).stdout.split("\t")
    version, source, arch = (query + ["", "", ""])[:3]
    copyright_file = "/usr/share/doc/%s/copyright" % name
    text = open(copyright_file, errors="replace").read() if os.path.exists(copyright_file) else ""
    packages[name] = {"version": version, "source": source, "arch": arch, "text": text, "extracted": {},
                      "copyright": copyright_file if text else None}
    return packages[name]


def joined(expressions):
    """SPDX expressions that all hold, as one."""
    return " AND ".join("(%s)" % e if " OR " in e else e for e in sorted(set(expressions)))


def conclude(name):
    """Sets a package's declared and concluded licences from its copyright
    file and the files of it in use.  A machine-readable file's licence
    for "*" is the declared one.  A header takes the licence of the
    paragraph that governs it; a compiled file (an archive, an object, a
    shared library) is made from sources the package does not hold, so its
    licence is known only when every paragraph gives the same one."""
    facts = packages[name]
    if source_licence := FREE_FORM.get(facts["source"]):
        facts["declared"] = facts["concluded"] = source_licence
        return
    if not facts["text"].startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/"):
        facts["declared"] = facts["concluded"] = "NOASSERTION"
        return
    paragraphs = stanzas_of(facts["text"])
    files = [f for f in paragraphs if "Files" in f and "License" in f]
    licence_of = lambda fields: spdx_expression(fields["License"].partition("\n")[0].strip(), paragraphs,
                                                facts["extracted"])
    every = {licence_of(f) for f in files}
    default = next((f for f in files if "*" in f["Files"].split()), None)
    facts["declared"] = (licence_of(default) if default else None) or "NOASSERTION"
    concluded = set()
    for path in sorted(used.get(name, ())):
        if is_header(path) and (own := declared_in(path)):
            concluded.add(own)
        elif len(every) == 1:
            concluded |= every
        elif is_header(path):
            fields = stanza_for(path, files)
            concluded.add(licence_of(fields) if fields else None)
        else:
            concluded.add(None)
    if None in concluded or not concluded:
        facts["concluded"] = "NOASSERTION"
    else:
        facts["concluded"] = joined(concluded)
    # Only the licences the document names keep their texts.
    named = set(re.findall(r"LicenseRef-[A-Za-z0-9.-]+", facts["declared"] + " " + facts["concluded"]))
    facts["extracted"] = {ref: t for ref, t in facts["extracted"].items() if ref in named}


def spdx_id(kind, name):
    return "SPDXRef-%s-%s" % (kind, re.sub(r"[^A-Za-z0-9.-]", "-", name))


def image_licence(path):
    """An image's concluded licence: the project's and those of what is
    linked or compiled into it from the system's packages; NOASSERTION
    for a file that is no image, or where one of those cannot be told."""
    taken = [packages[name]["concluded"] for kind, name in links.get(path, []) if kind in ("STATIC_LINK", "GENERATED_FROM")]
    if path not in settings["images"] or "NOASSERTION" in taken:
        return "NOASSERTION"
    return joined([settings["project_licence"]] + taken)


files = sorted({os.path.relpath(f, prefix) for f in settings["files"]
                if os.path.isfile(f) and not os.path.islink(f)})
relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                  "relatedSpdxElement": "SPDXRef-Package-kelbridge"}]
links = {}
outside = set()  # what the images need at run time that no package of this system holds
for image, record in settings["images"].items():
    static, _ = read_links(record)
    dynamic, elsewhere = needed_libraries(os.path.join(prefix, image))
    for name in elsewhere:
        links.setdefault(image, []).append(("DYNAMIC_LINK", name))
        outside.add(name)
    headers = compiled_headers(record)
    for kind, paths in (("STATIC_LINK", static), ("DYNAMIC_LINK", dynamic), ("GENERATED_FROM", headers)):
        owners = packages_of(paths)
        for path, name in owners.items():
            used.setdefault(name, set()).add(path)
        for name in sorted(set(owners.values())):
            describe(name)
            links.setdefault(image, []).append((kind, name))
for name in packages:
    conclude(name)

# The notices: each package's copyright file as it is, and beside them the
# licence texts that they name under /usr/share/common-licenses/, which a
# system without Debian's base-files lacks.
notices = os.path.join(prefix, settings["notices"])
os.makedirs(notices, exist_ok=True)
written = []


def ship(source, target):
    shutil.copyfile(source, target)
    os.chmod(target, 0o644)
    written.append(os.path.relpath(target, prefix))


referred = set()
for name, facts in sorted(packages.items()):
    if facts["copyright"]:
        ship(facts["copyright"], os.path.join(notices, name + ".copyright"))
        referred |= set(re.findall(re.escape(COMMON_LICENCES) + r"([A-Za-z0-9+_-]+(?:[.][0-9]+)*)", facts["text"]))
if referred:
    os.makedirs(os.path.join(notices, "common-licenses"), exist_ok=True)
    for text in sorted(referred):
        if os.path.isfile(COMMON_LICENCES + text):
            ship(COMMON_LICENCES + text, os.path.join(notices, "common-licenses", text))
    with open(os.path.join(notices, "common-licenses", "README"), "w") as readme:
        readme.write("The notices beside this directory refer to licence texts in %s, where\n"
                     "Debian systems keep them; this directory holds those texts under the\n"
                     "same names.\n" % COMMON_LICENCES)
    os.chmod(os.path.join(notices, "common-licenses", "README"), 0o644)
    written.append(os.path.relpath(os.path.join(notices, "common-licenses", "README"), prefix))


def digest(algorithm, path):
    with open(path, "rb") as data:
        return hashlib.new(algorithm, data.read()).hexdigest()


document_files = []
for path in sorted(set(files) | set(written)):
    if path == settings["sbom"]:
        continue
    element = spdx_id("File", path)
    whole = os.path.join(prefix, path)
    document_files.append({"SPDXID": element, "fileName": "./" + path,
                           "checksums": [{"algorithm": "SHA1", "checksumValue": digest("sha1", whole)},
                                         {"algorithm": "SHA256", "checksumValue": digest("sha256", whole)}],
                           "licenseConcluded": image_licence(path), "copyrightText": "NOASSERTION"})
    relationships.append({"spdxElementId": "SPDXRef-Package-kelbridge", "relationshipType": "CONTAINS",
                          "relatedSpdxElement": element})
    for kind, name in links.get(path, []):
        relationships.append({"spdxElementId": element, "relationshipType": kind,
                              "relatedSpdxElement": spdx_id("Package", name)})

# The package's verification code: the SHA-1 of its files' SHA-1s, sorted
# and joined, the document itself left out.
verification = hashlib.sha1("".join(sorted(f["checksums"][0]["checksumValue"] for f in document_files)).encode())
kelbridge = {"SPDXID": "SPDXRef-Package-kelbridge", "name": "kelbridge", "versionInfo": settings["version"],
             "supplier": "Organization: The kelbridge developers", "downloadLocation": "NOASSERTION",
             "filesAnalyzed": True,
             "packageVerificationCode": {"packageVerificationCodeValue": verification.hexdigest(),
                                         "packageVerificationCodeExcludedFiles": ["./" + settings["sbom"], "./SHA256SUMS"]},
             "licenseConcluded": settings["project_licence"], "licenseDeclared": settings["project_licence"],
             "licenseInfoFromFiles": ["NOASSERTION"], "copyrightText": "NOASSERTION"}
# The two files the verification code leaves out, and why.
kelbridge["comment"] = ("Every file of the release archive is listed here but two, left out of the verification "
                        "code: this document, and SHA256SUMS, which the archive's making writes after it from every "
                        "other file of the archive, this document included.")
if settings["commit"]:
    kelbridge["sourceInfo"] = "built from commit %s of kelbridge" % settings["commit"]
document_packages = [kelbridge]
extracted = {}
for name, facts in sorted(packages.items()):
    extracted.update(facts["extracted"])
    document_packages.append({
        "SPDXID": spdx_id("Package", name), "name": name, "versionInfo": facts["version"],
        "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
        "licenseConcluded": facts["concluded"], "licenseDeclared": facts["declared"], "copyrightText": "NOASSERTION",
        "comment": "Debian source package %s; its notice: %s/%s.copyright" % (facts["source"], settings["notices"], name),
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": "pkg:deb/debian/%s@%s?arch=%s" % (name, facts["version"], facts["arch"])}]})

# What the images need that neither this package nor the system's
# packages hold: the installation's dornquil.dll, and the operating
# system's own DLLs.
for name in sorted(outside, key=str.lower):
    installation = name.lower() == "dornquil.dll"
    document_packages.append({
        "SPDXID": spdx_id("Package", name), "name": name, "supplier": "NOASSERTION",
        "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
        "primaryPackagePurpose": "LIBRARY" if installation else "OPERATING_SYSTEM",
        "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION",
        "comment": "not shipped: " + ("the installation's own library, which the bridge finds where KELTOP says"
                                      if installation else "a DLL of the operating system (Windows)")})

listing = hashlib.sha256("".join(f["checksums"][1]["checksumValue"] + f["fileName"] for f in document_files).encode())
document = {
    "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
    "name": settings["name"],
    "documentNamespace": "https://kelbridge.invalid/spdx/%s/%s" % (settings["name"], listing.hexdigest()),
    "creationInfo": {"created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(settings["time"]))),
                     "creators": ["Tool: kelbridge release_sbom.py", "Organization: The kelbridge developers"]},
    "packages": document_packages, "files": document_files, "relationships": relationships}
if extracted:
    document["hasExtractedLicensingInfos"] = [{"licenseId": ref, "extractedText": text} for ref, text in sorted(extracted.items())]
with open(os.path.join(prefix, settings["sbom"]), "w") as out:
    json.dump(document, out, indent=1, sort_keys=False)
    out.write("\n")
os.chmod(os.path.join(prefix, settings["sbom"]), 0o644)
print("\n".join(written + [settings["sbom"]]))
