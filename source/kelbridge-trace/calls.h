// What the host did through the bridge, from the lines the tool collects:
// each call's two trace points paired per thread (by where each line
// stands, not by its label, which a toggle shared by every thread gives),
// summed per export, and each call as a complete event of a timeline in
// the trace event format (JSON) that trace viewers open.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collector.h"
#include "timeline.h"

namespace kelbridge::trace_tool {

// One export's row of the summary (or the total row): times in
// nanoseconds.
struct SummaryRow {
  std::string name;
  double share = 0.0;  // of all self time, in per cent
  std::uint64_t self = 0, total = 0, calls = 0, errors = 0;
  std::uint64_t unwound = 0;  // calls left by an exception or a longjmp
  std::size_t threads = 0;
  std::uint64_t binding = 0;  // the time its calls spent binding the row first, those that reached no routine apart
  std::uint64_t shortest = 0, median = 0, p95 = 0, p99 = 0, longest = 0;
};

// One call as the report draws it.
struct ReportCall {
  std::uint32_t thread;  // by its place among the report's threads
  std::uint32_t name;    // and exports
  std::uint64_t start;   // nanoseconds from the run's first trace line
  std::uint64_t duration;
  std::uint32_t depth;   // how many traced calls of its thread it is inside
};

// The columns the summary can be sorted by (--sort).
inline constexpr std::string_view kSortColumns[] = {"self", "total", "calls", "errors", "max", "p99", "name"};

class CallTally : public LineObserver {
 public:
  // With `summary`, a summary goes to `summary_file`, or to standard
  // error when that is null; `timeline` takes the timeline's events, or
  // is null.
  CallTally(bool summary, std::unique_ptr<LineOutput> summary_file, std::unique_ptr<LineOutput> timeline,
            std::uint64_t timeline_warn_bytes = std::uint64_t{1} << 30);

  // The host whose lines these are, for the titles and the events.
  void SetProcess(unsigned long pid, const std::string& command);
  void Take(const trace_buffer::Slot& line) override;
  // The summary's rows sorted by `key` (self, total, calls, errors, max,
  // p99 or name), and followed by a table of the threads.
  void SortBy(const std::string& key) { sort_ = key; }
  void ByThread() { by_thread_ = true; }
  // The report's page goes to `report` at the end, or nowhere when that is
  // null.
  void ReportTo(std::unique_ptr<LineOutput> report) { report_ = std::move(report); }
  // The timeline holds the calls so far (while it keeps up).
  void Flush() override {
    if (timeline_) timeline_->Flush();
  }
  // The open calls of the lane's threads are cut by the lost lines, and
  // an after point of the lane with no before point is one of theirs.
  void Gap(std::uint32_t lane) override;

  // Once no more lines come: the summary table, `lost` the lines the tool
  // could not take, whose calls it leaves out.
  std::string Summary(std::uint64_t lost, bool more_lost) const;
  // Once no more lines come: writes the summary and ends the timeline;
  // "" or why either is not whole.  `inside` says why calls still open
  // were never ended ("the host ended first").
  std::string Finish(std::uint64_t lost, bool more_lost, const std::string& inside);

 private:
  // Ends the timeline; "" or why it is not whole.
  std::string FinishTimeline();
  std::string CutLabel() const;
  struct Open {
    const std::string* name;  // a key of totals_
    std::uint64_t start;
    std::uint32_t stack;       // the host's stack pointer as it made the call (its low bits)
    std::uint64_t binding;     // the time it spent binding its row first
    std::uint64_t nested = 0;  // the time of the traced calls that ended inside it
  };
  // How long an export's calls took, in bounded memory whatever their
  // number: every duration below 16 ns its own bucket, and above, 16
  // buckets between each power of two and the next, so that a quantile
  // read from it is within 1/16 of the true one.
  class Durations {
   public:
    void Add(std::uint64_t nanoseconds);
    // The duration that a share `quantile` of the calls does not exceed.
    std::uint64_t Quantile(double quantile, std::uint64_t calls) const;

   private:
    static std::size_t Bucket(std::uint64_t nanoseconds);
    static std::uint64_t Ceiling(std::size_t bucket);
    std::vector<std::uint64_t> counts_;
  };
  struct Totals {
    std::uint64_t calls = 0;
    std::uint64_t nanoseconds = 0;  // each call's whole time
    std::uint64_t self = 0;         // less the traced calls nested in it
    std::uint64_t longest = 0;
    std::uint64_t shortest = UINT64_MAX;
    std::uint64_t unwound = 0;  // calls its thread left without their after point
    std::uint64_t binding = 0;  // nanoseconds its calls spent binding the row, before their routine
    Durations durations;
    std::set<std::uint64_t> threads;
    std::uint64_t last_thread = ~std::uint64_t{0};  // the thread of its last call, in `threads`
    const std::string* event_prefix = nullptr;  // its timeline events' text up to the start, the timeline's
  };

  void Ended(const std::string& name, Totals& totals, std::uint64_t thread, std::uint64_t start, std::uint64_t end,
             std::uint64_t nested, std::size_t depth);
  std::vector<Open>* OpenOf(std::uint64_t thread);
  void Unwind(std::vector<Open>& open, std::uint32_t stack, const std::string* ends);
  std::vector<SummaryRow> Rows() const;
  std::string Title() const;
  // `rows` end with the total row.
  std::vector<std::string> Notes(const std::vector<SummaryRow>& rows, std::uint64_t lost, bool more_lost) const;

  bool summary_;
  std::unique_ptr<LineOutput> summary_file_;
  std::unique_ptr<TimelineWriter> timeline_;
  unsigned long pid_ = 0;
  std::string command_;
  // By thread: its calls begun and not yet ended, and the gaps of its lane
  // it has been cut at.
  struct ThreadCalls {
    std::vector<Open> open;
    std::uint64_t gaps = 0;
    std::vector<const std::string*> cut;  // the exports of its calls cut last, whose after points may follow
    std::uint64_t calls = 0, self = 0;     // the calls it ended, and their self time
    std::uint64_t deeper = 0;              // calls begun inside its innermost open one past kMaxDepth, left out
  };
  std::map<std::uint64_t, ThreadCalls> open_;
  std::uint64_t lane_gaps_[trace_buffer::kLanes] = {};  // a count a lane: its threads' open calls are cut
  void Cut(ThreadCalls& calls, std::uint32_t lane);
  // By export: every export a line named, whatever became of its calls
  // (a transparent map, so that a line's name is looked up as it stands).
  std::map<std::string, Totals, std::less<>> totals_;
  std::uint64_t last_thread_ = ~std::uint64_t{0};    // the thread of the last line, and its open calls
  ThreadCalls* last_open_ = nullptr;
  std::uint64_t unbegun_ = 0;                        // calls whose before point the tool never saw
  std::map<std::string, std::uint64_t> cut_by_loss_;  // by export: calls whose Enter or Exit was lost
  // By export, the calls that reached no routine, by cause, and the time
  // they spent trying to bind the row.
  struct Errors {
    std::uint64_t calls = 0, binding = 0;
  };
  std::map<std::string, std::map<std::string, Errors>> errors_;
  std::uint64_t cut_ = 0;                            // calls past the bounds below, left out
  std::unique_ptr<LineOutput> report_;
  std::string sort_ = "self";
  bool by_thread_ = false;
  std::string ThreadsTable() const;
  // The report's calls: each thread and export by its place in these.
  std::map<std::uint64_t, std::uint32_t> report_thread_;
  std::map<std::string, std::uint32_t> report_name_;
  std::vector<ReportCall> report_calls_;
  std::uint64_t report_cut_ = 0;
  std::string FinishReport(std::uint64_t lost, bool more_lost);
  void Report(const std::string& name, std::uint64_t thread, std::uint64_t start, std::uint64_t took, std::size_t depth);
  std::string inside_;                               // why calls still open at the end were never ended
  std::uint64_t first_time_ = UINT64_MAX;            // the run's first and last trace line
  std::uint64_t last_time_ = 0;

 public:
  // What the tool keeps, whatever a host writes into its buffer: the
  // threads it follows and how deep their calls nest (the timeline has
  // bounds of its own).
  static constexpr std::size_t kMaxThreads = 16384;
  static constexpr std::size_t kMaxDepth = 32;
  static constexpr std::size_t kMaxReportCalls = 100000;
};

}  // namespace kelbridge::trace_tool
