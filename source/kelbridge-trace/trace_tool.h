// kelbridge-trace: sets the bridge's trace switches from outside the host,
// as a debugger would, in a host it starts or in a running one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calls.h"
#include "collector.h"
#include "switches.h"

namespace kelbridge::trace_tool {

// What to write: -1 leaves a byte alone, 0 or 1 writes it.  With
// `set_buffer`, traceBufferName becomes `buffer`: the name of a
// collector's trace buffer, or empty for the host's standard output.
struct Settings {
  bool set_buffer = false;
  std::string buffer;
  int value[kSwitchCount];
  Settings() {
    for (int& v : value) v = -1;
  }
};

// A failure the tool reports in one line and ends with status 2.
struct Failure {
  std::string message;
};

// The bytes that make `name` a bridge's traceBufferName (at most
// kBufferNameSize with its terminator, or Failure): written from the
// second on, the first last, so that a bridge that sees the first byte
// sees a whole name.
std::vector<unsigned char> BufferNameBytes(const std::string& name);

// Who takes the lines of a bridge whose traceBufferName is `name`: the
// host's standard output (none), a kelbridge-trace that collects them
// (`text` names it and its FILE), or one that is gone, so that they are
// lost.  `host_pid` is the host's, for the place its bridge opens `name`.
struct Collecting {
  enum State { none, live, gone } state = none;
  std::string text;
};
Collecting CollectorOf(const std::string& name, unsigned long host_pid);

// What the system tells of the process a buffer's header names as its
// collector: this very tool holding that buffer (root's, or a less
// privileged user's, which root's tool takes over), one this user may not
// look into, none, or another program.
enum class Holder { holds, lesser, unseen, gone, other };
// Where the lines go for each, in a person's words; `destination` is the
// header's, shown escaped.
Collecting CollectingOf(Holder holder, const std::string& destination, std::uint64_t collector, unsigned long user);

// Where a copy's lines go, for a person, from what CollectorOf says.
std::string LinesGoTo(const Collecting& collecting);

// The line that says how many lines a copy of the bridge dropped, its
// traceLinesDropped; "" for none.  A host that has run `age_seconds`
// cannot have dropped more than a line a nanosecond on each processor:
// a larger count is the host's own writing, and said so.  Why a
// collector counts such lines.
std::string DroppedLine(std::uint64_t dropped, double age_seconds);
bool PlausibleDropped(std::uint64_t dropped, double age_seconds);
extern const char kBridgeDropped[];

// Where a collecting tool puts the host's lines: `lines` takes them (FILE,
// or nowhere), and `calls`, when given, sums them up.
struct Collection {
  std::unique_ptr<LineOutput> lines;  // null: the tool does not collect
  CallTally* calls = nullptr;
  std::uint32_t lane_slots = Collector::kDefaultLaneSlots;
  bool whole = false;  // the buffer's memory all taken from the start (a size given)
};

// The slots of a lane for a buffer of `mib` MiB: the most that fit, a
// power of two within the layout's bounds.
std::uint32_t LaneSlotsFor(unsigned mib);

// A started host's words joined by blanks, as its summary names it.
std::string JoinedWords(const std::vector<std::string>& words);

// Makes the collector of `collection` for `owner`, showing the lines to
// its tally too.
std::unique_ptr<Collector> StartCollecting(Collection& collection, const BufferOwner& owner);

// The exit status of a tool that collected: `status`, or kLinesLost in
// place of a 0 when lines were lost, said in one line on standard error;
// the summary and the timeline of `calls`, when given, are written first,
// `inside` saying why the calls still open there never ended.
inline constexpr int kLinesLost = 3;
int CollectedStatus(const Collector& collector, int status, CallTally* calls, const std::string& inside);

// The pid form's last line for one copy, "trace lines: ...": where its
// lines went (`before`, a person's words), where they go now (`now`, ""
// for the host's standard output) and, for the host's standard output,
// what `output` finds it to be ("" for none, which `none` then explains).
// With `tracing` on, lost lines are warned of on standard error.
std::string LinesLine(const std::string& before, const std::string& now, bool tracing,
                      const std::function<std::string()>& output, const std::string& none);

#if defined(_WIN32)
// The tool's reaper: a process of its own that ends its buffer (marks it
// closed and resets the host's views of it) once the tool is gone, even
// killed.  The tool starts its own image with kReaperSwitch first and the
// handles the reaper inherits; main runs RunReaper on such a command line
// before anything else, and RunReaper gives its exit status, or throws
// Failure for one the tool did not make.  (On Linux the reaper is a fork.)
inline constexpr char kReaperSwitch[] = "--reaper";
int RunReaper(const std::vector<std::string>& arguments);
#endif

// Whether the tool was asked to stop (Ctrl-C, SIGTERM; on Windows Ctrl-C
// or Ctrl-Break) since WatchForStop.
void WatchForStop();
bool StopRequested();

// Starts HOST with `arguments`, sets the chosen bytes once the bridge is
// mapped and before any of its code runs, and lets the host run on at
// full speed; with `collection`, collects its trace lines there until it
// ends.  Returns the host's exit status (or kLinesLost); throws Failure.
int StartTraced(const std::vector<std::string>& host, Settings settings, Collection collection);

// Writes the chosen bytes in the running process `pid` (each switch is
// printed, before and after, as "name old -> new", or as "name value"
// when nothing is written).  With `collection`, collects the host's trace
// lines there until it ends or the tool is asked to stop, and then sets
// back the switches it changed.  Returns the exit status; throws Failure.
int ChangeRunning(const std::string& pid, Settings settings, Collection collection);

// Lists the running processes that have the bridge loaded: a line with the
// pid (the Windows pid on Windows) and the command line, and below it one
// indented line per copy of the bridge with the five bytes' values and the
// bridge's file.  Returns the exit status.
int ListRunning();

}  // namespace kelbridge::trace_tool
