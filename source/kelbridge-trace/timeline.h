// The timeline: each traced call as a complete event of the trace event
// format (JSON) that trace viewers open, made and written by a thread of
// its own, so that the thread that drains the trace buffer only hands
// each call over, as a few numbers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector.h"

namespace kelbridge::trace_tool {

class TimelineWriter {
 public:
  // The events go to `output`, which is said once to grow past
  // `warn_bytes`.
  TimelineWriter(std::unique_ptr<LineOutput> output, std::uint64_t warn_bytes);
  // Unfinished (the tool failed), the thread stops where it is.
  ~TimelineWriter();
  TimelineWriter(const TimelineWriter&) = delete;
  TimelineWriter& operator=(const TimelineWriter&) = delete;

  // The host whose calls these are, before its first call.
  void SetProcess(unsigned long pid, const std::string& command);
  // An export's events' text up to their start, made once an export; a
  // call names its export by it.
  const std::string* Export(std::string_view name);
  // One call that ended, its times in nanoseconds.
  void Add(const std::string* export_text, std::uint64_t thread, std::uint64_t start, std::uint64_t duration);
  // Before FILE takes the lines of the calls added so far: waits until
  // they are written, while the thread keeps up.  Behind by more than
  // kWaitedBacklog calls (a burst), or stalled, it does not wait: FILE
  // goes first and the timeline catches up after, so that it never holds
  // up the drain.
  void Flush();
  // Writes every call added and the closing label, `label` added to it;
  // "" or why the timeline is not whole.
  std::string Finish(const std::string& label);

  // The calls the timeline holds (about 150 bytes each), the calls the
  // thread may be behind by (32 bytes each, twice that held at most: past
  // them, calls are left out), and how far behind it may be for Flush to
  // wait.
  static constexpr std::uint64_t kMaxEvents = 5000000;
  static constexpr std::uint64_t kMaxBacklog = std::uint64_t{1} << 18;
  static constexpr std::uint64_t kWaitedBacklog = std::uint64_t{1} << 16;

 private:
  struct Call {
    const std::string* name;  // one of names_
    std::uint64_t thread, start, duration;
  };
  bool HandOver();  // whether it woke the writing thread
  void Run();
  void Format(const Call& call);
  const std::string& ThreadText(std::uint64_t thread);
  void Write();

  // The draining thread's.
  std::deque<std::string> names_;  // never moved, so that the writing thread reads them as they are
  std::vector<Call> added_;        // not yet handed over
  std::string text_;               // the text before them, not yet handed over
  std::uint64_t handed_ = 0;
  std::uint64_t room_ = 0;                    // calls the backlog has room for, at least
  std::uint64_t taken_ = 0;                   // calls added, up to kMaxEvents
  std::uint64_t past_max_ = 0, behind_ = 0;  // calls left out

  // Both threads', under mutex_ (but the counts).  Each thread's own
  // members lie on cache lines of their own (64 bytes here), so that the
  // one's writing does not slow the other down.
  alignas(64) std::mutex mutex_;
  std::condition_variable more_, done_;
  std::vector<Call> queued_;
  std::string head_;    // the text before the next calls queued
  std::string labels_;  // the closing label's, after the last
  unsigned long pid_ = 0;
  bool finishing_ = false, stopping_ = false;
  bool asleep_ = false;                    // the writing thread waits to be woken
  std::atomic<std::uint64_t> offered_{0};  // calls handed over
  std::atomic<std::uint64_t> written_{0};  // and written

  // The writing thread's (the draining thread's once it has ended).
  alignas(64) std::unique_ptr<LineOutput> output_;
  std::string events_;
  std::string fault_;
  std::uint64_t bytes_ = 0;
  std::uint64_t warn_bytes_;
  unsigned long event_pid_ = 0;
  std::map<std::uint64_t, std::string> thread_text_;  // by thread: its events' text after the duration
  std::uint64_t last_thread_ = ~std::uint64_t{0};
  const std::string* last_text_ = nullptr;
  std::thread thread_;
};

}  // namespace kelbridge::trace_tool
