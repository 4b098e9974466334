// The tool's side of the trace buffer (kelbridge/frames/trace_buffer.h):
// it makes the buffer, which the host's bridge maps on its first line,
// drains the lines out of it into FILE, and counts every line it could
// not write, with why.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kelbridge/frames/trace_buffer.h"

namespace kelbridge::trace_tool {

// Where the collected lines go: FILE, or the tool's own standard output.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // FILE's absolute path, or "the standard output of kelbridge-trace".
  virtual const std::string& Name() const = 0;
  // Writes `lines`, whole lines only: returns how many bytes of them
  // landed, every one of them in a whole line; when that is not all of
  // them, *cause says why the rest did not.
  virtual std::size_t Write(const std::string& lines, std::string* cause) = 0;
  // Whether the last Write wrote nothing because another program holds
  // FILE locked: the lines are to be written again later.
  virtual bool Busy() const { return false; }
};

// What a file the tool writes is for, as its messages name it, and
// whether it is written afresh (a JSON document) or appended to.
struct OutputUse {
  const char* option;
  const char* what;
  bool replace;
};
inline constexpr OutputUse kTraceFile{"-o", "the trace", false};

// FILE as `use.option` names it ("-" for the tool's standard output),
// created for the tool's user if it is not there (never world-writable)
// or appended to: never through a symbolic link, and a regular file only.
// Throws Failure naming FILE.
std::unique_ptr<LineOutput> OpenLineOutput(const std::string& file, const OutputUse& use = kTraceFile);

// The shared memory of one buffer, mapped into the tool.
class BufferMemory {
 public:
  virtual ~BufferMemory() = default;
  // The name by which the host's bridge maps it.
  virtual const std::string& Name() const = 0;
  virtual trace_buffer::Header* Header() = 0;
  // Runs `access` over the memory; false when the memory was taken away
  // under it (a host that cut the buffer's file short).
  virtual bool Guarded(const std::function<void()>& access) = 0;
  // The user whose file the buffer is, where the system has owners of
  // files (else 0): a host that changes to another user cannot open it.
  virtual unsigned long Owner() const { return 0; }
  // Gives the `bytes` at `offset` their memory, where the system gives a
  // buffer's memory only as it is asked for (else all of it is there from
  // the start); false, with *why, when there is none to have.
  virtual bool Provide(std::uint64_t offset, std::uint64_t bytes, std::string* why) = 0;
  // Whether Provide gives anything: false where the memory is the
  // buffer's whole from the start.
  virtual bool ProvidedOnDemand() const = 0;
};

// Which process the buffer is made for: on Linux its pid (its user may
// open the buffer, through its own root directory), 0 for one the tool
// starts itself; on Windows its process handle, or null.
struct BufferOwner {
  unsigned long pid = 0;
  void* process = nullptr;
};

// Makes a buffer of `bytes` for `owner`, with the memory of its first
// `provided` bytes, or throws Failure.
std::unique_ptr<BufferMemory> MakeBufferMemory(const BufferOwner& owner, std::uint64_t bytes, std::uint64_t provided);

// What else sees each whole line the collector takes, in the order the
// bridge wrote them (the summary and the timeline).
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  virtual void Take(const trace_buffer::Slot& line) = 0;
  // Called before the lines taken so far are written to FILE: what the
  // observer writes of them goes out first (while it keeps up), so that a
  // tool killed at any moment leaves no call in FILE that the observer's
  // output lacks.
  virtual void Flush() {}
  // Lines of the lane were lost here: no call of its threads may be
  // paired across this point.
  virtual void Gap(std::uint32_t /*lane*/) {}
};

// Waits until the word at `word` is woken or no longer holds `value`, at
// most `longest`.
void WaitForWake(std::uint32_t* word, std::uint32_t value, std::chrono::milliseconds longest);

// No FILE: the lines are taken for an observer only.
std::unique_ptr<LineOutput> DiscardLines();

class Collector {
 public:
  // The default lanes: each holds 65,536 lines (4 MiB), enough for one
  // thread's burst while the tool waits its turn on a busy machine.
  static constexpr std::uint32_t kDefaultLaneSlots = 1u << 16;
  // Unless `whole`, a lane has memory for this many slots (64 KiB) to
  // start with, four times as many each time its lines reach half of
  // them, up to all of its slots.
  static constexpr std::uint32_t kFirstReadySlots = 1u << 10;
  // How long a writer may hold a claimed line unfinished before the lines
  // behind it flow on without it.
  static constexpr std::chrono::milliseconds kStallBound{500};

  Collector(std::unique_ptr<LineOutput> output, const BufferOwner& owner, std::uint32_t lane_slots = kDefaultLaneSlots,
            bool whole = false);
  const std::string& BufferName() const { return memory_->Name(); }
  const std::string& OutputName() const { return output_->Name(); }
  // Shows every whole line to `observer` too, which outlives the
  // collector's draining; the bridge then stamps every line with its time
  // and thread.  Before the buffer is named to the host.
  void Observe(LineObserver* observer);

  // Moves every whole line now in the buffer to the output; true when any
  // moved.
  bool Drain();
  // Once a Drain moved nothing: sleeps the longer the longer the host has
  // written nothing (1 ms, after 0.1 s 10 ms, after 1 s 50 ms), and a
  // bridge whose lane fills up meanwhile wakes it where the system can.
  // RestMilliseconds gives the time for a loop that waits on something
  // else, and marks nothing.
  void Rest();
  std::uint32_t RestMilliseconds();
  // Once no more lines can come: drains, and counts what was claimed but
  // never finished as lost, `unfinished` saying why.  A FILE that another
  // program holds locked is waited for, up to kLockPatience or a stop.
  void Finish(const std::string& unfinished);
  static constexpr std::chrono::seconds kLockPatience{30};
  static constexpr std::chrono::seconds kFinalDrain{2};

  // How many copies of the bridge have mapped the buffer.
  std::uint32_t Bridges() const;
  // The user whose file the buffer is (0 where files have no owner).
  unsigned long BufferUser() const { return memory_->Owner(); }
  // Whether a count of lines could be true of the time since the buffer
  // was made: no writer drops more than a line a nanosecond on each
  // processor.
  bool Plausible(std::uint64_t count) const;
  // Lines lost elsewhere, counted there.
  void LoseCounted(const std::string& why, std::uint64_t lines) { Lose(why, lines); }
  // Lines are lost that the tool cannot count, `why` says why.
  void LoseUncounted(const std::string& why) { uncounted_ = why; }

  std::uint64_t Written() const { return written_; }
  // The lines known to be lost; *more says whether others were lost that
  // nobody could count.
  std::uint64_t LostCount(bool* more) const;
  // The one line that says how many lines were lost and why; "" when none.
  std::string LostLine() const;

 private:
  void Lose(const std::string& why, std::uint64_t lines);
  void Take(const trace_buffer::Slot& slot);
  bool DrainSlots();
  trace_buffer::Slot* LaneSlots(std::uint32_t lane);
  void TakeGaps(std::uint32_t lane);
  void PassGap(std::uint32_t lane);
  bool PassedOver(std::uint32_t lane, trace_buffer::Slot& next, std::uint64_t free);
  void ProvideLanes();
  std::uint64_t ReadyOf(std::uint32_t lane);
  bool MakeReady(std::uint32_t lane, std::uint64_t slots);
  void WritePending();
  void WaitForOutput(std::chrono::steady_clock::time_point until);
  std::uint64_t LostFull(std::string* forged) const;

  std::unique_ptr<LineOutput> output_;
  std::unique_ptr<BufferMemory> memory_;
  // Each lane's reading: the tool's own, never the host's word.
  struct LaneState {
    std::uint64_t position = 0;  // the next position to read
    std::uint64_t stalled_at = ~std::uint64_t{0};
    std::chrono::steady_clock::time_point stalled_since;
    std::uint64_t ready = 0;  // the slots from the lane's start that have memory
    // The positions whose lines may follow a dropped line, first to last
    // (none while gap_from is past gap_until).
    std::uint64_t gap_from = ~std::uint64_t{0};
    std::uint64_t gap_until = 0;
  };
  std::uint32_t lane_slots_;
  unsigned shift_;
  LaneState lanes_[trace_buffer::kLanes];
  std::uint64_t written_ = 0;
  std::string pending_;
  std::map<std::string, std::uint64_t> lost_;  // by cause
  std::string broken_;                         // why the buffer cannot be read any more
  LineObserver* observer_ = nullptr;
  std::string uncounted_;  // why lines are lost that nobody counted
  unsigned idle_ = 0;      // rests since a line last moved
  bool was_busy_ = false;  // FILE was locked by another program for a time
  bool gave_up_ = false;   // and the tool stopped waiting for it
  std::string unprovided_;  // why a lane could not have more memory, once it could not
  std::chrono::steady_clock::time_point provide_again_;
  std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
};

}  // namespace kelbridge::trace_tool
