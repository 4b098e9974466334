#!/usr/bin/python3
"""Makes a hostile copy of the shipped bridge: only its switch description
(the note ".note.kelbridge" of libkelbridge.so, the section ".kelsw" of
kelbridge.dll) changes, which the loader maps but never reads, so a host
still loads and runs the copy as the bridge.

Usage: craft.py CASE BRIDGE OUTPUT
  genuine            the bridge as it is
  switch_in_code     traceVekCalls placed in the code
  switch_read_only   traceVekCalls placed in read-only data
  switch_in_relro    traceVekCalls placed in the GOT, which the loader makes
                     read-only once it has relocated the image (ELF only)
  outside_image      traceVekCalls placed 16 MiB before the image
  other_module       traceVekCalls placed just past the image's end, where
                     the loader maps what comes next
  moved              traceVekCalls placed on traceGetSetCalls
  cut_short          the description's note (ELF) or section (PE) one
                     entry shorter than the description says it is
  wrong_count        the description gives four switches
  wrong_name         the second entry names traceGetSetCallz
  wrong_version      the description is of the version after its own
  wrong_header_name  the description's header names it "kelbridgf" (the
                     ELF note's own name left as it is)
  description_writable    the part of the image that holds the description
                     made writable: the PT_LOAD segment that holds the note
                     (ELF), the section ".kelsw" (PE)
  description_executable  that part made executable instead
  image              no change: the PE file laid out as the loader maps it
                     (headers and each section at its address), a seed for
                     the fuzzer of the description's reader
"""
import sys

HEADER, ENTRY = 32, 32


def u(data, at, size):
    return int.from_bytes(data[at:at + size], "little")


def put(data, at, size, value):
    data[at:at + size] = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")


def elf_layout(data):
    """The description's file offset and address, the places to point at,
    and where the note's descriptor size lies."""
    shoff, shentsize, shnum = u(data, 0x28, 8), u(data, 0x3A, 2), u(data, 0x3C, 2)
    names = shoff + u(data, 0x3E, 2) * shentsize
    names_at = u(data, names + 0x18, 8)
    sections = {}
    for i in range(shnum):
        h = shoff + i * shentsize
        name_at = names_at + u(data, h, 4)
        name = bytes(data[name_at:data.index(0, name_at)]).decode()
        sections[name] = {"addr": u(data, h + 0x10, 8), "offset": u(data, h + 0x18, 8), "size": u(data, h + 0x20, 8),
                          "flags": u(data, h + 8, 8)}
    note = sections[".note.kelbridge"]
    end = max(s["addr"] + s["size"] for s in sections.values() if s["flags"] & 2)
    places = {"switch_in_code": sections[".text"]["addr"] + 16, "switch_read_only": sections[".rodata"]["addr"],
              "switch_in_relro": sections[".got"]["addr"], "outside_image": -(16 << 20),
              "other_module": (end + 0xFFF) // 0x1000 * 0x1000 + 64}
    # The note: name size, descriptor size, type, "kelbridge\0" padded to 12.
    return note["offset"] + 24, note["addr"] + 24, places, note["offset"] + 4


def pe_layout(data):
    pe = u(data, 0x3C, 4)
    coff = pe + 4
    nsections, optional = u(data, coff + 2, 2), u(data, coff + 16, 2)
    image_size = u(data, coff + 20 + 56, 4)
    table = coff + 20 + optional
    sections = []
    for i in range(nsections):
        h = table + 40 * i
        sections.append({"name": bytes(data[h:h + 8]).rstrip(b"\0").decode(), "header": h,
                         "rva": u(data, h + 12, 4), "raw": u(data, h + 20, 4),
                         "flags": u(data, h + 36, 4)})
    own = next(s for s in sections if s["name"] == ".kelsw")
    code = next(s for s in sections if s["flags"] & 0x20000000)
    read_only = next(s for s in sections
                     if s["flags"] & 0x40 and not s["flags"] & 0xA0000000 and s["name"] != ".kelsw")
    places = {"switch_in_code": code["rva"] + 16, "switch_read_only": read_only["rva"],
              "outside_image": -(16 << 20), "other_module": image_size + 64}
    return own["raw"], own["rva"], places, own["header"] + 8


def elf_note_segment(data):
    """Where the flags of the PT_LOAD segment holding the note lie."""
    phoff, phentsize, phnum = u(data, 0x20, 8), u(data, 0x36, 2), u(data, 0x38, 2)
    note = next(phoff + i * phentsize for i in range(phnum) if u(data, phoff + i * phentsize, 4) == 4)
    note_at = u(data, note + 0x10, 8)
    for i in range(phnum):
        h = phoff + i * phentsize
        vaddr, memsz = u(data, h + 0x10, 8), u(data, h + 0x28, 8)
        if u(data, h, 4) == 1 and vaddr <= note_at < vaddr + memsz:
            return h + 4
    raise SystemExit("craft.py: no loaded segment holds the note")


def mark_description_part(data, elf, flag):
    """Adds `flag` ("w" or "x") to the part of the image that holds the
    description."""
    if elf:
        at = elf_note_segment(data)
        put(data, at, 4, u(data, at, 4) | {"w": 2, "x": 1}[flag])
    else:
        at = pe_layout(data)[3] - 8 + 36  # the section's characteristics
        put(data, at, 4, u(data, at, 4) | {"w": 0x80000000, "x": 0x20000000}[flag])


def pe_image(data):
    """The PE file as the loader lays it out in memory."""
    pe = u(data, 0x3C, 4)
    coff = pe + 4
    nsections, optional = u(data, coff + 2, 2), u(data, coff + 16, 2)
    image = bytearray(u(data, coff + 20 + 56, 4))
    headers = u(data, coff + 20 + 60, 4)
    image[:headers] = data[:headers]
    for i in range(nsections):
        h = coff + 20 + optional + 40 * i
        rva, raw_size, raw = u(data, h + 12, 4), u(data, h + 16, 4), u(data, h + 20, 4)
        image[rva:rva + raw_size] = data[raw:raw + raw_size]
    return image


def craft(case, data):
    elf = data[:4] == b"\x7fELF"
    if case == "genuine":
        return data
    if case == "image":
        return data if elf else pe_image(data)
    offset, address, places, size_field = elf_layout(data) if elf else pe_layout(data)
    first = offset + HEADER  # traceVekCalls' entry
    if case in places:
        put(data, first + 24, 4, places[case] - address)
    elif case == "switch_in_relro":
        raise SystemExit("craft.py: a PE image has no RELRO")
    elif case == "moved":
        data[first + 24:first + 28] = data[first + ENTRY + 24:first + ENTRY + 28]
    elif case == "cut_short":
        put(data, size_field, 4, u(data, size_field, 4) - ENTRY)
    elif case == "wrong_count":
        put(data, offset + 20, 4, 4)
    elif case == "wrong_name":
        data[first + ENTRY + 15] = ord("z")
    elif case == "wrong_version":
        put(data, offset + 16, 4, u(data, offset + 16, 4) + 1)
    elif case == "wrong_header_name":
        data[offset + 8] = ord("f")
    elif case == "description_writable":
        mark_description_part(data, elf, "w")
    elif case == "description_executable":
        mark_description_part(data, elf, "x")
    else:
        raise SystemExit(f"craft.py: unknown case {case}")
    return data


def main():
    case, source, output = sys.argv[1:4]
    data = craft(case, bytearray(open(source, "rb").read()))
    with open(output, "wb") as out:
        out.write(data)


main()
