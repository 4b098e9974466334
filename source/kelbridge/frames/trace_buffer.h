// The trace buffer: the shared memory through which a bridge hands its
// trace lines to the kelbridge-trace that collects them, so that the tool,
// not the host, writes FILE.  The tool creates it, names it in the
// bridge's traceBufferName (found through the switch description), and
// drains it; the bridge maps it on its first line and keeps no descriptor
// or handle.  Both sides include this one layout.
//
// The slots form a bounded ring of many writers and one reader (the
// sequence protocol of Vyukov's bounded queue): slot `position % count` is
// free for `position` while its sequence is `position`, and holds a whole
// line once its sequence is `position + 1`; the reader then gives it back
// for the next lap by storing `position + count`.  A writer claims a
// position by moving `claimed` on, and when the slot it would claim is not
// free the ring is full: the line is counted in `lost_full` and dropped,
// so no host thread ever waits on the reader.  A line stays in shared
// memory once written, so the tool drains it even when the host dies
// right after the call.
//
// Little-endian, every field at its natural alignment.  The tool reads
// all of it as untrusted: the host may write anything here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelbridge::trace_buffer {

inline constexpr char kMagic[16] = "kelbridge-lines";
inline constexpr std::uint32_t kVersion = 2;
// The bridge's traceBufferName: the buffer's name, NUL-terminated.  On
// Linux the path of a file in a tmpfs (/dev/shm), on Windows the name of a
// file mapping ("Local\\..." or "Global\\...").
inline constexpr std::size_t kNameSize = 128;
// A decorated entry name in a slot: longer ones are cut (none is).
inline constexpr std::size_t kTextSize = 32;
// Where the tool writes, shown by --list and the pid form.
inline constexpr std::size_t kDestinationSize = 1024;
// The most slots a tool makes or takes.
inline constexpr std::uint32_t kMaxSlots = 1u << 24;

// Slot labels, from the bridge's shared toggle: what the line says.
inline constexpr std::uint8_t kExit = 0;
inline constexpr std::uint8_t kEnter = 1;
// Trace points: where the line stands, whatever its label says (the
// toggle is shared by every thread, so labels do not pair calls).
inline constexpr std::uint8_t kBefore = 0;  // before the forwarded call
inline constexpr std::uint8_t kAfter = 1;   // after it
// Slot flags.
inline constexpr std::uint8_t kStamped = 1;  // the line is written with its time and thread (traceTimestamps)
// Header options, set by the tool before it names the buffer.
inline constexpr std::uint32_t kStampEveryLine = 1;  // every slot gets its time and thread, for the tool's own use

struct alignas(64) Slot {
  std::uint64_t sequence;
  std::uint64_t time;    // nanoseconds of the bridge's monotonic clock, or 0
  std::uint64_t thread;  // the writing thread's id as the system numbers it, or 0
  std::uint8_t length;   // of `text`
  std::uint8_t label;    // kEnter or kExit
  std::uint8_t flags;
  std::uint8_t point;    // kBefore or kAfter
  std::uint8_t reserved[4];
  char text[kTextSize];  // the decorated entry name, not terminated
};
static_assert(sizeof(Slot) == 64);

struct Header {
  char magic[16];
  std::uint32_t version;
  std::uint32_t header_size;  // sizeof(Header): the slots start there
  std::uint32_t slot_size;    // sizeof(Slot)
  std::uint32_t slot_count;   // a power of two, at most kMaxSlots
  std::uint32_t options;      // kStampEveryLine or 0
  std::uint32_t bridges;      // how many copies of the bridge have mapped it
  std::uint64_t collector;    // the collecting tool's process id
  char name[kNameSize];       // the buffer's own name, as the bridge holds it
  char destination[kDestinationSize];
  alignas(64) std::uint64_t claimed;    // the next position a writer claims
  alignas(64) std::uint64_t lost_full;  // lines dropped because the ring was full
  alignas(64) std::uint64_t drained;    // the reader's position, for a person
  alignas(4096) char end[1];
};

inline constexpr std::size_t kHeaderSize = offsetof(Header, end);
static_assert(kHeaderSize % 4096 == 0);

// The whole buffer's size for `slot_count` slots.
constexpr std::uint64_t BufferSize(std::uint32_t slot_count) {
  return kHeaderSize + std::uint64_t{slot_count} * sizeof(Slot);
}

}  // namespace kelbridge::trace_buffer
