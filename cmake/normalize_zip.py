#!/usr/bin/python3
"""Rewrites a zip archive so that nothing of the machine that made it is
left in it: its entries in the order of their names, every time field the
release's time (the DOS time in UTC, no extended time field), every mode
the release's own (directories and programs 755, other files 644, links
as links), each entry's bytes and compression as they were.

Usage: normalize_zip.py ARCHIVE SECONDS"""
import stat
import sys
import time
import zipfile

archive, seconds = sys.argv[1], int(sys.argv[2])
when = time.gmtime(max(seconds, 315532800))[:6]  # the DOS time starts in 1980
with zipfile.ZipFile(archive) as source:
    entries = [(info, source.read(info)) for info in source.infolist()]
with zipfile.ZipFile(archive, "w") as target:
    for info, data in sorted(entries, key=lambda entry: entry[0].filename):
        mode = info.external_attr >> 16
        kind = stat.S_IFMT(mode) or (stat.S_IFDIR if info.is_dir() else stat.S_IFREG)
        if kind == stat.S_IFLNK:
            permissions = 0o777
        elif kind == stat.S_IFDIR or mode & 0o100:
            permissions = 0o755
        else:
            permissions = 0o644
        entry = zipfile.ZipInfo(info.filename, when)
        entry.create_system = 3  # Unix: the mode is in the upper half of the attributes
        entry.external_attr = (kind | permissions) << 16 | (0x10 if kind == stat.S_IFDIR else 0)
        entry.compress_type = info.compress_type
        target.writestr(entry, data, compresslevel=9 if info.compress_type == zipfile.ZIP_DEFLATED else None)
