/* The form of the switch description, the record by which the bridge
 * tells a tool, in its own image, where its switches lie (included by the
 * .S file that writes it and by the reader).  On ELF it is the descriptor
 * of a note named "kelbridge" in a loaded segment, on PE the whole of the
 * image's section ".kelsw".  Little-endian, no padding:
 *   header  16 bytes  the name "kelbridge", NUL-padded
 *            4 bytes  the version
 *            4 bytes  the number of switches
 *            4 bytes  the size of the whole description
 *            4 bytes  the size of one entry
 *   entry   24 bytes  the switch's name, NUL-padded
 *            4 bytes  signed: the switch's place, from the description's start
 *            4 bytes  the switch's size: one byte
 * After the switches' entries comes one of the same form for
 * traceBufferName: the name of the trace buffer (trace_buffer.h) of the
 * kelbridge-trace that collects the lines, a NUL-terminated text of at
 * most KELBRIDGE_BUFFER_NAME_SIZE bytes; empty, the lines go to standard
 * output.  Then one for traceLinesDropped, an 8-byte count of the lines
 * the bridge could not hand over to a named buffer (one it could not map,
 * or of another layout).  The number of entries counts both.  The version
 * is the trace buffer's too: it changes whenever the description or the
 * buffer's layout does, so that a tool refuses a bridge of another layout
 * by name before it switches anything. */
#ifndef KELBRIDGE_SWITCH_DESCRIPTION_H
#define KELBRIDGE_SWITCH_DESCRIPTION_H

#define KELBRIDGE_DESCRIPTION_NAME "kelbridge"
#define KELBRIDGE_DESCRIPTION_NAME_SIZE 16
#define KELBRIDGE_DESCRIPTION_VERSION 7
#define KELBRIDGE_DESCRIPTION_HEADER_SIZE 32
#define KELBRIDGE_DESCRIPTION_SWITCH_NAME_SIZE 24
#define KELBRIDGE_DESCRIPTION_ENTRY_SIZE 32
#define KELBRIDGE_DESCRIPTION_NOTE_TYPE 1
#define KELBRIDGE_DESCRIPTION_SECTION ".kelsw"
#define KELBRIDGE_BUFFER_NAME "traceBufferName"
#define KELBRIDGE_BUFFER_NAME_SIZE 128
#define KELBRIDGE_DROPPED_NAME "traceLinesDropped"
#define KELBRIDGE_DROPPED_SIZE 8

#endif
