#include "kelbridge/frames/trace.h"

#include <cstddef>
#include <cstdint>

#include "kelbridge/frames/switch_description.h"
#include "kelbridge/frames/trace_buffer.h"
#include "kelbridge/platform/c_runtime.h"
#include "kelbridge/platform/platform.h"

// Every switch but the shared toggle, as plain bytes.  The toggle is
// written by every trace line of every thread, so it lies on a cache line
// of its own (written below), away from the other switches, which every
// call reads, and from the binding slots.
extern "C" {
#define KELBRIDGE_SWITCH(name, initial) KELBRIDGE_SWITCH_##name(initial)
#define KELBRIDGE_SWITCH_traceEnterNext(initial)
#define KELBRIDGE_SWITCH_traceVekCalls(initial) constinit unsigned char traceVekCalls = initial;
#define KELBRIDGE_SWITCH_traceGetSetCalls(initial) constinit unsigned char traceGetSetCalls = initial;
#define KELBRIDGE_SWITCH_breakOnExitCockup(initial) constinit unsigned char breakOnExitCockup = initial;
#define KELBRIDGE_SWITCH_traceFlushLines(initial) constinit unsigned char traceFlushLines = initial;
#define KELBRIDGE_SWITCH_traceTimestamps(initial) constinit unsigned char traceTimestamps = initial;
#include "kelbridge/frames/switches.inc"
#undef KELBRIDGE_SWITCH
// Word-aligned, so that a line compares it with its buffer's a word at a time.
alignas(8) constinit char traceBufferName[KELBRIDGE_BUFFER_NAME_SIZE] = {};
// The lines the bridge could not hand over to the buffer named.
alignas(8) constinit std::uint64_t traceLinesDropped = 0;
}

// traceEnterNext: one byte, 1 at load, alone on its 64-byte line: the
// rest of the line is a byte array that follows it in a section of their
// own.  On PE the linker sorts the parts of .data by the name after the
// '$'; on ELF the compiler emits them in the order they are defined here
// (-fno-toplevel-reorder).  A test of the artifacts holds that nothing
// else lies on the line.
#if defined(_WIN32)
#  define KELBRIDGE_TOGGLE_SECTION(part) ".data$kelbridge_toggle_" #part
#else
#  define KELBRIDGE_TOGGLE_SECTION(part) ".data.kelbridge_toggle"
#endif
extern "C" {
[[gnu::section(KELBRIDGE_TOGGLE_SECTION(a))]] alignas(64) constinit unsigned char traceEnterNext = 1;
[[gnu::section(KELBRIDGE_TOGGLE_SECTION(b)), gnu::used]] constinit unsigned char traceEnterNextLine[63] = {};
}

namespace kelbridge {

namespace {

static_assert(KELBRIDGE_BUFFER_NAME_SIZE == trace_buffer::kNameSize);

template <typename T>
std::atomic_ref<T> Shared(T& word) {
  return std::atomic_ref<T>(word);
}

// The trace buffer this copy of the bridge writes to: the last one it
// mapped, or null.  A buffer once mapped is never unmapped, since another
// thread may be copying a line into it at any moment; a later tool's
// buffer is mapped beside it (the tool gives back the memory of an old
// one's lines when it ends).
constinit trace_buffer::Header* attachedBuffer = nullptr;

// A name that could not be mapped is tried again only now and then:
// after `retryWait` more lines are dropped for it, the wait doubling up
// to kMaxRetryWait, so that a buffer that cannot be had costs no system
// call per line.  Another name is tried at once.
alignas(8) constinit char failedBufferName[trace_buffer::kNameSize] = {};
constinit std::uint64_t retryAt = 0;
constinit std::uint64_t retryWait = 0;
constexpr std::uint64_t kFirstRetryWait = 64;
constexpr std::uint64_t kMaxRetryWait = 1u << 16;

// The buffer's name as a tool wrote it, read a byte at a time as the
// tool may be writing it; false when there is none.  The first byte is
// written last, so a name whose first byte is there is whole.
bool ReadBufferName(char (&name)[trace_buffer::kNameSize]) {
  for (std::size_t i = 0; i < sizeof name; ++i) {
    name[i] = Shared(traceBufferName[i]).load(std::memory_order_relaxed);
    if (name[i] == '\0') return i > 0;
  }
  return false;  // no terminator: not a name
}

// A word of a name, read as the tool may be writing it.
using NameWord = std::uint64_t __attribute__((may_alias));

bool HasZeroByte(std::uint64_t word) {
  return ((word - 0x0101010101010101u) & ~word & 0x8080808080808080u) != 0;
}

// Whether the tool names `own` now: the name compared a word at a time,
// up to the word that ends it.  Every line asks this.
bool NamedNow(const char* own_name) {
  const auto* wanted = reinterpret_cast<const NameWord*>(traceBufferName);
  const auto* own = reinterpret_cast<const NameWord*>(own_name);
  for (std::size_t i = 0; i < trace_buffer::kNameSize / sizeof(NameWord); ++i) {
    std::uint64_t word = __atomic_load_n(&wanted[i], __ATOMIC_RELAXED);
    if (word != __atomic_load_n(&own[i], __ATOMIC_RELAXED)) return false;
    if (HasZeroByte(word)) return true;
  }
  return false;
}

bool StillNamed(const trace_buffer::Header* buffer) { return NamedNow(buffer->name); }

bool SameName(const char* a, const char* b) {
  for (std::size_t i = 0; i < trace_buffer::kNameSize; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == '\0') return true;
  }
  return false;
}

// A mapping is taken only when it is a whole buffer of this layout that
// calls itself by the name it was opened by.
bool IsBuffer(const trace_buffer::Header* header, std::size_t size, const char* name) {
  const std::uint32_t count = header->lane_slots;
  return size >= trace_buffer::kHeaderSize && __builtin_memcmp(header->magic, trace_buffer::kMagic, 16) == 0 &&
         header->version == trace_buffer::kVersion && header->header_size == trace_buffer::kHeaderSize &&
         header->slot_size == sizeof(trace_buffer::Slot) && count >= trace_buffer::kMinLaneSlots &&
         (count & (count - 1)) == 0 && count <= trace_buffer::kMaxLaneSlots &&
         size >= trace_buffer::BufferSize(count) && (header->options & trace_buffer::kClosed) == 0 &&
         SameName(header->name, name);
}

// Whether the name the tool gives now is to be tried: one that failed
// is tried again only once enough lines have been dropped since.
bool TryNow() {
  return !NamedNow(failedBufferName) ||
         Shared(traceLinesDropped).load(std::memory_order_relaxed) >= Shared(retryAt).load(std::memory_order_relaxed);
}

void MapFailed(const char (&name)[trace_buffer::kNameSize]) {
  const bool again = NamedNow(failedBufferName);
  std::uint64_t wait = Shared(retryWait).load(std::memory_order_relaxed);
  wait = !again ? kFirstRetryWait : wait < kMaxRetryWait ? wait * 2 : kMaxRetryWait;
  Shared(retryWait).store(wait, std::memory_order_relaxed);
  Shared(retryAt).store(Shared(traceLinesDropped).load(std::memory_order_relaxed) + wait, std::memory_order_relaxed);
  auto* words = reinterpret_cast<NameWord*>(failedBufferName);
  const auto* from = reinterpret_cast<const NameWord*>(name);
  for (std::size_t i = 0; i < trace_buffer::kNameSize / sizeof(NameWord); ++i) {
    __atomic_store_n(&words[i], from[i], __ATOMIC_RELAXED);
  }
}

// The buffer the tool names now, mapped on the first line that needs it;
// null when it cannot be had.
trace_buffer::Header* BufferNamed(const char* name) {
  trace_buffer::Header* current = Shared(attachedBuffer).load(std::memory_order_acquire);
  if (current != nullptr && SameName(current->name, name)) return current;
  std::size_t size = 0;
  auto* mapped = static_cast<trace_buffer::Header*>(platform::MapSharedMemory(name, &size));
  if (mapped == nullptr) return nullptr;
  if (!IsBuffer(mapped, size, name)) {
    platform::UnmapSharedMemory(mapped, size);
    return nullptr;
  }
  // Racing first lines each map it; one mapping stays, the others go
  // before anything was written through them.
  if (Shared(attachedBuffer).compare_exchange_strong(current, mapped, std::memory_order_acq_rel)) {
    // The tool learns that the buffer reached the host.
    Shared(mapped->bridges).fetch_add(1, std::memory_order_relaxed);
    return mapped;
  }
  platform::UnmapSharedMemory(mapped, size);
  return current != nullptr && SameName(current->name, name) ? current : nullptr;
}

// The lane's ready slots once this writer has asked for more: it gets
// the next ones (as many again as are ready) their memory itself and
// raises the count, unless the tool or another writer did meanwhile, or
// the system refused a writer before (the tool tries again then).
[[gnu::cold, gnu::noinline]] std::uint64_t MoreReady(trace_buffer::Lane& lane, trace_buffer::Slot* slots,
                                                     std::uint64_t ready, std::uint64_t lane_slots) {
  std::uint64_t now = Shared(lane.ready).load(std::memory_order_acquire);
  if (now > ready || now >= lane_slots || Shared(lane.refused).load(std::memory_order_relaxed) != 0) return now;
  const std::uint64_t more = now * 2 < lane_slots ? now * 2 : lane_slots;
  if (!platform::ProvideSharedMemory(&slots[now], (more - now) * sizeof(trace_buffer::Slot))) {
    Shared(lane.refused).store(1, std::memory_order_relaxed);
    return now;
  }
  // A count raised meanwhile is not taken back.
  while (now < more && !Shared(lane.ready).compare_exchange_weak(now, more, std::memory_order_release,
                                                                  std::memory_order_acquire)) {
  }
  return now < more ? more : now;
}

// A line dropped at `position` of the lane (the next line claimed there
// stands after it): the earliest and the latest such position since the
// tool last took them are kept, the earliest first, so that the tool
// knows where this thread's lines have a gap.
void NoteGap(trace_buffer::Lane& lane, std::uint64_t position) {
  const std::uint64_t mark = position + 1;
  std::uint64_t noted = Shared(lane.first_gap).load(std::memory_order_relaxed);
  while ((noted == 0 || noted > mark) &&
         !Shared(lane.first_gap).compare_exchange_weak(noted, mark, std::memory_order_release,
                                                       std::memory_order_relaxed)) {
  }
  noted = Shared(lane.last_gap).load(std::memory_order_relaxed);
  while (noted < mark && !Shared(lane.last_gap).compare_exchange_weak(noted, mark, std::memory_order_release,
                                                                       std::memory_order_relaxed)) {
  }
}

// Copies one line into the calling thread's lane, or counts it lost when
// the lane is full; never waits for the reader.

void PutLine(trace_buffer::Header* buffer, std::uint8_t label, TracePoint point, const char* decorated_name,
             std::uintptr_t stack, std::uint64_t binding) {
  namespace tb = trace_buffer;
  const std::uint64_t thread = platform::CurrentThreadId();
  const std::uint32_t lane_index = tb::LaneOf(thread);
  tb::Lane& lane = buffer->lanes[lane_index];
  const std::uint64_t lane_slots = buffer->lane_slots;
  const unsigned shift = static_cast<unsigned>(__builtin_ctzll(lane_slots));
  auto* slots = reinterpret_cast<tb::Slot*>(reinterpret_cast<char*>(buffer) + tb::kHeaderSize) + lane_index * lane_slots;
  std::uint64_t position = Shared(lane.claimed).load(std::memory_order_relaxed);
  std::uint64_t ready = Shared(lane.ready).load(std::memory_order_acquire);
  tb::Slot* slot;
  std::uint64_t free;
  for (;;) {
    const std::uint64_t index = position & (lane_slots - 1);
    slot = &slots[index];
    free = 2 * (position >> shift);
    // A slot past the ready ones has no memory yet: not even its sequence
    // is read before it has.
    if (index >= ready) [[unlikely]] {
      ready = MoreReady(lane, slots, ready, lane_slots);
      if (index >= ready) {
        Shared(lane.lost_full).fetch_add(1, std::memory_order_relaxed);
        NoteGap(lane, position);
        return;
      }
    }
    std::uint64_t sequence = Shared(slot->sequence).load(std::memory_order_acquire);
    auto ahead = static_cast<std::int64_t>(sequence - free);
    if (ahead == 0) {
      // Released: a tool that sees this claim sees the gaps this thread
      // noted before it.
      if (Shared(lane.claimed).compare_exchange_weak(position, position + 1, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
        if (((index & ((lane_slots >> 2) - 1)) == 0 || index == ready / 2) &&
            Shared(buffer->reader_waits).load(std::memory_order_relaxed) != 0) {
          platform::WakeWaiters(&buffer->reader_waits);
        }
        break;
      }
    } else if (ahead < 0) {
      Shared(lane.lost_full).fetch_add(1, std::memory_order_relaxed);
      NoteGap(lane, position);
      return;
    } else {
      position = Shared(lane.claimed).load(std::memory_order_relaxed);
    }
  }
  std::uint8_t length = 0;
  while (decorated_name[length] != '\0' && length < tb::kTextSize) {
    slot->text[length] = decorated_name[length];
    ++length;
  }
  slot->length = length;
  slot->label = label;
  slot->point = point == TracePoint::before ? tb::kBefore : tb::kAfter;
  slot->stack = static_cast<std::uint32_t>(stack);
  slot->binding = binding;
  const bool stamped = FlagIsSet(traceTimestamps);
  slot->flags = static_cast<std::uint8_t>((stamped ? tb::kStamped : 0) |
                                          (point == TracePoint::after_no_library   ? tb::kNoLibrary
                                           : point == TracePoint::after_no_routine ? tb::kNoRoutine
                                                                                    : 0));
  // A clock read is most of a line's cost where it is a system call (under
  // Wine), so a line carries its time and thread only when they are
  // written or when the tool pairs and times the calls itself.
  if (stamped || (buffer->options & tb::kStampEveryLine) != 0) {
    slot->time = platform::MonotonicNanoseconds();
    slot->thread = thread;
  } else {
    slot->time = 0;
    slot->thread = 0;
  }
  // A reader that passed over this slot, its writer held up too long,
  // has moved it on: the line is then its loss, counted there.
  Shared(slot->sequence).compare_exchange_strong(free, free + 1, std::memory_order_release, std::memory_order_relaxed);
}

}  // namespace

// A line's label comes from the shared toggle, which every written line
// flips, not from where it stands: `point` says that, for the tool alone.  With a
// trace buffer named, the line is copied into it for the collecting tool
// to write; else it goes out in one printf to standard output, left to the
// stream's buffering unless traceFlushLines asks for one flush of the
// bridge's own standard output right after it.  Either way the lines of
// two threads never mix.
[[gnu::cold, gnu::noinline]] void WriteTraceLine(const char* decorated_name, TracePoint point, std::uintptr_t stack,
                                                 std::uint64_t binding) {
  std::atomic_ref<unsigned char> toggle(traceEnterNext);
  trace_buffer::Header* attached = Shared(attachedBuffer).load(std::memory_order_acquire);
  if (attached != nullptr && StillNamed(attached) &&
      (Shared(attached->options).load(std::memory_order_relaxed) & trace_buffer::kClosed) == 0) [[likely]] {
    // The label is read and the toggle flipped back to back, before the
    // copy: the toggle's cache line, which every traced thread writes,
    // then moves between their cores once a line instead of twice.
    const bool enter = toggle.load(std::memory_order_relaxed) != 0;
    toggle.store(enter ? 0 : 1, std::memory_order_relaxed);
    PutLine(attached, enter ? trace_buffer::kEnter : trace_buffer::kExit, point, decorated_name, stack, binding);
    return;
  }
  const bool enter = toggle.load(std::memory_order_relaxed) != 0;
  const std::uint8_t label = enter ? trace_buffer::kEnter : trace_buffer::kExit;
  if (attached != nullptr && StillNamed(attached)) {
    // A buffer whose tool is gone takes no more lines: they are counted.
    Shared(traceLinesDropped).fetch_add(1, std::memory_order_relaxed);
  } else if (Shared(traceBufferName[0]).load(std::memory_order_relaxed) != '\0') {
    trace_buffer::Header* buffer = nullptr;
    char name[trace_buffer::kNameSize] = {};
    const bool tried = TryNow() && ReadBufferName(name);
    if (tried) buffer = BufferNamed(name);
    if (buffer != nullptr) {
      PutLine(buffer, label, point, decorated_name, stack, binding);
    } else {
      // The host's own output is not the tool's to fill: the line is
      // counted where the tool finds it, and the name tried again later.
      if (tried) MapFailed(name);
      Shared(traceLinesDropped).fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    KELBRIDGE_PRINTF("%s %s\n", enter ? "Enter" : "Exit", decorated_name);
    if (FlagIsSet(traceFlushLines)) std::fflush(stdout);
  }
  toggle.store(toggle.load(std::memory_order_relaxed) != 0 ? 0 : 1, std::memory_order_relaxed);
}

}  // namespace kelbridge
