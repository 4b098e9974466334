#!/usr/bin/python3
"""Makes a hostile copy of the shipped bridge: only its symbol table (or
the headers that describe it) changes, which the loader never reads, so a
host still loads and runs the copy as the bridge.

Usage: craft.py CASE BRIDGE OUTPUT
  genuine            the bridge as it is
  switch_in_code     traceVekCalls claims a place in the code section
  switch_not_a_byte  traceVekCalls is 8 bytes (ELF) or a function (PE)
  switch_twice       a second symbol is also named traceVekCalls
  symbols_past_end   the symbol table claims more entries than the file holds
  many_tables        every section header is a symbol table spanning the
                     whole file (ELF); the string table claims to be larger
                     than the file (PE)
  names_past_table   the string table is shorter than the names' offsets
"""
import struct
import sys


def u(data, at, size):
    return int.from_bytes(data[at:at + size], "little")


def put(data, at, size, value):
    data[at:at + size] = value.to_bytes(size, "little")


def elf_sections(data):
    shoff, shentsize, shnum = u(data, 0x28, 8), u(data, 0x3A, 2), u(data, 0x3C, 2)
    shstrndx = u(data, 0x3E, 2)
    names = shoff + shstrndx * shentsize
    names_at = u(data, names + 0x18, 8)
    sections = []
    for i in range(shnum):
        h = shoff + i * shentsize
        name_at = names_at + u(data, h, 4)
        name = bytes(data[name_at:data.index(0, name_at)]).decode()
        sections.append({"index": i, "header": h, "name": name, "type": u(data, h + 4, 4),
                         "addr": u(data, h + 0x10, 8), "offset": u(data, h + 0x18, 8),
                         "size": u(data, h + 0x20, 8), "link": u(data, h + 0x28, 4)})
    return sections


def elf_symbols(data, sections):
    symtab = next(s for s in sections if s["type"] == 2)
    strtab = sections[symtab["link"]]
    for i in range(symtab["size"] // 24):
        at = symtab["offset"] + 24 * i
        name_at = strtab["offset"] + u(data, at, 4)
        yield at, bytes(data[name_at:data.index(0, name_at)]).decode(), symtab, strtab


def craft_elf(case, data):
    sections = elf_sections(data)
    by_name = {s["name"]: s for s in sections}
    symbols = list(elf_symbols(data, sections))
    switch = next(at for at, name, _, _ in symbols if name == "traceVekCalls")
    symtab, strtab = symbols[0][2], symbols[0][3]
    if case == "switch_in_code":
        text = by_name[".text"]
        put(data, switch + 6, 2, text["index"])
        put(data, switch + 8, 8, text["addr"] + 16)
    elif case == "switch_not_a_byte":
        put(data, switch + 16, 8, 8)
    elif case == "switch_twice":
        # Another one-byte data object in a writable section takes the name.
        other = next(at for at, name, _, _ in symbols
                     if name == "traceGetSetCalls")
        put(data, other, 4, u(data, switch, 4))
    elif case == "symbols_past_end":
        put(data, symtab["header"] + 0x20, 8, 24 * 0xFFFFFFFF)
    elif case == "many_tables":
        size = len(data) // 24 * 24
        for s in sections:
            if s["index"] == 0:
                continue
            put(data, s["header"] + 4, 4, 2)
            put(data, s["header"] + 0x18, 8, 0)
            put(data, s["header"] + 0x20, 8, size)
            put(data, s["header"] + 0x28, 4, strtab["index"])
            put(data, s["header"] + 0x38, 8, 24)
    elif case == "names_past_table":
        put(data, strtab["header"] + 0x20, 8, 1)
    elif case != "genuine":
        raise SystemExit(f"craft.py: unknown case {case}")


def craft_pe(case, data):
    pe = u(data, 0x3C, 4)
    coff = pe + 4
    nsections, optional = u(data, coff + 2, 2), u(data, coff + 16, 2)
    section_table = coff + 20 + optional
    sections = []
    for i in range(nsections):
        h = section_table + 40 * i
        sections.append({"number": i + 1, "name": bytes(data[h:h + 8]).rstrip(b"\0").decode(),
                         "characteristics": u(data, h + 36, 4)})
    symbols, count = u(data, coff + 8, 4), u(data, coff + 12, 4)
    strings = symbols + 18 * count
    found = {}
    i = 0
    while i < count:
        at = symbols + 18 * i
        if u(data, at, 4) == 0:
            name_at = strings + u(data, at + 4, 4)
            name = bytes(data[name_at:data.index(0, name_at)]).decode(errors="replace")
        else:
            name = bytes(data[at:at + 8]).rstrip(b"\0").decode(errors="replace")
        found.setdefault(name, at)
        i += 1 + data[at + 17]
    switch = found["traceVekCalls"]
    if case == "switch_in_code":
        text = next(s for s in sections if s["characteristics"] & 0x20)
        put(data, switch + 12, 2, text["number"])
        put(data, switch + 8, 4, 16)
    elif case == "switch_not_a_byte":
        put(data, switch + 14, 2, 0x20)
    elif case == "switch_twice":
        other = found["traceGetSetCalls"]
        data[other:other + 8] = data[switch:switch + 8]
    elif case == "symbols_past_end":
        put(data, coff + 12, 4, 0xFFFFFFFF)
    elif case == "many_tables":
        put(data, strings, 4, 0xFFFFFFF0)
    elif case == "names_past_table":
        put(data, strings, 4, 4)
    elif case != "genuine":
        raise SystemExit(f"craft.py: unknown case {case}")


def main():
    case, source, output = sys.argv[1:4]
    data = bytearray(open(source, "rb").read())
    if data[:4] == b"\x7fELF":
        craft_elf(case, data)
    else:
        craft_pe(case, data)
    with open(output, "wb") as out:
        out.write(data)


main()
