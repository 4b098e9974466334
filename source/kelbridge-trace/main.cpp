// kelbridge-trace: the command line.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "kelbridge/version.h"
#include "trace_tool.h"

namespace {

using kelbridge::trace_tool::Failure;
using kelbridge::trace_tool::Settings;

const char kUsage[] =
    "usage: kelbridge-trace [--vek] [--get-set] [--break-on-exit-cockup] [--buffered] [-o FILE [--timestamps]]\n"
    "                       -- HOST [ARGS...]\n"
    "       kelbridge-trace --pid PID [--vek on|off] [--get-set on|off] [--break-on-exit-cockup on|off]\n"
    "                       [--buffered] [-o FILE|-] [--timestamps on|off]\n"
    "       kelbridge-trace --list | --help | -h | --version\n"
    "Starts HOST with the chosen trace switches of kelbridge set before any of its exports\n"
    "runs, or changes them in the running process PID (with none given, prints its switches).\n"
    "The trace lines go to the host's standard output; -o FILE (--output FILE) sends them to\n"
    "FILE instead, each line appended in one write, and --timestamps starts each line there\n"
    "with a monotonic time in seconds and microseconds and the writing thread's id.\n"
    "In the pid form, -o - sends them back to the host's standard output.\n"
    "A trace switch turned on also turns on traceFlushLines, so that each trace line on\n"
    "standard output is flushed as it is written; --buffered leaves the lines to the stream's\n"
    "buffering instead (in the pid form it turns traceFlushLines off).\n"
    "--list shows the running processes that have the bridge loaded, with their switches.\n"
    "Exit status: the host's in the start form, 0 for the others, 2 for an error.\n";

struct Option {
  const char* name;
  // Index into Settings::value, so one parsing path serves each option in both the start and the
  // pid form.
  int which;
};
const Option kOptions[] = {{"--vek", kelbridge::trace_tool::kVek},
                           {"--get-set", kelbridge::trace_tool::kGetSet},
                           {"--break-on-exit-cockup", kelbridge::trace_tool::kBreak},
                           {"--timestamps", kelbridge::trace_tool::kTimestamps}};

bool IsOutput(const std::string& text) { return text == "-o" || text == "--output"; }

// Matches the whole word only, so "--vek=on" gives null and the callers report it as an unknown
// option.
const Option* FindOption(const char* text) {
  for (const Option& option : kOptions) {
    if (std::strcmp(text, option.name) == 0) return &option;
  }
  return nullptr;
}

// Never returns: main catches the Failure, prints it and exits with 2. The callers rely on this,
// using a looked-up option or the next argument right after their check.
[[noreturn]] void Usage(const std::string& message) { throw Failure{message + " (see kelbridge-trace --help)"}; }

const char kBuffered[] = "--buffered";

// A trace switch that the tool turns on brings the flush switch with it:
// a trace is read when something went wrong, and then a line left in the
// bridge's buffer is a line in the wrong place, or lost with the host.
// --buffered keeps the stream's own buffering, or in a running host
// returns to it (at load the switch is off, so a started host needs no
// write).
void ChooseFlushing(Settings& settings, bool buffered, bool running) {
  using kelbridge::trace_tool::kFlush;
  // An explicit --buffered wins even when a trace switch is turned on in the same command. With
  // neither, the flush setting stays as it was.
  if (buffered) {
    if (running) settings.value[kFlush] = 0;
  } else if (settings.value[kelbridge::trace_tool::kVek] == 1 || settings.value[kelbridge::trace_tool::kGetSet] == 1) {
    settings.value[kFlush] = 1;
  }
}

}  // namespace

namespace kelbridge::trace_tool {

// The terminator is part of the result and of the limit, so a path may have at most kSinkSize - 1
// bytes. An empty path gives a single zero byte, which is how a running bridge is sent back to
// standard output.
std::vector<unsigned char> SinkBytes(const std::string& path) {
  if (path.size() + 1 > kSinkSize) {
    throw Failure{"the path '" + path + "' is longer than the " + std::to_string(kSinkSize - 1) +
                  " bytes a bridge takes: give a shorter one"};
  }
  return std::vector<unsigned char>(path.c_str(), path.c_str() + path.size() + 1);
}

std::string LinesGoTo(const std::string& sink_path) { return sink_path.empty() ? "standard output" : sink_path; }

// Builds the report line from the sink held before and the one asked for: an empty `before` with a
// new sink /tmp/a gives "trace lines: standard output -> /tmp/a". `output` describes the host's
// descriptor 1 and `none` is the wording used when it returns nothing.
std::string LinesLine(const std::string& before, const Settings& settings, bool tracing,
                      const std::function<std::string()>& output, const std::string& none) {
  std::string now = settings.set_sink ? settings.sink : before;
  std::string lines = LinesGoTo(before);
  if (now != before) lines += " -> " + LinesGoTo(now);
  // With a file as the final sink, descriptor 1 is irrelevant, so `output` is not called and no
  // warning can follow.
  if (!now.empty()) return "trace lines: " + lines;
  std::string found = output();
  lines += " (" + (found.empty() ? none : found) + ")";
  // Lost lines only matter while a line-producing switch is on, so a mere listing of switches
  // stays quiet.
  if (tracing && (found.empty() || found == "/dev/null")) {
    // Pushes out what was already printed, so the warning on stderr does not overtake it when both
    // go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "kelbridge-trace: warning: the trace lines are lost (standard output is %s); give -o FILE\n",
                 found.empty() ? none.c_str() : "/dev/null");
  }
  return "trace lines: " + lines;
}

}  // namespace kelbridge::trace_tool

namespace {

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // These forms count only as the sole argument. Combined with anything else, as in "--list
  // --vek", they fall through to the option loop and are refused as unknown.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::puts("kelbridge-trace " KELBRIDGE_VERSION);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--list") return kelbridge::trace_tool::ListRunning();
  Settings settings;
  if (!args.empty() && args[0] == "--pid") {
    if (args.size() < 2) Usage("--pid needs a process id");
    bool buffered = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == kBuffered) {
        buffered = true;
        continue;
      }
      if (IsOutput(args[i])) {
        if (i + 1 >= args.size()) Usage(args[i] + " needs a file, or - for standard output");
        settings.set_sink = true;
        // The increment consumes the value before either branch reads args[i]. An empty sink
        // together with set_sink means a return to standard output, unlike set_sink left false,
        // which keeps the present sink.
        settings.sink = args[++i] == "-" ? "" : kelbridge::trace_tool::OpenSink(args[i]);
        continue;
      }
      const Option* option = FindOption(args[i].c_str());
      if (option == nullptr) Usage("unknown option '" + args[i] + "'");
      // The value is checked before it is consumed, so a missing one is reported against its
      // option.
      if (i + 1 >= args.size() || (args[i + 1] != "on" && args[i + 1] != "off")) {
        Usage(args[i] + " needs on or off");
      }
      // A repeated option overwrites the earlier value: "--vek on --vek off" ends as 0. Switches
      // not named keep their initial setting and are only printed.
      settings.value[option->which] = args[++i] == "on" ? 1 : 0;
    }
    // Runs after the whole command line is read, so the position of --buffered among the options
    // does not matter.
    ChooseFlushing(settings, buffered, true);
    // The process id goes on as text and is validated there, so a mistake in the options is
    // reported before a bad id.
    kelbridge::trace_tool::ChangeRunning(args[1], settings);
    return 0;
  }
  std::size_t i = 0;
  bool buffered = false;
  std::string output;
  // Stops at the first "--"; everything after it belongs to the host, even words that look like
  // this tool's options.
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == kBuffered) {
      buffered = true;
      continue;
    }
    if (IsOutput(args[i])) {
      // A "--" here is taken as the separator and not as a file name, so "-o -- host" is an error.
      if (i + 1 >= args.size() || args[i + 1] == "--") Usage(args[i] + " needs a file");
      // Only remembered here; the file is opened once the rest of the command has passed its
      // checks.
      output = args[++i];
      continue;
    }
    const Option* option = FindOption(args[i].c_str());
    if (option == nullptr) Usage("unknown option '" + args[i] + "'");
    settings.value[option->which] = 1;
  }
  using kelbridge::trace_tool::kTimestamps;
  // The first test catches a missing "--", the second one with nothing after it. StartTraced reads
  // host[0], so the list it gets must not be empty.
  if (i == args.size() || i + 1 == args.size()) Usage("no host to start: give -- HOST [ARGS...]");
  bool chosen = false;
  // Timestamps only decorate lines that another switch produces, so they do not count as a choice.
  // The flush switch has no option of its own and is set later, by ChooseFlushing.
  for (int k = 0; k < kelbridge::trace_tool::kSwitchCount; ++k) chosen = chosen || (k != kTimestamps && settings.value[k] == 1);
  if (!chosen) Usage("choose at least one of --vek, --get-set, --break-on-exit-cockup");
  // The host's standard output keeps the contract's lines exactly.
  if (settings.value[kTimestamps] == 1 && output.empty()) Usage("--timestamps needs -o FILE");
  // Nothing is started before FILE is known to be writable.
  if (!output.empty()) {
    settings.set_sink = true;
    // OpenSink returns a path with its directory resolved, which the host can open from whatever
    // directory it is in.
    settings.sink = kelbridge::trace_tool::OpenSink(output);
  }
  ChooseFlushing(settings, buffered, false);
  // `i` still points at the "--", so the host's own words begin one further on.
  return kelbridge::trace_tool::StartTraced(std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()),
                                            settings);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // In the start form this is the host's own exit status, or 128 plus the signal number if a
    // signal ended it.
    return Run(argc, argv);
  } catch (const Failure& failure) {
    // Keeps output already printed ahead of the error line.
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
