#include "calls.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "host_text.h"
#include "report.h"

namespace kelbridge::trace_tool {

namespace {

double Us(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e3; }

std::string CallsRow(const SummaryRow& row) {
  char text[256];
  std::snprintf(text, sizeof text, "%7.2f %12.3f %12.3f %10" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8zu  %s\n", row.share,
                Us(row.self), Us(row.total), row.calls, row.errors, row.unwound, row.threads, row.name.c_str());
  return text;
}

template <typename Counts>
std::uint64_t SumOfCalls(const Counts& counts) {
  std::uint64_t sum = 0;
  for (const auto& [key, count] : counts) sum += count.calls;
  return sum;
}

std::string Calls(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " call" : " calls"); }

// A stack pointer below another of the same thread: the stack is deeper
// there (the low 32 bits compared as a difference, which holds for any
// two places of one stack).
bool Below(std::uint32_t stack, std::uint32_t other) { return static_cast<std::int32_t>(stack - other) < 0; }

}  // namespace

CallTally::CallTally(bool summary, std::unique_ptr<LineOutput> summary_file, std::unique_ptr<LineOutput> timeline,
                     std::uint64_t timeline_warn_bytes)
    : summary_(summary), summary_file_(std::move(summary_file)) {
  if (timeline) timeline_ = std::make_unique<TimelineWriter>(std::move(timeline), timeline_warn_bytes);
}

void CallTally::SetProcess(unsigned long pid, const std::string& command) {
  pid_ = pid;
  command_ = command;
  if (timeline_) timeline_->SetProcess(pid, command);
}

void CallTally::Take(const trace_buffer::Slot& line) {
  // A line without its time (0: a host that wrote its own buffer) does not
  // stretch the run.
  if (line.time != 0) {
    first_time_ = std::min(first_time_, line.time);
    last_time_ = std::max(last_time_, line.time);
  }
  std::vector<Open>* open_calls = OpenOf(line.thread);
  if (open_calls == nullptr) {
    cut_ += line.point == trace_buffer::kBefore ? 1 : 0;
    return;
  }
  std::vector<Open>& open = *open_calls;
  // The export, by the name as the line has it: the collector lets only
  // the traced exports' names through, so they are few.
  const std::string_view text(line.text, line.length);
  auto known = totals_.find(text);
  if (known == totals_.end()) known = totals_.emplace(std::string(text), Totals{}).first;
  const std::string& name = known->first;
  // A line at or above the innermost open call shows that the thread has
  // left the calls begun inside it past the depth followed.
  if (open.empty() || !Below(line.stack, open.back().stack)) last_open_->deeper = 0;
  if (line.point == trace_buffer::kBefore) {
    Unwind(open, line.stack, nullptr);
    known->second.binding += line.binding;
    if (open.size() >= kMaxDepth) {
      ++cut_;
      ++last_open_->deeper;
      return;
    }
    open.push_back({&name, line.time, line.stack, line.binding});
    return;
  }
  // The after point ends its thread's innermost open call, when that is
  // the call made at its stack pointer.
  Unwind(open, line.stack, &name);
  if (open.empty() || open.back().stack != line.stack) {
    // The after point of a call left out past the depth followed, of one
    // already counted as cut, or of one whose before point a gap took, or
    // of one traced from its middle.
    if (last_open_->deeper > 0) {
      --last_open_->deeper;
      return;
    }
    std::vector<const std::string*>& cut = last_open_->cut;
    auto counted = std::find(cut.rbegin(), cut.rend(), &name);
    if (counted != cut.rend()) {
      cut.erase(std::next(counted).base());
    } else if (lane_gaps_[trace_buffer::LaneOf(line.thread)] != 0) {
      ++cut_by_loss_[name];
    } else {
      ++unbegun_;
    }
    return;
  }
  const Open begun = open.back();
  open.pop_back();
  // A call that reached no routine is an error of its export, not a call
  // of its routine.
  if ((line.flags & (trace_buffer::kNoLibrary | trace_buffer::kNoRoutine)) != 0) {
    Errors& errors = errors_[name][(line.flags & trace_buffer::kNoLibrary) != 0 ? "its library could not be loaded"
                                                                                 : "the routine was not found"];
    ++errors.calls;
    errors.binding += begun.binding;
    known->second.binding -= begun.binding;
    return;
  }
  std::uint64_t start = begun.start, nested = begun.nested;
  std::uint64_t took = line.time >= start ? line.time - start : 0;
  // The call that this one was nested in spent that time in it.
  if (!open.empty()) open.back().nested += took;
  Ended(name, known->second, line.thread, start, line.time, nested, open.size());
}

// The calls of a thread that a line made at `stack` shows it has left
// without their after points, by an exception or a longjmp: those made
// below it, whose stack was given back, and those made at it unless this
// is the after point of the call made there (`ends`, its export; null for
// a before point, which makes a new call there).
void CallTally::Unwind(std::vector<Open>& open, std::uint32_t stack, const std::string* ends) {
  while (!open.empty()) {
    const Open& call = open.back();
    const bool left = Below(call.stack, stack) || (call.stack == stack && call.name != ends);
    if (!left) return;
    ++totals_.find(*call.name)->second.unwound;
    open.pop_back();
  }
}

// The thread's open calls, or null past the threads the tool follows.
// The calls open on the thread are cut, once, at each gap of its lane
// since the thread's last line (a gap costs the tool no more than a count).
auto CallTally::OpenOf(std::uint64_t thread) -> std::vector<Open>* {
  if (thread != last_thread_) {
    auto found = open_.find(thread);
    if (found == open_.end()) {
      if (open_.size() >= kMaxThreads) return nullptr;
      found = open_.emplace(thread, ThreadCalls{{}, lane_gaps_[trace_buffer::LaneOf(thread)], {}}).first;
    }
    last_thread_ = thread;
    last_open_ = &found->second;
  }
  Cut(*last_open_, trace_buffer::LaneOf(thread));
  return &last_open_->open;
}

void CallTally::Cut(ThreadCalls& calls, std::uint32_t lane) {
  if (calls.gaps == lane_gaps_[lane]) return;
  calls.gaps = lane_gaps_[lane];
  if (calls.open.empty()) return;
  calls.cut.clear();
  for (const Open& call : calls.open) {
    ++cut_by_loss_[*call.name];
    calls.cut.push_back(call.name);
  }
  calls.open.clear();
}

void CallTally::Gap(std::uint32_t lane) {
  ++lane_gaps_[lane % trace_buffer::kLanes];
}

void CallTally::Ended(const std::string& name, Totals& totals, std::uint64_t thread, std::uint64_t start,
                      std::uint64_t end, std::uint64_t nested, std::size_t depth) {
  std::uint64_t took = end >= start ? end - start : 0;
  ++totals.calls;
  totals.nanoseconds += took;
  totals.self += took > nested ? took - nested : 0;
  totals.longest = std::max(totals.longest, took);
  totals.shortest = std::min(totals.shortest, took);
  totals.durations.Add(took);
  // The thread's own tally: Ended follows the line of its thread.
  if (last_open_ != nullptr && last_thread_ == thread) {
    ++last_open_->calls;
    last_open_->self += took > nested ? took - nested : 0;
  }
  if (thread != totals.last_thread) {
    totals.threads.insert(thread);
    totals.last_thread = thread;
  }
  if (report_) Report(name, thread, start, took, depth);
  if (!timeline_) return;
  // The timeline's own thread makes the event: this one drains the lines.
  if (totals.event_prefix == nullptr) totals.event_prefix = timeline_->Export(name);
  timeline_->Add(totals.event_prefix, thread, start, took);
}

// The calls that lost lines cut, for the timeline's closing label.
std::string CallTally::CutLabel() const {
  if (cut_by_loss_.empty()) return "";
  std::string label = "; cut by lost lines, left out:";
  for (const auto& [name, count] : cut_by_loss_) label += " " + JsonText(name) + " " + std::to_string(count);
  return label;
}

std::string CallTally::FinishTimeline() { return timeline_ ? timeline_->Finish(CutLabel()) : ""; }

void CallTally::Durations::Add(std::uint64_t nanoseconds) {
  std::size_t bucket = Bucket(nanoseconds);
  if (counts_.size() <= bucket) counts_.resize(bucket + 1);
  ++counts_[bucket];
}

std::size_t CallTally::Durations::Bucket(std::uint64_t nanoseconds) {
  if (nanoseconds < 16) return static_cast<std::size_t>(nanoseconds);
  int power = 63 - __builtin_clzll(nanoseconds);  // 4 and up
  std::size_t step = static_cast<std::size_t>((nanoseconds >> (power - 4)) & 15u);
  return 16 + static_cast<std::size_t>(power - 4) * 16 + step;
}

std::uint64_t CallTally::Durations::Ceiling(std::size_t bucket) {
  if (bucket < 16) return bucket;
  std::size_t power = (bucket - 16) / 16 + 4, step = (bucket - 16) % 16;
  return ((std::uint64_t{16} + step + 1) << (power - 4)) - 1;
}

std::uint64_t CallTally::Durations::Quantile(double quantile, std::uint64_t calls) const {
  auto wanted = static_cast<std::uint64_t>(quantile * static_cast<double>(calls) + 0.999999);
  std::uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < counts_.size(); ++bucket) {
    seen += counts_[bucket];
    if (seen >= std::max<std::uint64_t>(wanted, 1)) return Ceiling(bucket);
  }
  return counts_.empty() ? 0 : Ceiling(counts_.size() - 1);
}

// One row an export, sorted by self time, and the total row last: each
// export's share of the time inside traced calls is from its self time,
// so that a call nested in another is counted once, and the total row no
// more than the threads spent.  The percentiles are within 1/16.
std::vector<SummaryRow> CallTally::Rows() const {
  std::vector<SummaryRow> rows;
  SummaryRow all{"total"};
  std::set<std::uint64_t> all_threads;
  auto errors_of = [&](const std::string& name) {
    auto found = errors_.find(name);
    return found == errors_.end() ? std::uint64_t{0} : SumOfCalls(found->second);
  };
  for (const auto& [name, totals] : totals_) {
    all.unwound += totals.unwound;
    all.binding += totals.binding;
    // A row none of whose calls ended still shows what they did: reach
    // no routine, unwind, or bind the row first.
    if (totals.calls == 0) {
      if (errors_of(name) > 0 || totals.unwound > 0 || totals.binding > 0) {
        rows.push_back({name, 0.0, 0, 0, 0, errors_of(name), totals.unwound, 0, totals.binding});
      }
      continue;
    }
    SummaryRow row{name, 0.0, totals.self, totals.nanoseconds, totals.calls, errors_of(name), totals.unwound,
                   totals.threads.size(), totals.binding};
    auto within = [&](std::uint64_t value) { return std::clamp(value, totals.shortest, totals.longest); };
    row.shortest = totals.shortest;
    row.median = within(totals.durations.Quantile(0.50, totals.calls));
    row.p95 = within(totals.durations.Quantile(0.95, totals.calls));
    row.p99 = within(totals.durations.Quantile(0.99, totals.calls));
    row.longest = totals.longest;
    rows.push_back(row);
    all.self += totals.self;
    all.calls += totals.calls;
    all_threads.insert(totals.threads.begin(), totals.threads.end());
  }
  // The chosen column, largest first (names in order), ties by name.
  static_assert(std::size(kSortColumns) == 7, "each column below");
  auto key = [this](const SummaryRow& row) -> std::uint64_t {
    if (sort_ == "total") return row.total;
    if (sort_ == "calls") return row.calls;
    if (sort_ == "errors") return row.errors;
    if (sort_ == "max") return row.longest;
    if (sort_ == "p99") return row.p99;
    if (sort_ == "name") return 0;
    return row.self;
  };
  std::sort(rows.begin(), rows.end(), [&](const SummaryRow& a, const SummaryRow& b) {
    return key(a) != key(b) ? key(a) > key(b) : a.name < b.name;
  });
  const auto called = std::count_if(rows.begin(), rows.end(), [](const SummaryRow& row) { return row.calls > 0; });
  for (SummaryRow& row : rows) {
    row.share = row.calls == 0 ? 0.0
                : all.self == 0 ? 100.0 / static_cast<double>(called)
                                : 100.0 * static_cast<double>(row.self) / static_cast<double>(all.self);
    all.errors += row.errors;
  }
  all.share = called == 0 ? 0.0 : 100.0;
  all.total = all.self;
  all.threads = all_threads.size();
  rows.push_back(all);
  return rows;
}

std::string CallTally::Title() const {
  return "the traced calls of process " + std::to_string(pid_) + (command_.empty() ? "" : " (" + Shown(command_) + ")");
}

std::string CallTally::Summary(std::uint64_t lost, bool more_lost) const {
  const std::vector<SummaryRow> rows = Rows();
  const std::vector<std::string> notes = Notes(rows, lost, more_lost);
  std::string text = "kelbridge-trace: " + Title() + "\n";
  text += " % self    self (us)   total (us)      calls   errors  unwound  threads  export\n";
  for (const SummaryRow& row : rows) text += CallsRow(row);
  // Each export's calls one by one: the shortest, the median, the 95th and
  // 99th percentiles, the longest and the average.
  if (rows.back().calls > 0) {
    text += "   min (us)    p50 (us)    p95 (us)    p99 (us)    max (us)    avg (us)  export\n";
    for (const SummaryRow& row : rows) {
      if (row.calls == 0 || &row == &rows.back()) continue;
      char line[256];
      std::snprintf(line, sizeof line, "%11.3f %11.3f %11.3f %11.3f %11.3f %11.3f  %s\n", Us(row.shortest),
                    Us(row.median), Us(row.p95), Us(row.p99), Us(row.longest),
                    Us(row.total) / static_cast<double>(row.calls), row.name.c_str());
      text += line;
    }
  }
  if (by_thread_) text += ThreadsTable();
  for (const std::string& note : notes) text += note + "\n";
  return text;
}

// Each thread that ended a call: its calls, their self time, and the share
// of the run it spent inside traced calls, busiest first.
std::string CallTally::ThreadsTable() const {
  std::vector<std::pair<std::uint64_t, const ThreadCalls*>> threads;
  for (const auto& [thread, calls] : open_) {
    if (calls.calls > 0) threads.emplace_back(thread, &calls);
  }
  std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) {
    return a.second->self != b.second->self ? a.second->self > b.second->self : a.first < b.first;
  });
  const double wall = last_time_ > first_time_ ? static_cast<double>(last_time_ - first_time_) : 0.0;
  std::string text = "      thread      calls    self (us)  in calls (%)\n";
  for (const auto& [thread, calls] : threads) {
    char row[160];
    std::snprintf(row, sizeof row, "%12" PRIu64 " %10" PRIu64 " %12.3f %13.1f\n", thread, calls->calls, Us(calls->self),
                  wall == 0.0 ? 0.0 : std::min(100.0, 100.0 * static_cast<double>(calls->self) / wall));
    text += row;
  }
  return text;
}

// The lines below the tables: the run, then what the tables leave out
// and why, one line an export.
std::vector<std::string> CallTally::Notes(const std::vector<SummaryRow>& rows, std::uint64_t lost,
                                          bool more_lost) const {
  const SummaryRow& all = rows.back();
  std::vector<std::string> notes;
  // The run from its first trace line to its last, and how much of its
  // threads' time that was inside traced calls.
  if (last_time_ > first_time_ && all.threads > 0) {
    double wall = static_cast<double>(last_time_ - first_time_);
    double share = 100.0 * static_cast<double>(all.self) / (wall * static_cast<double>(all.threads));
    char line[160];
    std::snprintf(line, sizeof line, "run: %.6f s, first trace line to last; inside traced calls %.1f %% of %s",
                  wall / 1e9, std::min(share, 100.0),
                  all.threads == 1 ? "it" : ("the time of its " + std::to_string(all.threads) + " threads").c_str());
    notes.push_back(line);
  }
  // Calls the host was inside when its lines ended, and why they ended.
  std::map<std::string, std::pair<std::uint64_t, std::set<std::uint64_t>>> open_calls;
  for (const auto& [thread, calls] : open_) {
    if (calls.gaps != lane_gaps_[trace_buffer::LaneOf(thread)]) continue;  // cut, counted once settled
    for (const Open& call : calls.open) {
      ++open_calls[*call.name].first;
      open_calls[*call.name].second.insert(thread);
    }
  }
  for (const auto& [name, open] : open_calls) {
    notes.push_back("begun and not ended: " + name +
                    (open.first == 1 ? " in thread " + std::to_string(*open.second.begin())
                                     : ", " + Calls(open.first) + " in " + std::to_string(open.second.size()) +
                                           (open.second.size() == 1 ? " thread" : " threads")));
  }
  // Why, said once (a signal's name is long), and that whether the host
  // was still inside such a call or had left it shows only at a later
  // line of its thread.
  if (!open_calls.empty()) {
    if (!inside_.empty()) notes.push_back("why not ended: " + inside_);
    notes.push_back(
        "(a call left by an exception or longjmp shows as unwound once its thread traces a call above it)");
  }
  if (all.unwound > 0) {
    notes.push_back("unwound: " + Calls(all.unwound) +
                    " that their thread left by an exception or a longjmp: not timed");
  }
  // The time the rows spent binding before their routines ran (the first
  // call of each), which no column holds.
  const SummaryRow* longest = nullptr;
  std::size_t bound = 0;
  std::uint64_t binding = 0;
  for (const SummaryRow& row : rows) {
    if (row.binding == 0 || &row == &rows.back()) continue;
    ++bound;
    binding += row.binding;
    if (longest == nullptr || row.binding > longest->binding) longest = &row;
  }
  if (bound > 0) {
    char line[160];
    std::snprintf(line, sizeof line, "binding: %zu %s took %.3f us, the longest %s with %.3f us", bound,
                  bound == 1 ? "row" : "rows", Us(binding), longest->name.c_str(), Us(longest->binding));
    notes.push_back(line);
  }
  // Calls that reached no routine, by cause, and the time they spent
  // trying to bind their row.
  for (const auto& [name, causes] : errors_) {
    for (const auto& [cause, errors] : causes) {
      char spent[64];
      std::snprintf(spent, sizeof spent, ", %.3f us binding", Us(errors.binding));
      notes.push_back("errors: " + Calls(errors.calls) + " of " + name + ": " + cause + spent);
    }
  }
  // Calls whose Enter or Exit line was lost: none is paired with another
  // call's line, and none is in the tables or the timeline.
  for (const auto& [name, count] : cut_by_loss_) {
    notes.push_back("cut by lost lines: " + Calls(count) + " of " + name + ", left out");
  }
  if (cut_ > 0) {
    notes.push_back("left out: " + Calls(cut_) + " past " + std::to_string(kMaxThreads) +
                    " threads or nested deeper than " + std::to_string(kMaxDepth));
  }
  if (unbegun_ > 0) notes.push_back("ended and not begun: " + Calls(unbegun_) + " traced from its middle, left out");
  if (lost > 0 || more_lost) {
    notes.push_back((lost == 0 ? std::string("trace lines were")
                               : std::to_string(lost) + (lost == 1 ? " trace line was" : " trace lines were")) +
                    (lost > 0 && more_lost ? " lost, and more that nobody could count" : " lost") +
                    ": no call is paired across them");
  }
  notes.push_back("not traced: the BLAS and sparse exports, which forward with no trace points");
  return notes;
}

// Calls are kept for the report up to a bound; the tracks and exports
// are few (the threads are bounded, the names are the traced exports').
void CallTally::Report(const std::string& name, std::uint64_t thread, std::uint64_t start, std::uint64_t took,
                       std::size_t depth) {
  if (report_calls_.size() >= kMaxReportCalls) {
    ++report_cut_;
    return;
  }
  auto track = report_thread_.emplace(thread, static_cast<std::uint32_t>(report_thread_.size())).first->second;
  auto export_index = report_name_.emplace(name, static_cast<std::uint32_t>(report_name_.size())).first->second;
  report_calls_.push_back({track, export_index, start, took, static_cast<std::uint32_t>(depth)});
}

std::string CallTally::FinishReport(std::uint64_t lost, bool more_lost) {
  if (!report_) return "";
  ReportData data;
  data.title = Title();
  data.rows = Rows();
  data.notes = Notes(data.rows, lost, more_lost);
  data.threads.resize(report_thread_.size());
  for (const auto& [thread, index] : report_thread_) data.threads[index] = thread;
  data.names.resize(report_name_.size());
  for (const auto& [name, index] : report_name_) data.names[index] = name;
  data.calls = report_calls_;
  const std::uint64_t origin = first_time_ == UINT64_MAX ? 0 : first_time_;
  for (ReportCall& call : data.calls) call.start = call.start >= origin ? call.start - origin : 0;
  data.left_out = report_cut_;
  data.span = last_time_ > origin ? last_time_ - origin : 0;
  const std::string page = ReportPage(data);
  std::string cause;
  if (report_->Write(page, &cause) != page.size()) return "the report " + report_->Name() + " is not whole: " + cause;
  return "";
}

std::string CallTally::Finish(std::uint64_t lost, bool more_lost, const std::string& inside) {
  inside_ = inside;
  // The calls that gaps cut since their thread's last line.
  for (auto& [thread, calls] : open_) Cut(calls, trace_buffer::LaneOf(thread));
  std::string fault;
  if (summary_) {
    std::string text = Summary(lost, more_lost);
    if (!summary_file_) {
      std::fflush(stdout);
      std::fputs(text.c_str(), stderr);
    } else {
      std::string cause;
      if (summary_file_->Write(text, &cause) != text.size()) fault = "the summary in " + summary_file_->Name() + " is not whole: " + cause;
    }
  }
  std::string timeline = FinishTimeline();
  if (!timeline.empty()) fault += (fault.empty() ? "" : "; ") + timeline;
  std::string report = FinishReport(lost, more_lost);
  if (!report.empty()) fault += (fault.empty() ? "" : "; ") + report;
  return fault;
}

}  // namespace kelbridge::trace_tool
