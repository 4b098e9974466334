/* The release note: the bridge's version carried in its own ELF image, as
 * the version resource carries it in the Windows DLL, so that a tool
 * tells which release a file is, whatever the file is named (a soname
 * names the major version only).  A note in a loaded segment, named
 * "kelbridge" as the switch description is but of a type of its own,
 * whose descriptor is the version's text (KELBRIDGE_VERSION, "38.0.0.380"),
 * NUL-terminated and padded with NULs to four bytes.  Written by
 * release_note.S from version.h, which the build configures from the
 * project's version. */
#ifndef KELBRIDGE_RELEASE_NOTE_H
#define KELBRIDGE_RELEASE_NOTE_H

#define KELBRIDGE_RELEASE_NOTE_NAME "kelbridge"
#define KELBRIDGE_RELEASE_NOTE_TYPE 2

#endif
