#include "kelbridge/frames/trace.h"

#include <cstddef>
#include <cstdint>

#include "kelbridge/frames/switch_description.h"
#include "kelbridge/frames/trace_buffer.h"
#include "kelbridge/platform/c_runtime.h"
#include "kelbridge/platform/platform.h"

extern "C" {
#define KELBRIDGE_SWITCH(name, initial) constinit unsigned char name = initial;
#include "kelbridge/frames/switches.inc"
#undef KELBRIDGE_SWITCH
// Word-aligned, so that a line compares it with its buffer's a word at a time.
alignas(8) constinit char traceBufferName[KELBRIDGE_BUFFER_NAME_SIZE] = {};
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
// buffer is mapped beside it.
constinit trace_buffer::Header* attachedBuffer = nullptr;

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

// Whether the tool still names `buffer`: the name compared a word at a
// time, up to the word that ends it.  Every line asks this.
bool StillNamed(const trace_buffer::Header* buffer) {
  const auto* wanted = reinterpret_cast<const NameWord*>(traceBufferName);
  const auto* own = reinterpret_cast<const NameWord*>(buffer->name);
  for (std::size_t i = 0; i < trace_buffer::kNameSize / sizeof(NameWord); ++i) {
    std::uint64_t word = __atomic_load_n(&wanted[i], __ATOMIC_RELAXED);
    if (word != own[i]) return false;
    if (HasZeroByte(word)) return true;
  }
  return false;
}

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
  const std::uint32_t count = header->slot_count;
  return size >= trace_buffer::kHeaderSize && __builtin_memcmp(header->magic, trace_buffer::kMagic, 16) == 0 &&
         header->version == trace_buffer::kVersion && header->header_size == trace_buffer::kHeaderSize &&
         header->slot_size == sizeof(trace_buffer::Slot) && count != 0 && (count & (count - 1)) == 0 &&
         count <= trace_buffer::kMaxSlots && size >= trace_buffer::BufferSize(count) && SameName(header->name, name);
}

// The buffer the tool names now, mapped on the first line that needs it;
// null when it cannot be had (the line is then dropped: the host's own
// output is not the tool's to fill).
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

// Copies one line into the ring, or counts it lost when the ring is full;
// never waits for the reader.
void PutLine(trace_buffer::Header* buffer, std::uint8_t label, TracePoint point, const char* decorated_name) {
  auto* slots = reinterpret_cast<trace_buffer::Slot*>(reinterpret_cast<char*>(buffer) + trace_buffer::kHeaderSize);
  const std::uint64_t mask = buffer->slot_count - 1;
  std::uint64_t position = Shared(buffer->claimed).load(std::memory_order_relaxed);
  trace_buffer::Slot* slot;
  for (;;) {
    slot = &slots[position & mask];
    std::uint64_t sequence = Shared(slot->sequence).load(std::memory_order_acquire);
    auto ahead = static_cast<std::int64_t>(sequence - position);
    if (ahead == 0) {
      if (Shared(buffer->claimed).compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
    } else if (ahead < 0) {
      Shared(buffer->lost_full).fetch_add(1, std::memory_order_relaxed);
      return;
    } else {
      position = Shared(buffer->claimed).load(std::memory_order_relaxed);
    }
  }
  std::uint8_t length = 0;
  while (decorated_name[length] != '\0' && length < trace_buffer::kTextSize) {
    slot->text[length] = decorated_name[length];
    ++length;
  }
  slot->length = length;
  slot->label = label;
  slot->point = point == TracePoint::before ? trace_buffer::kBefore : trace_buffer::kAfter;
  const bool stamped = FlagIsSet(traceTimestamps);
  slot->flags = stamped ? trace_buffer::kStamped : 0;
  // A clock read is most of a line's cost where it is a system call (under
  // Wine), so a line carries its time and thread only when they are
  // written or when the tool pairs and times the calls itself.
  if (stamped || (buffer->options & trace_buffer::kStampEveryLine) != 0) {
    slot->time = platform::MonotonicNanoseconds();
    slot->thread = platform::CurrentThreadId();
  } else {
    slot->time = 0;
    slot->thread = 0;
  }
  Shared(slot->sequence).store(position + 1, std::memory_order_release);
}

}  // namespace

// A line's label comes from the shared toggle, which every written line
// flips, not from where it stands: `point` says that, for the tool alone.  With a
// trace buffer named, the line is copied into it for the collecting tool
// to write; else it goes out in one printf to standard output, left to the
// stream's buffering unless traceFlushLines asks for one flush of the
// bridge's own standard output right after it.  Either way the lines of
// two threads never mix.
[[gnu::cold, gnu::noinline]] void WriteTraceLine(const char* decorated_name, TracePoint point) {
  std::atomic_ref<unsigned char> toggle(traceEnterNext);
  const bool enter = toggle.load(std::memory_order_relaxed) != 0;
  const std::uint8_t label = enter ? trace_buffer::kEnter : trace_buffer::kExit;
  char name[trace_buffer::kNameSize];
  trace_buffer::Header* attached = Shared(attachedBuffer).load(std::memory_order_acquire);
  if (attached != nullptr && StillNamed(attached)) {
    PutLine(attached, label, point, decorated_name);
  } else if (ReadBufferName(name)) {
    if (trace_buffer::Header* buffer = BufferNamed(name)) {
      PutLine(buffer, label, point, decorated_name);
    }
  } else {
    KELBRIDGE_PRINTF("%s %s\n", enter ? "Enter" : "Exit", decorated_name);
    if (FlagIsSet(traceFlushLines)) std::fflush(stdout);
  }
  toggle.store(toggle.load(std::memory_order_relaxed) != 0 ? 0 : 1, std::memory_order_relaxed);
}

}  // namespace kelbridge
