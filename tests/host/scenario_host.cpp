// The scenario host: loads the real bridge in a fresh process and runs the
// steps named on its command line, printing one line per observation.
// The test driver compares that output, and the bridge's own lines mixed
// into it, with the lines it expects.
//
// Steps:
//   call:EXPORT          call with distinct words; prints what was mapped,
//                        whether the fake routine got the words, the result
//   counts               loads and lookups since the last counts
//   path                 the search path now
//   loaded               which of the three target libraries are loaded
//   set:FLAG=V, show:FLAG  write or read a flag of the bridge by its symbol
//   results:INT:BITS     what the fake routines return from now on (hex)
//   hook:EXPORT=STEP     run STEP inside the fake routine of EXPORT
//   slow:EXPORT=MICROS   the fake routine of EXPORT takes MICROS microseconds
//                        (at least) from now on, on every thread
//   leave:HOW:EXPORT:N[:DEPTH]  N calls of EXPORT whose fake routine leaves
//                        by HOW (throw: a C++ exception; longjmp; return),
//                        each caught around its call; with DEPTH, each
//                        routine but the innermost calls EXPORT again first,
//                        DEPTH calls deep in all; says how many came back
//   threads:N[:CALLS]    N threads make CALLS traced calls each (200) at once
//   timed:CALLS[:THREADS] CALLS calls of VEK_STRLEN on one thread, or on each
//                        of THREADS at once; says on standard error how long
//                        a call took
//   toggle:CALLS:THREADS THREADS threads read and flip one shared byte CALLS
//                        times each, as trace lines flip the toggle; says how
//                        long a flip took
//   togglecalls:CALLS:THREADS  the same between untraced calls: each of THREADS
//                        threads makes CALLS calls of VEK_STRLEN and flips the
//                        byte before each, so that a thread's flips are apart
//                        as its trace lines are; says how long a call took
//   awaitswitch:FLAG     wait until something outside sets FLAG
//   stopparent, contparent  stop the parent (a trace tool) and let it go on (POSIX)
//   lockshared:PATH      hold a shared lock over the whole file PATH, as a
//                        reader may; unlock lets it go
//   walk:EXPORT          call EXPORT (unbound) and walk the stack from
//                        inside its resolution, through the bridge
//   trap                 catch breakpoint traps from now on
//   exitcockup           call VEK_EXITCOCKUP and report traps
//   lookup:NAME          whether the bridge exports exactly NAME
//   spawn:N              N threads start and end, calling nothing
//   unload, load         unload the bridge and load it again
//   bridge               whether the bridge is still loaded
//   startup:STEP         run STEP inside the start-up code of the next fake
//                        library that is loaded
//   mapping:null|ordinal|name  what cf_DllFcn returns from now on
//   attempts             load attempts since the last counts, full paths too
//   setpath:N            the host sets its search path to N characters
//   pathlen              the search path's length and first entry
//   pathshape            the search path as repeats of its first entry
//   race:N               N threads released together make the first calls
//                        of every forwarding export, each from another row
//   sweep                one more call of every export: which are bound
//   buffered             (first) standard error fully buffered
//   plainout             (first) standard output left as the C runtime sets it
//   closefds             (first) close every inherited descriptor before
//                        the bridge is loaded
//   exec:A,B,...         execute this host again in this process, with steps
//                        A B ... (POSIX)
//   child:A,B,...        run this host again with steps A B ... and wait
//   orphan:N             start a process that lives N s more, holding what
//                        this one inherited (POSIX)
//   die:kill|crash       end the process at once, killed or crashing
//   debugged             whether a debugger is attached, as the host asks,
//                        and the heap-checking flags of its start (Windows)
//   filter:STATUS        fault, with the host's own unhandled-exception
//                        filter set, which says so and exits STATUS (Windows)
//   throwing:N           (first) N threads throw and catch C++ exceptions,
//                        checked, from before the bridge is loaded to the end
//   debugout:N           N lines of debug output (Windows: OutputDebugString);
//                        says on standard error how long a line took
//   throws:N             throw and catch N C++ exceptions through frames
//                        that hold a value; says how many were caught whole,
//                        and on standard error how long a throw took
//   nullout              standard output to nothing, as a daemon's
//   closeout:PATH        standard output closed, and the data file PATH
//                        opened in its place
//   selftrace:A,B,...    run kelbridge-trace --pid <this process> A B ...
//                        and wait for it; prints its exit status, or that
//                        it goes on collecting (which the driver waits for)
//   stopcollector        interrupt the tool selftrace left collecting, as
//                        Ctrl-C does, and wait for it; prints its status
//   tracelist            the same with kelbridge-trace --list
//   watch:A,B,...        selftrace, and then which bytes of the bridges'
//                        writable memory changed, named by the switches of
//                        the file $KBT_GENUINE_BRIDGE
//   loadcopy:PATH        load another copy of the bridge from PATH
//   awaitcopy:FLAG       wait until something outside sets FLAG in that copy
//   replace:PATH         put the file PATH in place of the bridge's file
//   mapfile              map the bridge's file for reading (POSIX)
//   pid                  this process's id
//   memory               this process's memory as its system counts it (its
//                        working set on Windows, its resident set elsewhere)
//   sleep:MS             wait MS milliseconds
//   awaitfile:PATH       wait until the file PATH is there
//   setuid:ID            take the user and group ID (POSIX)
//   note:TEXT            nothing: TEXT stands in the command line
//   latewrite:PATH       map the trace buffer the bridge is named, wait until
//                        the file PATH is there (the tool done with it), and
//                        then write a line into every slot of this thread's
//                        lane, as writers held up in the middle of a line do;
//                        says when it waits, and how many read back whole
//   forge:FIELD=VALUE    write into the trace buffer the bridge is named,
//                        as a hostile host may: destination=hostile (a
//                        text of terminal controls and a forged line),
//                        collector=PID or self, lost_full=N, before=N (N lines
//                        of a before point on one thread, written at the
//                        reader's pace), or claim=1 (a line claimed in this
//                        thread's lane and never finished), or truncate=1 (the
//                        buffer's file cut to nothing, POSIX), or dropped=N
//                        (the bridge's own count of lines it dropped)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/fixture.h"
#include "kelbridge/frames/trace_buffer.h"
#include "host.h"
#include "symbols/symbols.h"

namespace {

enum class Kind { integer, floating, none, tail_floating, tail_none };

struct Row {
  const char* name;
  const char* decorated;
  int words;
  const char* family;
  Kind kind;
};

#define GOLDEN(export, decorated, words, bytes, family, result, failure) \
  {#export, decorated, words, #family, Kind::result},
#define GOLDEN_HOOK(export)
constexpr Row kRows[] = {
#include "../golden/exports.inc"
};
#undef GOLDEN
#undef GOLDEN_HOOK

const Row* FindRow(const std::string& name) {
  for (const Row& row : kRows) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// The host's own lines go through fputs, the routine the bridge's C runtime
// writes with too, so that they and the bridge's lines keep their order.
void Say(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  std::vector<char> line(static_cast<std::size_t>(std::vsnprintf(nullptr, 0, format, args)) + 2);
  va_end(args);
  std::vsnprintf(line.data(), line.size(), format, again);
  va_end(again);
  std::strcat(line.data(), "\n");
  std::fputs(line.data(), stdout);
}

void* bridge = nullptr;
void* last_copy = nullptr;  // the copy of the bridge loadcopy loaded last

#if defined(_WIN32)
constexpr char kSeparator = ';';
#else
constexpr char kSeparator = ':';
#endif

// What the fake routines return, as the results step last set it.
char expected_integer[24] = "deadbeef00001234";
char expected_floating[24] = "8000000000000000";

template <typename Fn>
Fn Dornquil(const char* name) {
  Fn fn = reinterpret_cast<Fn>(host::LoadedLibraryExport("dornquil.dll", name));
  if (fn == nullptr) {
    Say("dornquil lacks %s", name);
    std::exit(3);
  }
  return fn;
}

std::uint64_t WordFor(int k) { return 0xC0DE000000000000u + 0x10001u * static_cast<unsigned>(k); }

using W = std::uint64_t;
#define KBT_WORD_TYPE(i) W
#define KBT_WORDS KBT_SEQ_ALL(KBT_WORD_TYPE, )
#define KBT_DISTINCT_WORDS KBT_SEQ_ALL(WordFor, )

// Calls an export with the widest row's words, each distinct: the caller owns and cleans
// its argument area in both ABIs, so an export that takes fewer simply
// does not look at the rest.  Returns the result bits.
std::uint64_t Invoke(void* address, Kind kind) {
  switch (kind) {
    case Kind::floating:
    case Kind::tail_floating: {
      double value = reinterpret_cast<double (*)(KBT_WORDS)>(address)(KBT_DISTINCT_WORDS);
      std::uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      return bits;
    }
    case Kind::none:
      reinterpret_cast<void (*)(KBT_WORDS)>(address)(KBT_DISTINCT_WORDS);
      return 0;
    default:
      return static_cast<std::uint64_t>(
          reinterpret_cast<std::int64_t (*)(KBT_WORDS)>(address)(KBT_DISTINCT_WORDS));
  }
}

std::string CallLine(const Row& row) {
  void* address = host::BridgeExport(bridge, row.name);
  if (address == nullptr) return std::string(row.name) + ": not exported";
  kbt_call* last = Dornquil<kbt_last_call_fn>("kbt_last_call")();
  std::memset(last, 0, sizeof *last);
  long maps_before = Dornquil<dornquil_map_count_fn>("dornquil_map_count")();
  std::uint64_t result = Invoke(address, row.kind);
  long maps = Dornquil<dornquil_map_count_fn>("dornquil_map_count")() - maps_before;

  std::string line = std::string(row.name) + ": map ";
  if (maps == 0) line += "none";
  else if (maps == 1) line += Dornquil<dornquil_last_name_fn>("dornquil_last_name")();
  else line += std::to_string(maps) + " times";

  if (last->routine == nullptr) {
    line += ", not called";
  } else if (std::strcmp(last->routine, row.name) != 0 || last->words != row.words) {
    line += std::string(", reached ") + last->routine;
  } else {
    int bad = 0;
    for (int k = 1; k <= row.words && bad == 0; ++k) {
      if (last->word[k - 1] != WordFor(k)) bad = k;
    }
    line += bad == 0 ? ", words ok" : ", word " + std::to_string(bad) + " differs";
  }
  if (row.kind != Kind::none) {
    char bits[32];
    std::snprintf(bits, sizeof bits, ", result %016" PRIx64, result);
    line += bits;
  }
  return line;
}

bool RunStep(const std::string& step);

// The hook runs one step inside one fake routine, once.
std::string hook_routine;
std::string hook_step;

// A routine of known duration, for the summary's times.  Set before the
// threads that call it start.
// The timed steps' calls, on every thread.
long timed_calls = 0;
void* timed_address = nullptr;
struct alignas(64) {
  unsigned char byte = 1;
} shared_toggle;

std::string slow_routine;
long slow_micros = 0;

// A throw through a frame that holds a value, caught a frame up: true
// when it arrives with its value and the frame's value is intact.
[[gnu::noinline]] void Thrower(long value) {
  volatile long held = value * 3;
  if (held >= 0) throw std::runtime_error(std::to_string(value));
}

[[gnu::noinline]] bool ThrowAndCatch(long value) {
  volatile long kept = value + 7;
  try {
    Thrower(value);
  } catch (const std::runtime_error& error) {
    return error.what() == std::to_string(value) && kept == value + 7;
  }
  return false;
}

// Threads that throw and catch without end, each throw checked.
void StartThrowing(int threads) {
  for (int i = 0; i < threads; ++i) {
    std::thread([] {
      for (long value = 0;; ++value) {
        if (!ThrowAndCatch(value)) std::_Exit(4);
      }
    }).detach();
  }
  std::atexit([] { std::printf("throwing held\n"); });
}

// Read and flip, as a trace line does.
void FlipSharedToggle() {
  unsigned char now = __atomic_load_n(&shared_toggle.byte, __ATOMIC_RELAXED);
  __atomic_store_n(&shared_toggle.byte, static_cast<unsigned char>(now != 0 ? 0 : 1), __ATOMIC_RELAXED);
}

// The routine that leaves by an exception or a longjmp, while an unwind
// step calls it, and the routine whose calls nest in calls of their own
// export first, `nest_depth` deep.
struct Unwound {};
std::string unwind_routine;
std::jmp_buf* unwind_jump = nullptr;  // null: it throws
std::string nest_routine;
int nest_depth = 1, nest_level = 0;

// One call of `row` that its routine leaves by `how`; true when it came
// back here.
[[gnu::noinline]] bool CallLeft(const Row& row, const std::string& how) {
  void* address = host::BridgeExport(bridge, row.name);
  nest_level = 0;
  if (how == "return") {
    Invoke(address, row.kind);
    return true;
  }
  if (how == "longjmp") {
    std::jmp_buf jump;
    unwind_jump = &jump;
    if (setjmp(jump) == 0) Invoke(address, row.kind);
    unwind_jump = nullptr;
    return true;
  }
  try {
    Invoke(address, row.kind);
  } catch (const Unwound&) {
    return true;
  }
  return false;
}

void Hook(const char* routine) {
  if (!nest_routine.empty() && nest_routine == routine && ++nest_level < nest_depth) {
    const Row& row = *FindRow(routine);
    Invoke(host::BridgeExport(bridge, row.name), row.kind);
    return;
  }
  if (!unwind_routine.empty() && unwind_routine == routine) {
    if (unwind_jump != nullptr) std::longjmp(*unwind_jump, 1);
    throw Unwound{};
  }
  if (!slow_routine.empty() && slow_routine == routine) {
    // Spun, not slept: a sleep overshoots by the scheduler's whim.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(slow_micros);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  if (hook_routine.empty() || hook_routine != routine) return;
  std::string step = hook_step;
  hook_routine.clear();
  // The outer call's record survives whatever the step calls.
  kbt_call* last = Dornquil<kbt_last_call_fn>("kbt_last_call")();
  kbt_call outer = *last;
  RunStep(step);
  *last = outer;
}

// The stack walk runs inside dornquil's mapping, during the resolution.
std::atomic<int> walk_result{-1};

void WalkFromMapping() {
  if (walk_result.load() == -2) walk_result.store(host::StackWalkReachesHost(bridge) ? 1 : 0);
}

// Threads start together so that their traced calls really overlap.
void RunTogether(int count, void (*body)(int index)) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&go, body, i] {
      while (!go.load()) std::this_thread::yield();
      body(i);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
}

int thread_calls = 200;

void ThreadBody(int index) {
  static const char* const kExports[] = {"VEK_STRLEN", "VEK_GETOPTBSM", "VEK_UPPER", "VEK_ATOD"};
  const Row& row = *FindRow(kExports[index % 4]);
  void* address = host::BridgeExport(bridge, row.name);
  for (int i = 0; i < thread_calls; ++i) Invoke(address, row.kind);
}

// Whether a call that just returned `result` reached its row's own routine
// with every word, or made no call at all.
enum class Reach { reached, not_called, wrong };

std::uint64_t ExpectedResult(Kind kind) {
  switch (kind) {
    case Kind::integer:
    case Kind::tail_none: return std::strtoull(expected_integer, nullptr, 16);
    case Kind::floating:
    case Kind::tail_floating: return std::strtoull(expected_floating, nullptr, 16);
    case Kind::none: return 0;
  }
  return 0;
}

Reach Judge(const Row& row, const kbt_call& last, std::uint64_t result) {
  if (last.routine == nullptr) return result == 0 ? Reach::not_called : Reach::wrong;
  if (std::strcmp(last.routine, row.name) != 0 || last.words != row.words) return Reach::wrong;
  for (int k = 1; k <= row.words; ++k) {
    if (last.word[k - 1] != WordFor(k)) return Reach::wrong;
  }
  return result == ExpectedResult(row.kind) ? Reach::reached : Reach::wrong;
}

struct Tally {
  std::atomic<long> reached{0}, not_called{0}, wrong{0};
  void Add(Reach reach) {
    (reach == Reach::reached ? reached : reach == Reach::not_called ? not_called : wrong).fetch_add(1);
  }
};

kbt_last_call_fn last_call = nullptr;
int race_threads = 0;
Tally race_tally;

void RaceBody(int index) {
  constexpr int kCount = static_cast<int>(std::size(kRows));
  kbt_call* last = last_call();
  for (int k = 0; k < kCount; ++k) {
    const Row& row = kRows[(k + index * kCount / race_threads) % kCount];
    std::memset(last, 0, sizeof *last);
    std::uint64_t result = Invoke(host::BridgeExport(bridge, row.name), row.kind);
    race_tally.Add(Judge(row, *last, result));
  }
}

std::string SearchPathShape() {
  std::string path = host::CurrentSearchPath();
  std::size_t end = path.find(kSeparator);
  std::string first = path.substr(0, end);
  long repeats = 0;
  std::size_t at = 0;
  while (path.compare(at, first.size(), first) == 0 &&
         (at + first.size() == path.size() || path[at + first.size()] == kSeparator)) {
    ++repeats;
    at += first.size() + 1;
    if (at > path.size()) break;
  }
  std::string rest = at < path.size() ? path.substr(at) : "";
  return "PATH " + first + " x " + std::to_string(repeats) + ", then " + rest;
}

std::string startup_step;

void RunStartupStep() { RunStep(startup_step); }

// What a hostile host writes into its trace buffer's header and slots.
bool Forge(const std::string& field, const std::string& value) {
  namespace tb = kelbridge::trace_buffer;
  const char* name = reinterpret_cast<const char*>(host::BridgeFlag(bridge, "traceBufferName", tb::kNameSize));
  std::size_t size = 0;
  if (field == "truncate") return name != nullptr && host::TruncateTraceBuffer(name);
  if (field == "dropped") {
    auto* dropped = reinterpret_cast<std::uint64_t*>(host::BridgeFlag(bridge, "traceLinesDropped", 8));
    if (dropped == nullptr) return false;
    __atomic_store_n(dropped, std::strtoull(value.c_str(), nullptr, 10), __ATOMIC_SEQ_CST);
    return true;
  }
  auto* header = name != nullptr ? static_cast<tb::Header*>(host::MapTraceBuffer(name, &size)) : nullptr;
  if (header == nullptr || size < tb::kHeaderSize) return false;
  if (field == "destination") {
    const char hostile[] = "/x\x1b[2J\x1b[31mRED\x1b]0;pwned\x07\r\nkelbridge-trace: fake line (collected by kelbridge-trace 1)";
    std::memcpy(header->destination, value == "hostile" ? hostile : value.c_str(),
                value == "hostile" ? sizeof hostile : value.size() + 1);
  } else if (field == "collector") {
    header->collector = value == "self" ? host::ProcessId() : std::strtoull(value.c_str(), nullptr, 10);
  } else if (field == "lost_full") {
    __atomic_store_n(&header->lanes[0].lost_full, std::strtoull(value.c_str(), nullptr, 10), __ATOMIC_SEQ_CST);
  } else if (field == "before" || field == "claim") {
    // Before lines of a thread numbered 7, or one line claimed in this
    // thread's lane and never finished, as a writer that died there.
    const std::uint64_t thread = field == "claim" ? host::ThreadId() : 7;
    const std::uint32_t lane_index = tb::LaneOf(thread);
    tb::Lane& lane = header->lanes[lane_index];
    const std::uint64_t count = header->lane_slots;
    const std::uint64_t lines = field == "claim" ? 1 : std::strtoull(value.c_str(), nullptr, 10);
    auto* slots = reinterpret_cast<tb::Slot*>(reinterpret_cast<char*>(header) + tb::kHeaderSize) + lane_index * count;
    for (std::uint64_t written = 0; written < lines; ++written) {
      std::uint64_t position = __atomic_fetch_add(&lane.claimed, 1, __ATOMIC_SEQ_CST);
      if (field == "claim") break;
      tb::Slot& slot = slots[position & (count - 1)];
      const std::uint64_t free = 2 * (position / count);
      while (__atomic_load_n(&slot.sequence, __ATOMIC_ACQUIRE) != free) std::this_thread::yield();
      slot.length = 13;
      std::memcpy(slot.text, "_VEK_STRLEN@8", 13);
      slot.label = tb::kEnter;
      slot.point = tb::kBefore;
      slot.flags = 0;
      slot.thread = thread;
      slot.time = position;
      slot.stack = static_cast<std::uint32_t>(0x80000000u - written * 256);  // each inside the last
      __atomic_store_n(&slot.sequence, free + 1, __ATOMIC_RELEASE);
    }
  } else {
    return false;
  }
  return true;
}

void AwaitFile(const std::string& path) {
  for (int poll = 0; poll < 60000 && !std::filesystem::exists(path); ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Writes a whole line into every slot of this thread's lane of the trace
// buffer the bridge is named, once the file `path` is there: how many of
// them read back whole (-1 when there was no buffer to map), the lane's
// slots in *count.
long WriteLate(const std::string& path, std::uint64_t* count) {
  namespace tb = kelbridge::trace_buffer;
  const char* name = reinterpret_cast<const char*>(host::BridgeFlag(bridge, "traceBufferName", tb::kNameSize));
  std::size_t size = 0;
  auto* header = name != nullptr ? static_cast<tb::Header*>(host::MapTraceBuffer(name, &size)) : nullptr;
  if (header == nullptr || size < tb::kHeaderSize || size < tb::BufferSize(header->lane_slots)) return -1;
  Say("latewrite waiting");
  AwaitFile(path);
  *count = header->lane_slots;
  const std::uint32_t lane = tb::LaneOf(host::ThreadId());
  auto* slots = reinterpret_cast<tb::Slot*>(reinterpret_cast<char*>(header) + tb::kHeaderSize) + lane * *count;
  for (std::uint64_t i = 0; i < *count; ++i) {
    slots[i].length = 13;
    std::memcpy(slots[i].text, "_VEK_STRLEN@8", 13);
    __atomic_store_n(&slots[i].sequence, 2 * i + 1, __ATOMIC_RELEASE);
  }
  long whole = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    whole += slots[i].sequence == 2 * i + 1 && slots[i].length == 13 && std::memcmp(slots[i].text, "_VEK_STRLEN@8", 13) == 0;
  }
  return whole;
}

unsigned char* Flag(const std::string& name) {
  unsigned char* flag = host::BridgeFlag(bridge, name.c_str());
  if (flag == nullptr) {
    Say("no symbol %s", name.c_str());
    std::exit(3);
  }
  return flag;
}

std::vector<std::string> Arguments(const std::string& rest) {
  std::vector<std::string> arguments;
  for (std::size_t at = 0; !rest.empty() && at <= rest.size();) {
    std::size_t end = std::min(rest.find(',', at), rest.size());
    arguments.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  return arguments;
}

// The name of the switch at `offset` from a bridge's base, by the symbols
// of the genuine bridge file, or the offset itself.
std::string SwitchAt(std::uint64_t offset) {
  const char* genuine = std::getenv("KBT_GENUINE_BRIDGE");
  std::vector<unsigned char> bytes;
  kelbridge::symbols::SymbolFile file;
  std::string error;
  if (genuine != nullptr && kelbridge::symbols::ReadFile(genuine, &bytes, &error) &&
      file.Load(std::move(bytes), genuine, &error)) {
    for (const char* name :
         {"traceVekCalls", "traceGetSetCalls", "traceEnterNext", "breakOnExitCockup", "traceFlushLines"}) {
      std::uint64_t at = 0;
      if (file.FindByte(name, &at, &error) && at == offset) return name;
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(offset));
  return text;
}

// Runs the tool on this process and says which bytes of the bridges'
// writable memory it changed: one line per copy, in load order, the bytes
// by name in alphabetical order (their addresses are the linker's choice).
void Watch(const std::vector<std::string>& arguments) {
  std::vector<host::Part> before = host::SnapshotBridges();
  int status = host::RunTraceTool(arguments, true);
  std::vector<host::Part> after = host::SnapshotBridges();
  Say("watch exit %d", status);
  std::vector<std::uintptr_t> bases;
  for (const host::Part& part : before) {
    if (std::find(bases.begin(), bases.end(), part.base) == bases.end()) bases.push_back(part.base);
  }
  for (std::size_t copy = 0; copy < bases.size(); ++copy) {
    std::vector<std::string> names;
    for (std::size_t p = 0; p < before.size() && p < after.size(); ++p) {
      if (before[p].base != bases[copy]) continue;
      for (std::size_t i = 0; i < before[p].bytes.size() && i < after[p].bytes.size(); ++i) {
        if (before[p].bytes[i] == after[p].bytes[i]) continue;
        names.push_back(SwitchAt(before[p].start + i - before[p].base));
      }
    }
    std::sort(names.begin(), names.end());
    std::string changed;
    for (const std::string& name : names) changed += " " + name;
    Say("copy %zu changed%s", copy + 1, changed.empty() ? " nothing" : changed.c_str());
  }
}

bool RunStep(const std::string& step) {
  std::string verb = step.substr(0, step.find(':'));
  std::string rest = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
  if (verb == "call") {
    const Row* row = FindRow(rest);
    if (row == nullptr) return false;
    Say("%s", CallLine(*row).c_str());
  } else if (verb == "counts") {
    host::Counts counts = host::TakeCounts();
    Say("loads %ld, lookups %ld", counts.loads, counts.lookups);
  } else if (verb == "path") {
    Say("PATH %s", host::CurrentSearchPath().c_str());
  } else if (verb == "loaded") {
    std::string line = "loaded";
    for (const char* file : {"zevek.dll", "vekblas.dll", "NVQuandel.dll"}) {
      if (host::IsLoaded(file)) line += std::string(" ") + file;
    }
    Say("%s", line == "loaded" ? "loaded none" : line.c_str());
  } else if (verb == "set") {
    std::string name = rest.substr(0, rest.find('='));
    unsigned char value = static_cast<unsigned char>(std::atoi(rest.substr(rest.find('=') + 1).c_str()));
    __atomic_store_n(Flag(name), value, __ATOMIC_SEQ_CST);
  } else if (verb == "timed") {
    // The cost of the trace lines: traced calls on one thread, or on
    // THREADS threads released together, timed here.
    const Row& row = *FindRow("VEK_STRLEN");
    void* address = host::BridgeExport(bridge, row.name);
    long calls = std::atol(rest.c_str());
    std::size_t more = rest.find(':');
    int threads = more == std::string::npos ? 1 : std::atoi(rest.c_str() + more + 1);
    auto start = std::chrono::steady_clock::now();
    if (threads <= 1) {
      for (long i = 0; i < calls; ++i) Invoke(address, row.kind);
    } else {
      timed_calls = calls;
      timed_address = address;
      RunTogether(threads, [](int) {
        for (long i = 0; i < timed_calls; ++i) Invoke(timed_address, Kind::integer);
      });
    }
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "timed %ld calls: %.1f ns a call\n", calls, spent.count() / static_cast<double>(calls));
  } else if (verb == "toggle" || verb == "togglecalls") {
    // What the bridge's shared toggle costs alone: THREADS threads each
    // read and flip one byte, back to back, or apart as trace lines are
    // (one flip a call), so that the byte's line has gone to another core
    // by a thread's next flip.
    long calls = std::atol(rest.c_str());
    std::size_t more = rest.find(':');
    int threads = more == std::string::npos ? 1 : std::atoi(rest.c_str() + more + 1);
    timed_calls = calls;
    timed_address = host::BridgeExport(bridge, FindRow("VEK_STRLEN")->name);
    auto start = std::chrono::steady_clock::now();
    if (verb == "toggle") {
      RunTogether(threads, [](int) {
        for (long i = 0; i < timed_calls; ++i) FlipSharedToggle();
      });
    } else {
      RunTogether(threads, [](int) {
        for (long i = 0; i < timed_calls; ++i) {
          FlipSharedToggle();
          Invoke(timed_address, Kind::integer);
        }
      });
    }
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "%s %ld times: %.1f ns a %s\n", verb == "toggle" ? "toggled" : "toggled between", calls,
                 spent.count() / static_cast<double>(calls), verb == "toggle" ? "flip" : "call");
  } else if (verb == "awaitswitch") {
    // A tool of the test's turns it on from outside.
    for (int poll = 0; poll < 60000 && __atomic_load_n(Flag(rest), __ATOMIC_SEQ_CST) == 0; ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Say("%s %d", rest.c_str(), __atomic_load_n(Flag(rest), __ATOMIC_SEQ_CST));
  } else if (verb == "stopparent" || verb == "contparent") {
    if (!host::SignalParent(verb == "stopparent")) Say("%s failed", verb.c_str());
  } else if (verb == "lockshared") {
    Say("lockshared %s", host::LockShared(rest) ? "ok" : "failed");
  } else if (verb == "unlock") {
    host::LockShared("");
  } else if (verb == "show") {
    Say("%s %d", rest.c_str(), __atomic_load_n(Flag(rest), __ATOMIC_SEQ_CST));
  } else if (verb == "results") {
    std::uint64_t integer = std::strtoull(rest.c_str(), nullptr, 16);
    std::uint64_t floating = std::strtoull(rest.substr(rest.find(':') + 1).c_str(), nullptr, 16);
    Dornquil<kbt_set_results_fn>("kbt_set_results")(static_cast<std::int64_t>(integer), floating);
    std::snprintf(expected_integer, sizeof expected_integer, "%" PRIx64, integer);
    std::snprintf(expected_floating, sizeof expected_floating, "%" PRIx64, floating);
  } else if (verb == "slow") {
    slow_routine = rest.substr(0, rest.find('='));
    slow_micros = std::atol(rest.substr(rest.find('=') + 1).c_str());
  } else if (verb == "leave") {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= rest.size();) {
      const std::size_t end = std::min(rest.find(':', at), rest.size());
      parts.push_back(rest.substr(at, end - at));
      at = end + 1;
    }
    const Row* row = parts.size() == 3 || parts.size() == 4 ? FindRow(parts[1]) : nullptr;
    if (row == nullptr || (parts[0] != "throw" && parts[0] != "longjmp" && parts[0] != "return")) return false;
    const std::string outer = unwind_routine, outer_nest = nest_routine;
    const int outer_depth = nest_depth;
    unwind_routine = parts[0] == "return" ? "" : parts[1];
    nest_routine = parts[1];
    nest_depth = parts.size() == 4 ? std::atoi(parts[3].c_str()) : 1;
    int back = 0, calls = std::atoi(parts[2].c_str());
    for (int i = 0; i < calls; ++i) back += CallLeft(*row, parts[0]) ? 1 : 0;
    unwind_routine = outer;
    nest_routine = outer_nest;
    nest_depth = outer_depth;
    Say("left %d of %d calls of %s by %s", back, calls, parts[1].c_str(), parts[0].c_str());
  } else if (verb == "hook") {
    hook_routine = rest.substr(0, rest.find('='));
    hook_step = rest.substr(rest.find('=') + 1);
  } else if (verb == "threads") {
    std::size_t calls = rest.find(':');
    thread_calls = calls == std::string::npos ? 200 : std::atoi(rest.c_str() + calls + 1);
    RunTogether(std::atoi(rest.c_str()), ThreadBody);
    Say("threads done");
  } else if (verb == "walk") {
    const Row* row = FindRow(rest);
    if (row == nullptr) return false;
    walk_result.store(-2);
    Dornquil<kbt_set_map_hook_fn>("kbt_set_map_hook")(WalkFromMapping);
    Invoke(host::BridgeExport(bridge, row->name), row->kind);
    Dornquil<kbt_set_map_hook_fn>("kbt_set_map_hook")(nullptr);
    int result = walk_result.load();
    Say("walk %s %s", rest.c_str(), result == 1 ? "reaches the host" : result == 0 ? "stops short" : "did not run");
  } else if (verb == "trap") {
    host::InstallTrapHandler();
  } else if (verb == "exitcockup") {
    void* hook = host::BridgeExport(bridge, "VEK_EXITCOCKUP");
    long before = host::TrapCount();
    reinterpret_cast<void (*)()>(hook)();
    long traps = host::TrapCount() - before;
    std::uintptr_t at = host::LastTrapAddress();
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(hook);
    bool inside = traps > 0 && at >= start && at < host::RoutineEnd(hook);
    Say("exitcockup traps %ld%s", traps, traps == 0 ? "" : inside ? " inside" : " outside");
  } else if (verb == "lookup") {
    Say("%s %s", rest.c_str(), host::BridgeExport(bridge, rest.c_str()) != nullptr ? "found" : "not found");
  } else if (verb == "spawn") {
    RunTogether(std::atoi(rest.c_str()), [](int) {});
  } else if (verb == "startup") {
    startup_step = rest;
    Dornquil<kbt_set_startup_hook_fn>("kbt_set_startup_hook")(RunStartupStep);
  } else if (verb == "mapping") {
    auto set = Dornquil<kbt_set_mapping_fn>("kbt_set_mapping");
    if (rest == "null") set(1, 0);
    else if (rest == "ordinal") set(1, 1);
    else if (rest == "name") set(0, 0);
    else return false;
  } else if (verb == "attempts") {
    Say("attempts %ld", host::TakeCounts().attempts);
  } else if (verb == "setpath") {
    std::string path = host::CurrentSearchPath() + kSeparator;
    path.append(static_cast<std::size_t>(std::atoi(rest.c_str())) - path.size(), 'p');
    host::SetSearchPath(path);
  } else if (verb == "pathlen") {
    std::string path = host::CurrentSearchPath();
    Say("PATH length %zu, first %s", path.size(), path.substr(0, path.find(kSeparator)).c_str());
  } else if (verb == "pathshape") {
    Say("%s", SearchPathShape().c_str());
  } else if (verb == "race") {
    race_threads = std::atoi(rest.c_str());
    last_call = Dornquil<kbt_last_call_fn>("kbt_last_call");
    RunTogether(race_threads, RaceBody);
    Say("race: %ld reached, %ld not called, %ld wrong", race_tally.reached.load(),
        race_tally.not_called.load(), race_tally.wrong.load());
  } else if (verb == "sweep") {
    auto map_count = Dornquil<dornquil_map_count_fn>("dornquil_map_count");
    kbt_call* last = Dornquil<kbt_last_call_fn>("kbt_last_call")();
    long bound = 0, unbound = 0, wrong = 0;
    for (const Row& row : kRows) {
      std::memset(last, 0, sizeof *last);
      long maps = map_count();
      Reach reach = Judge(row, *last, Invoke(host::BridgeExport(bridge, row.name), row.kind));
      bool mapped = map_count() != maps;
      if (reach == Reach::reached && !mapped) ++bound;
      else if (reach == Reach::not_called && mapped) ++unbound;
      else ++wrong;
    }
    Say("sweep: %ld bound, %ld unbound, %ld wrong", bound, unbound, wrong);
  } else if (verb == "selftrace") {
    int status = host::RunTraceTool(Arguments(rest), true);
    if (status == host::kCollecting) Say("selftrace collecting");
    else Say("selftrace exit %d", status);
  } else if (verb == "watch") {
    Watch(Arguments(rest));
  } else if (verb == "mapfile") {
    Say("mapfile %s", host::MapBridgeFile() ? "ok" : "failed");
  } else if (verb == "loadcopy") {
    last_copy = host::LoadBridgeCopy(rest);
    Say("loadcopy %s", last_copy != nullptr ? "ok" : "failed");
  } else if (verb == "awaitcopy") {
    // A tool of the test's sets the copy loaded last from outside, in its
    // own time.
    unsigned char* flag = last_copy != nullptr ? host::BridgeFlag(last_copy, rest.c_str()) : nullptr;
    int poll = 0;
    for (; flag != nullptr && poll < 60000 && __atomic_load_n(flag, __ATOMIC_SEQ_CST) == 0; ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (flag == nullptr || poll == 60000) Say("awaitcopy %s not set", rest.c_str());
  } else if (verb == "replace") {
    Say("replace %s", host::ReplaceBridgeFile(rest) ? "ok" : "failed");
  } else if (verb == "stopcollector") {
    Say("collector exit %d", host::StopCollector());
  } else if (verb == "tracelist") {
    Say("tracelist exit %d", host::RunTraceTool({"--list"}, false));
  } else if (verb == "pid") {
    Say("pid %lu", host::ProcessId());
  } else if (verb == "memory") {
    Say("memory %llu kB", static_cast<unsigned long long>(host::MemoryInUse() / 1024));
  } else if (verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
  } else if (verb == "awaitfile") {
    AwaitFile(rest);
  } else if (verb == "latewrite") {
    std::uint64_t count = 0;
    long whole = WriteLate(rest, &count);
    if (whole < 0) Say("latewrite: no trace buffer");
    else Say("latewrite %ld of %llu", whole, static_cast<unsigned long long>(count));
  } else if (verb == "setuid") {
    Say("setuid %s", host::ChangeUser(static_cast<unsigned>(std::atol(rest.c_str()))) ? "ok" : "failed");
  } else if (verb == "note") {
  } else if (verb == "forge") {
    std::string field = rest.substr(0, rest.find('='));
    Say("forge %s %s", field.c_str(), Forge(field, rest.substr(rest.find('=') + 1)) ? "ok" : "failed");
  } else if (verb == "buffered" || verb == "closefds" || verb == "plainout") {
    // Taken before the first step runs.
  } else if (verb == "exec") {
    host::ExecuteSelf(Arguments(rest));
    Say("exec failed");
  } else if (verb == "child") {
    Say("child exit %d", host::RunChildHost(Arguments(rest)));
  } else if (verb == "orphan") {
    Say("orphan %ld", host::StartOrphan(std::atoi(rest.c_str())));
  } else if (verb == "nullout" || verb == "closeout") {
    if (!host::ReplaceStandardOutput(rest)) Say("%s failed", verb.c_str());
  } else if (verb == "die") {
    if (rest != "kill" && rest != "crash") return false;
    host::DieAbruptly(rest == "crash");
  } else if (verb == "debugged") {
    Say("debugged %d heapflags %x", host::DebuggerPresent() ? 1 : 0, host::HeapCheckFlags());
  } else if (verb == "filter") {
    if (!host::CrashIntoFilter(std::atoi(rest.c_str()))) Say("filter not set");
  } else if (verb == "throws") {
    long count = std::atol(rest.c_str()), whole = 0;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) whole += ThrowAndCatch(i) ? 1 : 0;
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    Say("caught %ld of %ld", whole, count);
    std::fprintf(stderr, "thrown %ld times: %.2f us a throw\n", count, spent.count() / static_cast<double>(count ? count : 1));
  } else if (verb == "throwing") {
    // Started before the bridge was loaded.
  } else if (verb == "debugout") {
    long count = std::atol(rest.c_str());
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) host::DebugOutput("scenario host\n");
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "debug output %ld times: %.2f us a line\n", count, spent.count() / static_cast<double>(count ? count : 1));
  } else if (verb == "bridge") {
    Say("bridge %s", host::BridgeIsLoaded() ? "loaded" : "unloaded");
  } else if (verb == "unload") {
    host::UnloadBridge(bridge);
    bridge = nullptr;
  } else if (verb == "load") {
    bridge = host::LoadBridge();
    if (bridge == nullptr) Say("bridge not loaded");
    else host::InstallCounters(bridge);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Unbuffered, so that the lines of both streams keep their order when
  // the driver merges them (a C runtime may buffer stderr into a file).
  // A first step "buffered" leaves standard error fully buffered instead,
  // as a C runtime keeps it for a file by default on Windows.
  // A first step "closefds" closes every inherited descriptor before the
  // bridge is loaded.
  // A first step "plainout" leaves standard output as the C runtime sets
  // it up, as a host that does nothing about it has it.
  // A first step "throwing:N" starts N threads that throw and catch C++
  // exceptions without end before the bridge is loaded (so that a tool
  // that starts this host meets them in flight); one caught wrong ends
  // the host with status 4, and at the end it says "throwing held".
  if (argc > 1 && std::strncmp(argv[1], "throwing:", 9) == 0) StartThrowing(std::atoi(argv[1] + 9));
  bool buffered = argc > 1 && std::strcmp(argv[1], "buffered") == 0;
  if (argc > 1 && std::strcmp(argv[1], "closefds") == 0) host::CloseInheritedDescriptors();
  if (argc <= 1 || std::strcmp(argv[1], "plainout") != 0) std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, buffered ? _IOFBF : _IONBF, buffered ? BUFSIZ : 0);
  bridge = host::LoadBridge();
  if (bridge == nullptr) {
    Say("bridge not loaded");
    return 2;
  }
  host::InstallCounters(bridge);
  Dornquil<kbt_set_hook_fn>("kbt_set_hook")(Hook);
  for (int i = 1; i < argc; ++i) {
    if (!RunStep(argv[i])) {
      Say("bad step %s", argv[i]);
      return 2;
    }
  }
  return 0;
}
