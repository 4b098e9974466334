// kelbridge-trace: the command line.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <thread>
#include <exception>
#include <string>
#include <vector>

#include "command_line.h"
#include "kelbridge/version.h"
#include "trace_tool.h"

#if defined(_WIN32)
#  include <windows.h>
#  include <shellapi.h>
#endif

namespace kelbridge::trace_tool {

// The size check counts the terminator, so the longest name accepted is kBufferNameSize - 1 bytes.
// The returned bytes include that terminator, so an empty name still gives one zero byte;
// WriteBufferName relies on this when it writes bytes[0] last.
std::vector<unsigned char> BufferNameBytes(const std::string& name) {
  if (name.size() + 1 > kBufferNameSize) {
    throw Failure{"the trace buffer's name '" + name + "' is longer than the " + std::to_string(kBufferNameSize - 1) +
                  " bytes a bridge takes"};
  }
  return std::vector<unsigned char>(name.c_str(), name.c_str() + name.size() + 1);
}

// The state starts as gone, and only holds and unseen raise it to live. For the other holders the
// text is a reason, which LinesGoTo wraps as "lost (...)". The user matters only for lesser; for
// the rest CollectorOf may pass a zero it never looked up.
Collecting CollectingOf(Holder holder, const std::string& destination, std::uint64_t collector, unsigned long user) {
  const std::string tool = "kelbridge-trace " + std::to_string(collector);
  Collecting collecting;
  collecting.state = Collecting::gone;
  switch (holder) {
    case Holder::holds:
      collecting.state = Collecting::live;
      collecting.text = destination + " (collected by " + tool + ")";
      break;
    case Holder::lesser:
      collecting.text = "collected by " + tool + " of user " + std::to_string(user) +
                        ", which root's tool takes over (into " + destination + ")";
      break;
    case Holder::unseen:
      collecting.state = Collecting::live;
      collecting.text = destination + " (collected by " + tool + ", another user's, not verified)";
      break;
    case Holder::gone:
      collecting.text = tool + ", which collected them, is gone";
      break;
    case Holder::other:
      collecting.text = "its trace buffer names process " + std::to_string(collector) +
                        " as its collector, which is no kelbridge-trace of this installation holding it: forged";
      break;
  }
  return collecting;
}

// The text is ignored for state none: no buffer is named, so the lines go to standard output.
std::string LinesGoTo(const Collecting& collecting) {
  switch (collecting.state) {
    case Collecting::live:
      return collecting.text;
    case Collecting::gone:
      return "lost (" + collecting.text + ")";
    case Collecting::none:
      break;
  }
  return "standard output";
}

const char kBridgeDropped[] =
    "the bridge could not hand them over (a buffer it could not map: no room in its address space, or another layout)";

// The bound is a billion lines a second for each processor. After 9 s on 8 processors it is (9 +
// 1) * 1e9 * 8 = 8e10. The added second keeps the bound above zero for a new process, or one whose
// age was read as 0.
bool PlausibleDropped(std::uint64_t dropped, double age_seconds) {
  // hardware_concurrency returns 0 when the number is unknown, which would make every count above
  // zero implausible.
  const double processors = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<double>(dropped) <= (age_seconds + 1) * 1e9 * processors;
}

std::string DroppedLine(std::uint64_t dropped, double age_seconds) {
  if (dropped == 0) return "";
  if (!PlausibleDropped(dropped, age_seconds)) {
    return "trace lines the bridge dropped: a count that cannot be true (" + std::to_string(dropped) +
           "): something else wrote there";
  }
  return "trace lines the bridge dropped: " + std::to_string(dropped) +
         " (it could not map the buffer named, or its collector was gone)";
}

// An empty now means standard output, and only then is output() asked what that is, with none
// standing in for an empty answer. With before "lost (x)", now empty and a pipe found, the line
// reads "trace lines: lost (x) -> standard output (a pipe)". When nothing changes there is no
// arrow.
std::string LinesLine(const std::string& before, const std::string& now, bool tracing,
                      const std::function<std::string()>& output, const std::string& none) {
  std::string lines = before;
  std::string after = now.empty() ? "standard output" : now;
  if (after != before) lines += " -> " + after;
  if (!now.empty()) return "trace lines: " + lines;
  std::string found = output();
  lines += " (" + (found.empty() ? none : found) + ")";
  bool nowhere = found.empty() || found == "/dev/null" || found == "the device NUL";
  // With no tracing switch on there are no lines to lose, so a closed or null output is shown but
  // not warned about.
  if (tracing && nowhere) {
    std::fflush(stdout);
    std::fprintf(stderr, "kelbridge-trace: warning: the trace lines are lost (standard output is %s); give -o FILE\n",
                 found.empty() ? none.c_str() : found.c_str());
  }
  return "trace lines: " + lines;
}

// Words are not quoted, so "a b" and "c" join to the same text as "a", "b" and "c": this is for
// display, not for splitting again.
std::string JoinedWords(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// Doubles from the minimum while the next size still fits the lanes' share of the memory. Starting
// at 1024 with room for 5000 slots, it would stop at 4096, as 8192 is too many. The minimum is
// returned even when it does not fit.
std::uint32_t LaneSlotsFor(unsigned mib) {
  const std::uint64_t fit = (std::uint64_t{mib} << 20) / (std::uint64_t{trace_buffer::kLanes} * sizeof(trace_buffer::Slot));
  std::uint32_t slots = trace_buffer::kMinLaneSlots;
  while (slots < trace_buffer::kMaxLaneSlots && std::uint64_t{slots} * 2 <= fit) slots *= 2;
  return slots;
}

// Moves the line output out of the collection, so a caller must test collection.lines before this
// call and the returned collector after it. The tally stays owned by Run and is null when no
// summary, timeline or report was asked for.
std::unique_ptr<Collector> StartCollecting(Collection& collection, const BufferOwner& owner) {
  auto collector = std::make_unique<Collector>(std::move(collection.lines), owner, collection.lane_slots, collection.whole);
  collector->Observe(collection.calls);
  return collector;
}

// Lost lines or a tally fault turn a status of 0 into kLinesLost; any other status is returned as
// it is. A host that ended with 3 still gives 3, with the messages printed.
int CollectedStatus(const Collector& collector, int status, CallTally* calls, const std::string& inside) {
  bool more = false;
  const std::uint64_t counted = collector.LostCount(&more);
  // The tally is finished with the collector's lost count, so the count has to be taken first.
  std::string fault = calls != nullptr ? calls->Finish(counted, more, inside) : "";
  std::string lost = collector.LostLine();
  if (!fault.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "kelbridge-trace: %s\n", fault.c_str());
  }
  if (lost.empty()) return fault.empty() || status != 0 ? status : kLinesLost;
  std::fflush(stdout);
  std::fprintf(stderr, "kelbridge-trace: %s\n", lost.c_str());
  // A host's own failure says more than the lost lines do.
  return status == 0 ? kLinesLost : status;
}

}  // namespace kelbridge::trace_tool

namespace {

using kelbridge::trace_tool::Command;
using kelbridge::trace_tool::Failure;

int Run(const std::vector<std::string>& arguments) {
#if defined(_WIN32)
  // Tested before ParseCommandLine, so this switch and what follows it never reach the ordinary
  // parser.
  if (!arguments.empty() && arguments[0] == kelbridge::trace_tool::kReaperSwitch) {
    return kelbridge::trace_tool::RunReaper(arguments);
  }
#endif
  Command command = kelbridge::trace_tool::ParseCommandLine(arguments);
  switch (command.form) {
    case Command::Form::help:
      std::fputs(kelbridge::trace_tool::kUsage, stdout);
      return 0;
    case Command::Form::version:
      std::puts("kelbridge-trace " KELBRIDGE_VERSION);
      return 0;
    case Command::Form::list:
      return kelbridge::trace_tool::ListRunning();
    case Command::Form::running:
    case Command::Form::start:
      break;
  }
  // Nothing is switched on or started before every file is known to be
  // writable.
  using kelbridge::trace_tool::OpenLineOutput;
  using kelbridge::trace_tool::OutputUse;
  kelbridge::trace_tool::Collection collection;
  std::unique_ptr<kelbridge::trace_tool::CallTally> calls;
  // StartTraced starts a collector only when collection.lines is set, so a command that collects
  // without an output file still gets one, from DiscardLines.
  if (command.Collects()) {
    collection.lines = command.has_output ? OpenLineOutput(command.output) : kelbridge::trace_tool::DiscardLines();
    if (command.buffer_mib != 0) {
      collection.lane_slots = kelbridge::trace_tool::LaneSlotsFor(command.buffer_mib);
      collection.whole = true;
    }
  }
  if (command.summary || !command.timeline.empty() || !command.report.empty()) {
    std::unique_ptr<kelbridge::trace_tool::LineOutput> summary_file, timeline, report;
    if (!command.summary_file.empty()) summary_file = OpenLineOutput(command.summary_file, OutputUse{"--summary=", "the summary", false});
    if (!command.timeline.empty()) timeline = OpenLineOutput(command.timeline, OutputUse{"--timeline", "the timeline", true});
    if (!command.report.empty()) report = OpenLineOutput(command.report, OutputUse{"--report", "the report", true});
    // The factor is widened before the shift: 4096 MiB is 2^32 bytes, one more than 32 bits can
    // hold.
    calls = std::make_unique<kelbridge::trace_tool::CallTally>(command.summary, std::move(summary_file), std::move(timeline),
                                                               std::uint64_t{command.timeline_warn_mib} << 20);
    calls->ReportTo(std::move(report));
    calls->SortBy(command.sort);
    if (command.by_thread) calls->ByThread();
    // A borrowed pointer: calls lives in this frame, which outlasts the ChangeRunning or
    // StartTraced call that uses it.
    collection.calls = calls.get();
  }
  if (command.form == Command::Form::running) {
    return kelbridge::trace_tool::ChangeRunning(command.pid, command.settings, std::move(collection));
  }
  return kelbridge::trace_tool::StartTraced(command.host, command.settings, std::move(collection));
}

// The arguments as the tool reads them: on Windows from the wide command
// line, in UTF-8, so that a FILE or a host of any name is taken whole.
std::vector<std::string> Arguments(int argc, char** argv) {
#if defined(_WIN32)
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the wide command line cannot be split, control falls through to the plain argv below.
  if (wide != nullptr) {
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) {
      // A length of -1 makes the size include the terminator: a word of one two-byte character
      // gives 3, and the resize below cuts the text back to 2. A failed conversion gives 0, and
      // the word becomes empty.
      int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
      std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
      WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
      text.resize(std::strlen(text.c_str()));
      arguments.push_back(text);
    }
    LocalFree(wide);
    return arguments;
  }
#endif
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace

// Failures thrown anywhere below end here as one line on standard error and status 2.
int main(int argc, char** argv) {
  try {
    return Run(Arguments(argc, argv));
  } catch (const Failure& failure) {
    // Flushed first so that what was already printed, such as the switches written before a failed
    // write, comes ahead of the error when both streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "kelbridge-trace: %s\n", failure.message.c_str());
    return 2;
  } catch (const std::exception& error) {
    // Out of memory, or a library's own failure: still one line and 2.
    std::fflush(stdout);
    std::fprintf(stderr, "kelbridge-trace: %s\n", error.what());
    return 2;
  }
}
