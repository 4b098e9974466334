#!/usr/bin/python3
"""Writes the release's bill of materials, an SPDX 2.3 JSON document, and
the notices of every third-party component linked into a shipped file.

Every installed file is listed with its SHA-256.  What is linked into each
shipped image is read from what its linker read (record_link.sh: GNU ld's
map, or lld's list of files and archive members), and what is compiled
into it from the compiler's dependency files of its objects; each file of
the system among them is named by its Debian package, with the package's
version, licence and copyright file (copied as the notice).

Usage: release_sbom.py --prefix DIR --build DIR --files LIST --sbom PATH
         --notices DIR --name NAME --version VERSION --time SECONDS
         --licence SPDX [--image PATH=RECORD]...
  (PATH, DIR under the prefix; LIST names the installed files, one a line)"""
import argparse
import glob
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import time

parser = argparse.ArgumentParser()
for option in ("prefix", "build", "files", "sbom", "notices", "name", "version", "time", "licence"):
    parser.add_argument("--" + option, required=True)
parser.add_argument("--image", action="append", default=[])
arguments = parser.parse_args()
settings = vars(arguments)
settings["images"] = dict(image.split("=", 1) for image in arguments.image)
settings["files"] = [line for line in open(arguments.files).read().splitlines() if line]
settings["project_licence"] = arguments.licence
prefix = settings["prefix"]

# Debian's short names of licences, as SPDX names them.
SPDX = {"Expat": "MIT", "MIT": "MIT", "ZPL-2.1": "ZPL-2.1", "BSD-3-clause": "BSD-3-Clause",
        "BSD-2-clause": "BSD-2-Clause", "LGPL-2.1+": "LGPL-2.1-or-later", "LGPL-2.1": "LGPL-2.1-only",
        "GPL-2+": "GPL-2.0-or-later", "GPL-3+": "GPL-3.0-or-later", "ISC": "ISC", "Zlib": "Zlib"}
# The licence of the runtimes whose copyright files are not machine-readable,
# by source package: GCC's runtime libraries and the GNU C library.
FREE_FORM = {"gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1",
             "gcc-mingw-w64": "GPL-3.0-or-later WITH GCC-exception-3.1",
             "glibc": "LGPL-2.1-or-later"}


def sha256(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def packages_of(paths):
    """The Debian packages that hold these files of the system, asked of
    dpkg in batches: {path: package}, a file of no package left out."""
    owners = {}
    real = {path: os.path.realpath(path) for path in paths}
    wanted = sorted(set(real.values()))
    for start in range(0, len(wanted), 200):
        found = subprocess.run(["dpkg-query", "-S"] + wanted[start:start + 200], capture_output=True, text=True)
        for line in found.stdout.splitlines():
            package, _, path = line.partition(": ")
            owners[path] = package.split(":")[0].split(",")[0].strip()
    return {path: owners[real[path]] for path in paths if real[path] in owners}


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


def describe(name):
    if name in packages:
        return packages[name]
    query = subprocess.run(["dpkg-query", "-W", "-f", "${Version}\t${source:Package}\t${Architecture}", name],
                           capture_output=True, text=True).stdout.split("\t")
    version, source, arch = (query + ["", "", ""])[:3]
    copyright_file = "/usr/share/doc/%s/copyright" % name
    text = open(copyright_file, errors="replace").read() if os.path.exists(copyright_file) else ""
    if text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/"):
        names = sorted(set(re.findall(r"^License: *(\S+)", text, re.M)))
        licence = " AND ".join(SPDX.get(n, "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", n)) for n in names)
    else:
        licence = FREE_FORM.get(source, "NOASSERTION")
    packages[name] = {"version": version, "source": source, "arch": arch, "licence": licence or "NOASSERTION",
                      "copyright": copyright_file if text else None}
    return packages[name]


def spdx_id(kind, name):
    return "SPDXRef-%s-%s" % (kind, re.sub(r"[^A-Za-z0-9.-]", "-", name))


files = sorted({os.path.relpath(f, prefix) for f in settings["files"]
                if os.path.isfile(f) and not os.path.islink(f)})
relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                  "relatedSpdxElement": "SPDXRef-Package-kelbridge"}]
links = {}
for image, record in settings["images"].items():
    static, dynamic = read_links(record)
    headers = compiled_headers(record)
    for kind, paths in (("STATIC_LINK", static), ("DYNAMIC_LINK", dynamic), ("GENERATED_FROM", headers)):
        for name in sorted(set(packages_of(paths).values())):
            describe(name)
            links.setdefault(image, []).append((kind, name))

notices = os.path.join(prefix, settings["notices"])
os.makedirs(notices, exist_ok=True)
written = []
for name, facts in sorted(packages.items()):
    if facts["copyright"]:
        target = os.path.join(notices, name + ".copyright")
        shutil.copyfile(facts["copyright"], target)
        os.chmod(target, 0o644)
        written.append(os.path.relpath(target, prefix))

document_files = []
for index, path in enumerate(sorted(set(files) | set(written))):
    if path == settings["sbom"]:
        continue
    element = spdx_id("File", path)
    document_files.append({"SPDXID": element, "fileName": "./" + path,
                           "checksums": [{"algorithm": "SHA256", "checksumValue": sha256(os.path.join(prefix, path))}],
                           "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"})
    relationships.append({"spdxElementId": "SPDXRef-Package-kelbridge", "relationshipType": "CONTAINS",
                          "relatedSpdxElement": element})
    for kind, name in links.get(path, []):
        relationships.append({"spdxElementId": element, "relationshipType": kind,
                              "relatedSpdxElement": spdx_id("Package", name)})

document_packages = [{"SPDXID": "SPDXRef-Package-kelbridge", "name": "kelbridge", "versionInfo": settings["version"],
                      "supplier": "Organization: The kelbridge developers", "downloadLocation": "NOASSERTION",
                      "filesAnalyzed": False, "licenseConcluded": settings["project_licence"],
                      "licenseDeclared": settings["project_licence"], "copyrightText": "NOASSERTION"}]
extracted = {}
for name, facts in sorted(packages.items()):
    for ref in re.findall(r"LicenseRef-[A-Za-z0-9.-]+", facts["licence"]):
        extracted[ref] = "A licence named %s in the Debian copyright file of %s, shipped as %s/%s.copyright" % (
            ref[len("LicenseRef-"):], name, settings["notices"], name)
    document_packages.append({
        "SPDXID": spdx_id("Package", name), "name": name, "versionInfo": facts["version"],
        "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION", "licenseDeclared": facts["licence"], "copyrightText": "NOASSERTION",
        "comment": "Debian source package %s; its notice: %s/%s.copyright" % (facts["source"], settings["notices"], name),
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": "pkg:deb/debian/%s@%s?arch=%s" % (name, facts["version"], facts["arch"])}]})

listing = hashlib.sha256("".join(f["checksums"][0]["checksumValue"] + f["fileName"] for f in document_files).encode())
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
