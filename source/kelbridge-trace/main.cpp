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
    "usage: kelbridge-trace [--vek] [--get-set] [--break-on-exit-cockup] [--buffered] -- HOST [ARGS...]\n"
    "       kelbridge-trace --pid PID [--vek on|off] [--get-set on|off] [--break-on-exit-cockup on|off] [--buffered]\n"
    "       kelbridge-trace --list | --help | -h | --version\n"
    "Starts HOST with the chosen trace switches of kelbridge set before any of its exports\n"
    "runs, or changes them in the running process PID (with none given, prints all five bytes).\n"
    "A trace switch turned on also turns on traceFlushLines, so that each trace line is\n"
    "flushed as it is written; --buffered leaves the lines to the stream's buffering instead\n"
    "(in the pid form it turns traceFlushLines off).\n"
    "--list shows the running processes that have the bridge loaded, with their switches.\n"
    "Exit status: the host's in the start form, 0 for the others, 2 for an error.\n";

struct Option {
  const char* name;
  int which;
};
const Option kOptions[] = {{"--vek", kelbridge::trace_tool::kVek},
                           {"--get-set", kelbridge::trace_tool::kGetSet},
                           {"--break-on-exit-cockup", kelbridge::trace_tool::kBreak}};

const Option* FindOption(const char* text) {
  for (const Option& option : kOptions) {
    if (std::strcmp(text, option.name) == 0) return &option;
  }
  return nullptr;
}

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
  if (buffered) {
    if (running) settings.value[kFlush] = 0;
  } else if (settings.value[kelbridge::trace_tool::kVek] == 1 || settings.value[kelbridge::trace_tool::kGetSet] == 1) {
    settings.value[kFlush] = 1;
  }
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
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
      const Option* option = FindOption(args[i].c_str());
      if (option == nullptr) Usage("unknown option '" + args[i] + "'");
      if (i + 1 >= args.size() || (args[i + 1] != "on" && args[i + 1] != "off")) {
        Usage(args[i] + " needs on or off");
      }
      settings.value[option->which] = args[++i] == "on" ? 1 : 0;
    }
    ChooseFlushing(settings, buffered, true);
    kelbridge::trace_tool::ChangeRunning(args[1], settings);
    return 0;
  }
  std::size_t i = 0;
  bool buffered = false;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == kBuffered) {
      buffered = true;
      continue;
    }
    const Option* option = FindOption(args[i].c_str());
    if (option == nullptr) Usage("unknown option '" + args[i] + "'");
    settings.value[option->which] = 1;
  }
  if (i == args.size() || i + 1 == args.size()) Usage("no host to start: give -- HOST [ARGS...]");
  if (!settings.Any()) Usage("choose at least one of --vek, --get-set, --break-on-exit-cockup");
  ChooseFlushing(settings, buffered, false);
  return kelbridge::trace_tool::StartTraced(std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()),
                                            settings);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Failure& failure) {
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
