#include "collector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

#include "trace_tool.h"

namespace kelbridge::trace_tool {

namespace {

using trace_buffer::Header;
using trace_buffer::Slot;

template <typename T>
std::atomic_ref<T> Shared(T& word) {
  return std::atomic_ref<T>(word);
}

// Lines are written out in batches of about this many bytes.
constexpr std::size_t kBatch = 256 * 1024;

const char kFull[] = "the buffer was full (the tool was stopped or fell behind)";
const char kFullWhileLocked[] = "the buffer was full (the tool fell behind, or waited for a FILE another program held locked)";
const char kMalformed[] = "they were not whole lines in the buffer (something else wrote there)";
const char kTakenAway[] = "the host cut the trace buffer short";
const char kStalled[] =
    "a writer stopped or died in the middle of them (a thread of the host's held up, or a forked child that ended)";

// `value` in decimal, at least `digits` of them, at `out`; returns the end.
char* PutDecimal(char* out, std::uint64_t value, int digits = 1) {
  char reversed[24];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || count < digits);
  while (count > 0) *out++ = reversed[--count];
  return out;
}

// The decorated entry names of the traced exports: the only names a
// bridge's line can carry.
const std::set<std::string, std::less<>>& TracedNames() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> all;
#define KELBRIDGE_TAIL_EXPORT(name, library, words, result, failure)
#define KELBRIDGE_HOOK_EXPORT(name)
#define KELBRIDGE_TRACED_EXPORT(name, library, words, result, trace_switch, failure) \
  all.insert("_" #name "@" + std::to_string(4 * (words)));
#include "kelbridge/exports/export_rows.h"
#include "kelbridge/exports/export_table.inc"
#undef KELBRIDGE_TAIL_EXPORT
#undef KELBRIDGE_HOOK_EXPORT
#undef KELBRIDGE_TRACED_EXPORT
#undef KELBRIDGE_EXPORT
    return all;
  }();
  return names;
}

// The line a slot holds, as the bridge would have printed it, with the
// time and thread first when it carries them; false for anything else,
// a name that is not a traced export's among it.
bool AppendLine(std::string& text, const Slot& slot) {
  if (slot.length == 0 || slot.length > trace_buffer::kTextSize || slot.label > trace_buffer::kEnter ||
      slot.point > trace_buffer::kAfter) {
    return false;
  }
  if (TracedNames().count(std::string_view(slot.text, slot.length)) == 0) return false;
  char line[128];
  char* end = line;
  if ((slot.flags & trace_buffer::kStamped) != 0) {
    const std::uint64_t micros = slot.time / 1000u;
    end = PutDecimal(end, micros / 1000000u);
    *end++ = '.';
    end = PutDecimal(end, micros % 1000000u, 6);
    *end++ = ' ';
    end = PutDecimal(end, slot.thread);
    *end++ = ' ';
  }
  if (slot.label == trace_buffer::kEnter) {
    std::memcpy(end, "Enter ", 6);
    end += 6;
  } else {
    std::memcpy(end, "Exit ", 5);
    end += 5;
  }
  std::memcpy(end, slot.text, slot.length);
  end += slot.length;
  *end++ = '\n';
  text.append(line, static_cast<std::size_t>(end - line));
  return true;
}

// `text` into a field, cut to fit and terminated.
template <std::size_t size>
void CopyText(char (&field)[size], const std::string& text) {
  std::size_t length = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, size - length);
}

Slot* Slots(Header* header) {
  return reinterpret_cast<Slot*>(reinterpret_cast<char*>(header) + trace_buffer::kHeaderSize);
}

// The lines of a tool that only sums them up: taken whole, kept nowhere.
class Discarded : public LineOutput {
 public:
  const std::string& Name() const override { return name_; }
  std::size_t Write(const std::string& lines, std::string*) override { return lines.size(); }

 private:
  std::string name_ = "the tool's summary and timeline only";
};

}  // namespace

std::unique_ptr<LineOutput> DiscardLines() { return std::make_unique<Discarded>(); }

Collector::Collector(std::unique_ptr<LineOutput> output, const BufferOwner& owner, std::uint32_t lane_slots, bool whole)
    : output_(std::move(output)), lane_slots_(lane_slots), shift_(static_cast<unsigned>(__builtin_ctz(lane_slots))) {
  const std::uint64_t size = trace_buffer::BufferSize(lane_slots_);
  memory_ = MakeBufferMemory(owner, size, whole ? size : trace_buffer::kHeaderSize);
  pending_.reserve(kBatch + 256);
  // The memory is zeroed, which is every lane empty: only the header is
  // written, so that no page of a slot is touched before a line needs it.
  Header* header = memory_->Header();
  const std::uint64_t first = whole || !memory_->ProvidedOnDemand() ? lane_slots_ : std::min(lane_slots_, kFirstReadySlots);
  for (std::uint32_t lane = 0; lane < trace_buffer::kLanes; ++lane) {
    if (!MakeReady(lane, first)) throw Failure{"cannot make the trace buffer: " + unprovided_};
  }
  std::memcpy(header->magic, trace_buffer::kMagic, sizeof header->magic);
  header->version = trace_buffer::kVersion;
  header->header_size = trace_buffer::kHeaderSize;
  header->slot_size = sizeof(Slot);
  header->lane_slots = lane_slots_;
  CopyText(header->name, memory_->Name());
  CopyText(header->destination, output_->Name());
  std::atomic_thread_fence(std::memory_order_release);
}

void Collector::Observe(LineObserver* observer) {
  observer_ = observer;
  memory_->Header()->options = observer != nullptr ? trace_buffer::kStampEveryLine : 0;
}

void Collector::Lose(const std::string& why, std::uint64_t lines) {
  if (lines > 0) lost_[why] += lines;
}

void Collector::Take(const Slot& slot) {
  if (!AppendLine(pending_, slot)) {
    Lose(kMalformed, 1);
    if (observer_ != nullptr) observer_->Gap(trace_buffer::LaneOf(slot.thread));
  } else if (observer_ != nullptr) {
    observer_->Take(slot);
  }
}

void Collector::WritePending() {
  if (observer_ != nullptr) observer_->Flush();
  if (pending_.empty()) return;
  std::string cause;
  std::size_t landed = output_->Write(pending_, &cause);
  if (output_->Busy()) {
    was_busy_ = true;
    // Kept for the next try, while the lines behind them wait in the
    // buffer; once the tool has given up waiting, lost.
    if (!gave_up_) return;
    Lose(output_->Name() + " stayed locked by another program",
         static_cast<std::uint64_t>(std::count(pending_.begin(), pending_.end(), '\n')));
    pending_.clear();
    return;
  }
  written_ += static_cast<std::uint64_t>(std::count(pending_.begin(), pending_.begin() + static_cast<long>(landed), '\n'));
  Lose(cause, static_cast<std::uint64_t>(std::count(pending_.begin() + static_cast<long>(landed), pending_.end(), '\n')));
  pending_.clear();
}

// Gives the lane the memory of its first `slots` slots, and then its
// writers (a count a writer raised meanwhile is not taken back).
bool Collector::MakeReady(std::uint32_t lane, std::uint64_t slots) {
  LaneState& state = lanes_[lane];
  const std::uint64_t start = trace_buffer::kHeaderSize + (std::uint64_t{lane} * lane_slots_ + state.ready) * sizeof(Slot);
  if (!memory_->Provide(start, (slots - state.ready) * sizeof(Slot), &unprovided_)) return false;
  state.ready = slots;
  trace_buffer::Lane& shared = memory_->Header()->lanes[lane];
  return memory_->Guarded([&] {
    std::uint64_t now = Shared(shared.ready).load(std::memory_order_acquire);
    while (now < slots && !Shared(shared.ready).compare_exchange_weak(now, slots, std::memory_order_release)) {
    }
    Shared(shared.refused).store(0, std::memory_order_relaxed);
  });
}

// The lane's ready slots, with those a writer got memory for itself
// (never more than the lane has: the count is the host's to write).
// Under the guard.
std::uint64_t Collector::ReadyOf(std::uint32_t lane) {
  LaneState& state = lanes_[lane];
  const std::uint64_t ready = Shared(memory_->Header()->lanes[lane].ready).load(std::memory_order_acquire);
  if (ready > state.ready) state.ready = std::min<std::uint64_t>(ready, lane_slots_);
  return state.ready;
}

// Each lane whose lines have reached half of its ready slots gets four
// times as many, ahead of its writers.  When the system has no more
// memory for the buffer, the lane's writers drop the lines past its ready
// slots, and the tool asks again a second later.
void Collector::ProvideLanes() {
  Header* header = memory_->Header();
  for (std::uint32_t lane = 0; lane < trace_buffer::kLanes; ++lane) {
    std::uint64_t claimed = 0, ready = 0;
    if (!memory_->Guarded([&] {
          claimed = Shared(header->lanes[lane].claimed).load(std::memory_order_relaxed);
          ready = ReadyOf(lane);
        })) {
      return;
    }
    if (ready >= lane_slots_ || claimed < ready / 2) continue;
    if (!unprovided_.empty() && std::chrono::steady_clock::now() < provide_again_) return;
    if (!MakeReady(lane, std::min<std::uint64_t>(lane_slots_, ready * 4))) {
      provide_again_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      return;
    }
  }
}

Slot* Collector::LaneSlots(std::uint32_t lane) {
  return Slots(memory_->Header()) + std::uint64_t{lane} * lane_slots_;
}

// Takes the whole lines that follow the tool's position in each lane, in
// order, and gives their slots back for the next lap; stops in a lane at
// its first slot that is not yet whole.  A slot that a writer claimed and
// has not finished within kStallBound (its thread stopped, or a forked
// child that died there) is passed over and counted, so that no writer
// holds up the lines behind it for longer.
bool Collector::DrainSlots() {
  Header* header = memory_->Header();
  const std::uint64_t mask = lane_slots_ - 1;
  bool moved = false;
  for (std::uint32_t lane = 0; lane < trace_buffer::kLanes; ++lane) {
    LaneState& state = lanes_[lane];
    Slot* slot = LaneSlots(lane);
    // The lines claimed so far, then where writers dropped a line since the
    // last pass: a writer notes its gap before it claims its next slot, so
    // each line below `claimed` that follows a gap has its gap noted by now,
    // and lines claimed later wait for the next pass.
    const std::uint64_t claimed = Shared(header->lanes[lane].claimed).load(std::memory_order_acquire);
    TakeGaps(lane);
    for (std::uint32_t taken = 0; taken < lane_slots_ && pending_.size() < kBatch; ++taken) {
      PassGap(lane);
      if (state.position >= state.ready && state.ready < lane_slots_) break;  // no memory there yet, so no line
      if (state.position >= claimed) break;
      Slot& next = slot[state.position & mask];
      const std::uint64_t free = 2 * (state.position >> shift_);
      const std::uint64_t sequence = Shared(next.sequence).load(std::memory_order_acquire);
      if (sequence != free + 1) {
        if (sequence != free || !PassedOver(lane, next, free)) break;
        moved = true;
        continue;
      }
      // The slots ahead are read next: their lines are fetched meanwhile.
      __builtin_prefetch(&slot[(state.position + 8) & mask]);
      Slot copy;
      std::memcpy(static_cast<void*>(&copy), &next, sizeof copy);
      Shared(next.sequence).store(free + 2, std::memory_order_release);
      ++state.position;
      moved = true;
      Take(copy);
      if (pending_.size() >= kBatch) WritePending();
    }
    Shared(header->lanes[lane].drained).store(state.position, std::memory_order_relaxed);
  }
  return moved;
}

// The positions the lane's writers noted a dropped line at since the last
// pass, the latest taken first: a writer notes the earliest first, so
// every drop noted lies within what the tool takes, now or at the next
// pass.  A drop whose earliest position went with an earlier pass lies
// past the tool's position.
void Collector::TakeGaps(std::uint32_t lane) {
  LaneState& state = lanes_[lane];
  trace_buffer::Lane& shared = memory_->Header()->lanes[lane];
  const std::uint64_t last = Shared(shared.last_gap).exchange(0, std::memory_order_acq_rel);
  const std::uint64_t first = Shared(shared.first_gap).exchange(0, std::memory_order_acq_rel);
  if (last == 0 && first == 0) return;
  const std::uint64_t from = first != 0 ? first - 1 : state.position;
  const std::uint64_t until = last != 0 ? last - 1 : from;
  state.gap_from = std::min(state.gap_from, std::min(from, until));
  state.gap_until = std::max(state.gap_until, std::max(from, until));
}

// Before each line at a position a dropped line may stand before, the
// observer is told: no call is paired across it.
void Collector::PassGap(std::uint32_t lane) {
  LaneState& state = lanes_[lane];
  if (state.position < state.gap_from) return;
  if (observer_ != nullptr) observer_->Gap(lane);
  if (state.position >= state.gap_until) {
    state.gap_from = ~std::uint64_t{0};
    state.gap_until = 0;
  }
}

// Whether the free slot at the lane's position, `next`, is one a writer
// claimed and has held unfinished for too long: it is then moved on to
// the next lap, counted, and passed.
bool Collector::PassedOver(std::uint32_t lane, Slot& next, std::uint64_t free) {
  LaneState& state = lanes_[lane];
  const std::uint64_t claimed = Shared(memory_->Header()->lanes[lane].claimed).load(std::memory_order_acquire);
  if (claimed - state.position - 1 >= lane_slots_) return false;  // nothing claimed there, or a count that is not true
  const auto now = std::chrono::steady_clock::now();
  if (state.stalled_at != state.position) {
    state.stalled_at = state.position;
    state.stalled_since = now;
    return false;
  }
  if (now - state.stalled_since < kStallBound) return false;
  std::uint64_t expected = free;
  if (!Shared(next.sequence).compare_exchange_strong(expected, free + 2, std::memory_order_acq_rel)) return false;
  Lose(kStalled, 1);
  if (observer_ != nullptr) observer_->Gap(lane);
  ++state.position;
  return true;
}

bool Collector::Drain() {
  if (!broken_.empty()) return false;
  WritePending();
  bool moved = false;
  if (!memory_->Guarded([&] { moved = DrainSlots(); })) broken_ = kTakenAway;
  if (broken_.empty()) ProvideLanes();
  WritePending();
  if (moved) idle_ = 0;
  return moved;
}

std::uint32_t Collector::RestMilliseconds() {
  ++idle_;
  return idle_ < 100 ? 1 : idle_ < 190 ? 10 : 50;
}

void Collector::Rest() {
  const std::uint32_t milliseconds = RestMilliseconds();
  if (milliseconds == 1 || !broken_.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return;
  }
  std::uint32_t* waits = &memory_->Header()->reader_waits;
  bool marked = memory_->Guarded([&] { Shared(*waits).store(1, std::memory_order_seq_cst); });
  // A line written just before the mark is not waited past.
  if (marked && !Drain()) WaitForWake(waits, 1, std::chrono::milliseconds(milliseconds));
  memory_->Guarded([&] { Shared(*waits).store(0, std::memory_order_relaxed); });
}

void Collector::WaitForOutput(std::chrono::steady_clock::time_point until) {
  bool said = false;
  while (!pending_.empty() && output_->Busy() && !gave_up_) {
    if (StopRequested() || std::chrono::steady_clock::now() >= until) {
      gave_up_ = true;
      break;
    }
    if (!said) {
      std::fflush(stdout);
      std::fprintf(stderr, "kelbridge-trace: %s is locked by another program: waiting for it (Ctrl-C gives up)\n",
                   output_->Name().c_str());
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    WritePending();
  }
  WritePending();
}

void Collector::Finish(const std::string& unfinished) {
  // Every whole line, FILE waited for within one bound for them all; a
  // writer that outlives the host (a forked child) is drained for a
  // moment, not for as long as it writes, and never past a stop.
  const auto until = std::chrono::steady_clock::now() + kLockPatience;
  const auto drained_by = std::chrono::steady_clock::now() + kFinalDrain;
  do {
    WaitForOutput(until);
  } while (Drain() && !StopRequested() && std::chrono::steady_clock::now() < drained_by);
  WaitForOutput(until);
  if (!broken_.empty()) return;
  // Past a slot that a writer claimed and never finished, later ones may
  // be whole: each is taken or counted, up to what was claimed.
  bool read = memory_->Guarded([&] {
    Header* header = memory_->Header();
    for (std::uint32_t lane = 0; lane < trace_buffer::kLanes; ++lane) {
      LaneState& state = lanes_[lane];
      Slot* slot = LaneSlots(lane);
      const std::uint64_t claimed = Shared(header->lanes[lane].claimed).load(std::memory_order_acquire);
      if (claimed - state.position > lane_slots_) {
        broken_ = "something else wrote over the trace buffer's count of lines";
        return;
      }
      if (claimed > ReadyOf(lane) && state.ready < lane_slots_) {
        broken_ = "something else wrote over the trace buffer's count of lines";
        return;
      }
      TakeGaps(lane);
      for (; state.position != claimed; ++state.position) {
        PassGap(lane);
        Slot& next = slot[state.position & (lane_slots_ - 1)];
        if (Shared(next.sequence).load(std::memory_order_acquire) == 2 * (state.position >> shift_) + 1) {
          Slot copy;
          std::memcpy(static_cast<void*>(&copy), &next, sizeof copy);
          Take(copy);
        } else {
          Lose(unfinished, 1);
          if (observer_ != nullptr) observer_->Gap(lane);
        }
      }
      // A line dropped after the lane's last one: its thread's open call
      // may be the one it ended.
      if (state.gap_from != ~std::uint64_t{0}) {
        state.gap_from = ~std::uint64_t{0};
        state.gap_until = 0;
        if (observer_ != nullptr) observer_->Gap(lane);
      }
    }
  });
  if (!read) broken_ = kTakenAway;
  WaitForOutput(until);
}

// No writer drops more than a line a nanosecond on each processor: a
// count beyond that since the buffer was made was written by something
// other than the bridge.
bool Collector::Plausible(std::uint64_t count) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - made_);
  const std::uint64_t processors = std::max(1u, std::thread::hardware_concurrency());
  return count / processors <= static_cast<std::uint64_t>(elapsed.count()) + 1;
}

std::uint64_t Collector::LostFull(std::string* forged) const {
  std::uint64_t full = 0;
  bool plausible = true;
  auto add = [&] {
    for (trace_buffer::Lane& lane : memory_->Header()->lanes) {
      const std::uint64_t count = Shared(lane.lost_full).load(std::memory_order_relaxed);
      plausible = plausible && Plausible(count) && full + count >= full;
      full += count;
    }
  };
  if (!memory_->Guarded(add)) return 0;
  if (plausible && Plausible(full)) return full;
  *forged = "the buffer's count of lines dropped, " + std::to_string(full) + ", cannot be true (something else wrote there)";
  return 0;
}

std::uint32_t Collector::Bridges() const {
  std::uint32_t bridges = 0;
  memory_->Guarded([&] { bridges = Shared(memory_->Header()->bridges).load(std::memory_order_relaxed); });
  return bridges;
}

std::uint64_t Collector::LostCount(bool* more) const {
  std::uint64_t lost = 0;
  for (const auto& [why, lines] : lost_) lost += lines;
  std::string forged;
  lost += LostFull(&forged);
  *more = !broken_.empty() || !forged.empty() || !uncounted_.empty();
  return lost;
}

std::string Collector::LostLine() const {
  std::map<std::string, std::uint64_t> lost = lost_;
  std::string unknown = broken_;
  std::string forged;
  if (std::uint64_t full = LostFull(&forged); full > 0) {
    lost[!unprovided_.empty() ? "the buffer was full (it could not grow: " + unprovided_ + ")"
         : was_busy_        ? kFullWhileLocked
                            : kFull] += full;
  }
  for (const std::string& more : {forged, uncounted_}) {
    if (!more.empty()) unknown += (unknown.empty() ? "" : ", and ") + more;
  }
  if (lost.empty() && unknown.empty()) return "";
  std::uint64_t total = 0;
  for (const auto& [why, lines] : lost) total += lines;
  std::string line = total == 0 ? "trace lines lost" : std::to_string(total) + (total == 1 ? " trace line" : " trace lines") + " lost";
  if (!unknown.empty()) line += (total > 0 ? " and more, how many is not known, because " : ", how many is not known, because ") + unknown;
  const char* joiner = ": ";
  for (const auto& [why, lines] : lost) {
    line += joiner + std::to_string(lines) + " because " + why;
    joiner = "; ";
  }
  return line;
}

}  // namespace kelbridge::trace_tool
