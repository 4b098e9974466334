#include "collector.h"

#include <algorithm>
#include <atomic>
#include <cstring>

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
const char kMalformed[] = "they were not whole lines in the buffer (something else wrote there)";
const char kTakenAway[] = "the host cut the trace buffer short";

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

// The line a slot holds, as the bridge would have printed it, with the
// time and thread first when it carries them; false for anything else.
bool AppendLine(std::string& text, const Slot& slot) {
  if (slot.length == 0 || slot.length > trace_buffer::kTextSize || slot.label > trace_buffer::kEnter ||
      slot.point > trace_buffer::kAfter) {
    return false;
  }
  for (std::size_t i = 0; i < slot.length; ++i) {
    if (slot.text[i] <= ' ' || slot.text[i] > '~') return false;
  }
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

Collector::Collector(std::unique_ptr<LineOutput> output, const BufferOwner& owner, std::uint32_t slots)
    : output_(std::move(output)), slots_(slots) {
  memory_ = MakeBufferMemory(owner, trace_buffer::BufferSize(slots_));
  pending_.reserve(kBatch + 256);
  Header* header = memory_->Header();
  std::memcpy(header->magic, trace_buffer::kMagic, sizeof header->magic);
  header->version = trace_buffer::kVersion;
  header->header_size = trace_buffer::kHeaderSize;
  header->slot_size = sizeof(Slot);
  header->slot_count = slots_;
  CopyText(header->name, memory_->Name());
  CopyText(header->destination, output_->Name());
  Slot* slot = Slots(header);
  for (std::uint32_t i = 0; i < slots_; ++i) slot[i].sequence = i;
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
  } else if (observer_ != nullptr) {
    observer_->Take(slot);
  }
}

void Collector::WritePending() {
  if (pending_.empty()) return;
  std::string cause;
  std::size_t landed = output_->Write(pending_, &cause);
  written_ += static_cast<std::uint64_t>(std::count(pending_.begin(), pending_.begin() + static_cast<long>(landed), '\n'));
  Lose(cause, static_cast<std::uint64_t>(std::count(pending_.begin() + static_cast<long>(landed), pending_.end(), '\n')));
  pending_.clear();
}

// Takes the whole lines that follow the tool's position, in order, and
// gives their slots back for the next lap; stops at the first slot that is
// not yet whole.
bool Collector::DrainSlots() {
  Header* header = memory_->Header();
  Slot* slot = Slots(header);
  const std::uint64_t mask = slots_ - 1;
  bool moved = false;
  for (std::uint32_t taken = 0; taken < slots_; ++taken) {
    Slot& next = slot[position_ & mask];
    if (Shared(next.sequence).load(std::memory_order_acquire) != position_ + 1) break;
    // The slots ahead are read next: their lines are fetched meanwhile.
    __builtin_prefetch(&slot[(position_ + 8) & mask]);
    Slot copy;
    std::memcpy(static_cast<void*>(&copy), &next, sizeof copy);
    Shared(next.sequence).store(position_ + slots_, std::memory_order_release);
    ++position_;
    moved = true;
    Take(copy);
    if (pending_.size() >= kBatch) WritePending();
  }
  Shared(header->drained).store(position_, std::memory_order_relaxed);
  return moved;
}

bool Collector::Drain() {
  if (!broken_.empty()) return false;
  bool moved = false;
  if (!memory_->Guarded([&] { moved = DrainSlots(); })) broken_ = kTakenAway;
  WritePending();
  return moved;
}

void Collector::Finish(const std::string& unfinished) {
  Drain();
  if (!broken_.empty()) return;
  // Past a slot that a writer claimed and never finished, later ones may
  // be whole: each is taken or counted, up to what was claimed.
  bool read = memory_->Guarded([&] {
    Header* header = memory_->Header();
    Slot* slot = Slots(header);
    std::uint64_t claimed = Shared(header->claimed).load(std::memory_order_acquire);
    if (claimed - position_ > slots_) {
      broken_ = "something else wrote over the trace buffer's count of lines";
      return;
    }
    while (position_ != claimed) {
      Slot& next = slot[position_ & (slots_ - 1)];
      if (Shared(next.sequence).load(std::memory_order_acquire) == position_ + 1) {
        Slot copy;
        std::memcpy(static_cast<void*>(&copy), &next, sizeof copy);
        Take(copy);
      } else {
        Lose(unfinished, 1);
      }
      ++position_;
    }
  });
  if (!read) broken_ = kTakenAway;
  WritePending();
}

std::uint64_t Collector::LostCount() const {
  std::uint64_t lost = 0;
  for (const auto& [why, lines] : lost_) lost += lines;
  std::uint64_t full = 0;
  if (!memory_->Guarded([&] { full = Shared(memory_->Header()->lost_full).load(std::memory_order_relaxed); })) {
    full = 0;
  }
  return lost + full + (broken_.empty() ? 0 : 1);
}

std::string Collector::LostLine() const {
  std::map<std::string, std::uint64_t> lost = lost_;
  std::uint64_t full = 0;
  if (memory_->Guarded([&] { full = Shared(memory_->Header()->lost_full).load(std::memory_order_relaxed); })) {
    if (full > 0) lost[kFull] += full;
  }
  if (lost.empty() && broken_.empty()) return "";
  std::uint64_t total = 0;
  for (const auto& [why, lines] : lost) total += lines;
  std::string line = std::to_string(total) + (total == 1 ? " trace line" : " trace lines") + " lost";
  if (!broken_.empty()) line += (total > 0 ? " and more, how many is not known, because " : ", how many is not known, because ") + broken_;
  const char* joiner = ": ";
  for (const auto& [why, lines] : lost) {
    line += joiner + std::to_string(lines) + " because " + why;
    joiner = "; ";
  }
  return line;
}

}  // namespace kelbridge::trace_tool
