// The trace buffer: the shared memory through which a bridge hands its
// trace lines to the kelbridge-trace that collects them, so that the tool,
// not the host, writes FILE.  The tool creates it, names it in the
// bridge's traceBufferName (found through the switch description), and
// drains it; the bridge maps it on its first line and keeps no descriptor
// or handle.  Both sides include this one layout.
//
// The slots are split into lanes, each a bounded ring of its own with its
// own count of claimed positions on a cache line of its own, so that
// writers on different threads do not meet: a thread writes to the lane
// its id picks, always the same one, so that each thread's lines keep
// their order.  Within a lane the rings follow the sequence protocol of
// Vyukov's bounded queue, with the sequence encoded so that zeroed memory
// is an empty ring: slot `position % lane_slots` is free for `position`
// while its sequence is `2 * lap` (lap = position / lane_slots), and holds
// a whole line once it is `2 * lap + 1`; the reader gives it back for the
// next lap by storing `2 * (lap + 1)`.  A writer claims a position by
// moving its lane's `claimed` on; when the slot it would claim is not
// free, or lies past the lane's `ready` slots, the lane is full: the line
// is counted in the lane's `lost_full` and dropped, so no host thread ever
// waits on the reader.  A writer publishes its line by a
// compare-and-swap from `2 * lap`, so that a line the reader passed over
// (its writer stopped or died between claim and publish) is never taken
// for the next lap's.  A line stays in shared memory once written, so the
// tool drains it even when the host dies right after the call.
//
// A lane's memory follows its lines: the tool gives each lane memory for
// its first slots only and raises `ready` as the lane fills, so that a
// short trace takes little memory and no writer touches memory the
// system has not given the buffer (on a full tmpfs that would be a bus
// error in the host).  A writer that reaches the ready slots' end before
// the tool has raised it asks the system for the next ones itself, and
// raises `ready`; when the system refuses, it sets `refused`, and the
// lines past the end are dropped until the tool has got them memory.
//
// An idle tool sleeps.  So that a burst is not lost meanwhile, a writer
// whose position reaches a quarter mark of its lane, or half its ready
// slots, while `reader_waits` is set wakes it (a futex wake on Linux;
// elsewhere the tool only sleeps less): no descriptor or handle in the
// host, and nothing more on any other line.
//
// Little-endian, every field at its natural alignment.  The tool reads
// all of it as untrusted: the host may write anything here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelbridge/frames/switch_description.h"

namespace kelbridge::trace_buffer {

inline constexpr char kMagic[16] = "kelbridge-lines";
// The layout's version is the switch description's: one changes with the
// other.
inline constexpr std::uint32_t kVersion = KELBRIDGE_DESCRIPTION_VERSION;
// The bridge's traceBufferName: the buffer's name, NUL-terminated.  On
// Linux the path of a file in a tmpfs (/dev/shm), on Windows the name of a
// file mapping ("Local\\..." or "Global\\...").
inline constexpr std::size_t kNameSize = 128;
// A decorated entry name in a slot (the longest is 17 characters; the
// export table holds that each fits).
inline constexpr std::size_t kTextSize = 24;
// Where the tool writes, shown by --list and the pid form.
inline constexpr std::size_t kDestinationSize = 1024;
// The lanes, and the slots of a lane: powers of two.
// Sixteen lanes keep eight threads apart (consecutive thread ids take
// different lanes) while each lane holds enough of one thread's burst.
inline constexpr std::uint32_t kLanes = 16;
inline constexpr std::uint32_t kMinLaneSlots = 64;
inline constexpr std::uint32_t kMaxLaneSlots = 1u << 22;

// Slot labels, from the bridge's shared toggle: what the line says.
inline constexpr std::uint8_t kExit = 0;
inline constexpr std::uint8_t kEnter = 1;
// Trace points: where the line stands, whatever its label says (the
// toggle is shared by every thread, so labels do not pair calls).
inline constexpr std::uint8_t kBefore = 0;  // before the forwarded call
inline constexpr std::uint8_t kAfter = 1;   // after it
// Slot flags.
inline constexpr std::uint8_t kStamped = 1;  // the line is written with its time and thread (traceTimestamps)
// An after point's: the call reached no routine, its row could not bind,
// because its library could not be loaded or the routine was not found.
inline constexpr std::uint8_t kNoLibrary = 2;
inline constexpr std::uint8_t kNoRoutine = 4;
// Header options, set by the tool before it names the buffer.
inline constexpr std::uint32_t kStampEveryLine = 1;  // every slot gets its time and thread, for the tool's own use
inline constexpr std::uint32_t kClosed = 2;          // the tool is gone: a line is counted in the bridge, not written

struct alignas(64) Slot {
  std::uint64_t sequence;
  std::uint64_t time;    // nanoseconds of the bridge's monotonic clock, or 0
  std::uint64_t thread;  // the writing thread's id as the system numbers it, or 0
  std::uint8_t length;   // of `text`
  std::uint8_t label;    // kEnter or kExit
  std::uint8_t flags;
  std::uint8_t point;    // kBefore or kAfter
  // The low 32 bits of the host's stack pointer as it called the export:
  // the same at both points of a call, lower for a call nested in it
  // (stacks grow down), so that the tool tells a call its thread left by
  // an exception or a longjmp from one it is still inside.
  std::uint32_t stack;
  // A before point's: the nanoseconds its row spent binding just before
  // the call (loading the library, finding the routine), else 0.
  std::uint64_t binding;
  char text[kTextSize];  // the decorated entry name, not terminated
};
static_assert(sizeof(Slot) == 64);

// One lane's counts, a cache line of their own.
struct alignas(64) Lane {
  std::uint64_t claimed;    // the next position a writer claims
  std::uint64_t lost_full;  // lines dropped because the lane was full
  std::uint64_t drained;    // the reader's position, for a person
  std::uint64_t ready;      // the slots from the lane's start that have memory
  std::uint64_t refused;    // a writer could not get the next slots memory: 1, else 0
  // 1 + the earliest and 1 + the latest position at which a writer
  // dropped a line since the tool last took them, or 0: the lines of the
  // lane between them come after a gap, which the tool's pairing of calls
  // must not bridge.
  std::uint64_t first_gap;
  std::uint64_t last_gap;
  std::uint64_t reserved;
};
static_assert(sizeof(Lane) == 64);

struct Header {
  char magic[16];
  std::uint32_t version;
  std::uint32_t header_size;  // sizeof(Header): the slots start there
  std::uint32_t slot_size;    // sizeof(Slot)
  std::uint32_t lane_slots;   // a power of two, kMinLaneSlots to kMaxLaneSlots
  std::uint32_t options;      // kStampEveryLine, kClosed
  std::uint32_t bridges;      // how many copies of the bridge have mapped it
  std::uint64_t collector;    // the collecting tool's process id
  std::uint32_t reader_waits; // the tool sleeps until a lane fills up: 1, else 0
  std::uint32_t reserved;
  char name[kNameSize];       // the buffer's own name, as the bridge holds it
  char destination[kDestinationSize];
  alignas(64) Lane lanes[kLanes];
  alignas(4096) char end[1];
};

inline constexpr std::size_t kHeaderSize = offsetof(Header, end);
static_assert(kHeaderSize % 4096 == 0);

// The whole buffer's size for `lane_slots` slots a lane.
constexpr std::uint64_t BufferSize(std::uint32_t lane_slots) {
  return kHeaderSize + std::uint64_t{kLanes} * lane_slots * sizeof(Slot);
}

// The lane a thread writes to: consecutive thread ids (as Linux numbers
// threads, and Windows in steps of four) take different lanes.
constexpr std::uint32_t LaneOf(std::uint64_t thread) {
#if defined(_WIN32)
  thread >>= 2;
#endif
  return static_cast<std::uint32_t>(thread % kLanes);
}

}  // namespace kelbridge::trace_buffer
