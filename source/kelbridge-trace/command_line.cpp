#include "command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cstdlib>

#include "calls.h"

namespace kelbridge::trace_tool {

const char kUsage[] =
    "usage: kelbridge-trace [--vek] [--get-set] [--break-on-exit-cockup] [--buffered] [-o FILE [--timestamps]]\n"
    "                       [--summary[=FILE]] [--timeline FILE.json [--timeline-warn MIB]] [--report FILE.html]\n"
    "                       [--sort COLUMN] [--by-thread] [--buffer-size MIB] -- HOST [ARGS...]\n"
    "       kelbridge-trace --pid PID [--vek on|off] [--get-set on|off] [--break-on-exit-cockup on|off]\n"
    "                       [--buffered] [-o FILE [--timestamps on|off]] [--summary[=FILE]] [--timeline FILE.json]\n"
    "                       [--timeline-warn MIB] [--report FILE.html] [--sort COLUMN] [--by-thread]\n"
    "                       [--buffer-size MIB]\n"
    "       kelbridge-trace --list | --help | -h | --version\n"
    "Starts HOST with the chosen trace switches of kelbridge set before any of its exports\n"
    "runs, or changes them in the running process PID (with none given, prints its switches).\n"
    "The options come in any order, before the --.\n"
    "The trace lines go to the host's standard output.  With -o FILE (--output FILE) the\n"
    "tool collects them instead and writes them to FILE itself, with its own rights; -o -\n"
    "writes them to the tool's own standard output.  --timestamps starts each line there\n"
    "with a monotonic time in seconds and microseconds and the writing thread's id.\n"
    "--summary prints, once the tool stops, the calls, time and threads of each traced export\n"
    "(to standard error, or to FILE); --timeline writes each traced call as an event of the\n"
    "trace event format (JSON), for Perfetto or a browser's trace viewer, and says so once\n"
    "it is past --timeline-warn MiB (1024); --report writes both as one page for a browser.\n"
    "--sort orders the summary by self (the default), total, calls, errors, max, p99 or\n"
    "name; --by-thread adds a table of the threads.\n"
    "Each collects\n"
    "the lines; without -o they are then written nowhere else.  --buffer-size sets the\n"
    "buffer that holds the collected lines until the tool writes them, taken whole (else\n"
    "up to 64 MiB, growing with the lines).\n"
    "The start form collects until the host ends; the pid form until the host ends or the\n"
    "tool is interrupted (Ctrl-C, SIGTERM), when it sets back the switches it changed, so\n"
    "that the host's lines go to its own standard output again.\n"
    "A trace switch turned on also turns on traceFlushLines, so that each trace line on\n"
    "standard output is flushed as it is written; --buffered leaves the lines to the stream's\n"
    "buffering instead (in the pid form it turns traceFlushLines off).\n"
    "--list shows the running processes that have the bridge loaded, with their switches.\n"
    "Exit status: the host's in the start form, 0 for the others, 2 for an error, 3 in\n"
    "place of a 0 when trace lines were lost (said on standard error with how many and why).\n";

namespace {

[[noreturn]] void Usage(const std::string& message) { throw Failure{message + " (see kelbridge-trace --help)"}; }

// The switch options, as each form takes them: a flag to start with, or
// on|off in a running host.
struct SwitchOption {
  const char* name;
  int which;
};
const SwitchOption kSwitchOptions[] = {{"--vek", kVek},
                                       {"--get-set", kGetSet},
                                       {"--break-on-exit-cockup", kBreak},
                                       {"--timestamps", kTimestamps}};

bool IsRunningForm(const std::vector<std::string>& options) {
  return std::any_of(options.begin(), options.end(),
                     [](const std::string& word) { return word == "--pid" || word.rfind("--pid=", 0) == 0; });
}

// A trace switch that the tool turns on brings the flush switch with it:
// a trace is read when something went wrong, and then a line left in the
// bridge's buffer is a line in the wrong place, or lost with the host.
// --buffered keeps the stream's own buffering, or in a running host
// returns to it (at load the switch is off, so a started host needs no
// write).
void ChooseFlushing(Settings& settings, bool buffered, bool running) {
  if (buffered) {
    if (running) settings.value[kFlush] = 0;
  } else if (settings.value[kVek] == 1 || settings.value[kGetSet] == 1) {
    settings.value[kFlush] = 1;
  }
}

}  // namespace

namespace {

// The options as getopt_long reads them, the switch options as each form
// takes them: a flag to start with, on|off in a running host.
enum : int { kHelp = 'h', kOutput = 'o', kVersion = 256, kList, kBuffered, kPid, kSummary, kTimeline, kTimelineWarn, kReport, kSort, kByThread, kBufferSize, kSwitchBase };

std::vector<option> Table(bool running) {
  std::vector<option> table = {{"help", no_argument, nullptr, kHelp},         {"version", no_argument, nullptr, kVersion},
                               {"list", no_argument, nullptr, kList},         {"buffered", no_argument, nullptr, kBuffered},
                               {"pid", required_argument, nullptr, kPid},     {"output", required_argument, nullptr, kOutput},
                               {"summary", optional_argument, nullptr, kSummary},
                               {"timeline", required_argument, nullptr, kTimeline},
                               {"timeline-warn", required_argument, nullptr, kTimelineWarn},
                               {"report", required_argument, nullptr, kReport},
                               {"sort", required_argument, nullptr, kSort},
                               {"by-thread", no_argument, nullptr, kByThread},
                               {"buffer-size", required_argument, nullptr, kBufferSize}};
  for (const SwitchOption& entry : kSwitchOptions) {
    table.push_back({entry.name + 2, running ? required_argument : no_argument, nullptr, kSwitchBase + entry.which});
  }
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

const char* NameOf(const std::vector<option>& table, int value) {
  for (const option& entry : table) {
    if (entry.name != nullptr && entry.val == value) return entry.name;
  }
  return "";
}

// Each of the tool's outputs goes to a file of its own: two of them in
// one file would leave neither readable.
void RefuseSharedFiles(const Command& command) {
  const std::pair<const char*, std::string> outputs[] = {
      {"-o", command.has_output && command.output != "-" ? command.output : ""},
      {"--summary=", command.summary_file},
      {"--timeline", command.timeline},
      {"--report", command.report}};
  for (std::size_t i = 0; i < std::size(outputs); ++i) {
    for (std::size_t j = i + 1; j < std::size(outputs); ++j) {
      if (!outputs[i].second.empty() && outputs[i].second == outputs[j].second) {
        Usage("'" + outputs[i].second + "' is given to both " + outputs[i].first + " and " + outputs[j].first +
              ": give each its own file");
      }
    }
  }
}

}  // namespace

Command ParseCommandLine(const std::vector<std::string>& arguments) {
  auto dashes = std::find(arguments.begin(), arguments.end(), "--");
  std::vector<std::string> options(arguments.begin(), dashes);
  const bool running = IsRunningForm(options);
  const std::vector<option> table = Table(running);
  // getopt_long reads a C argument vector: the program's name, then the
  // options up to the --.
  std::vector<std::string> words = {"kelbridge-trace"};
  words.insert(words.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  Command command;
  bool help = false, version = false, list = false, buffered = false, has_pid = false, timeline_warn = false, sorted = false;
  int flag[kSwitchCount] = {};
  opterr = 0;
  optind = 0;  // a fresh scan, GNU and BSD alike
  // "+": the first word that is no option ends the options; ":": a missing
  // value is told from an unknown option.
  for (int got; (got = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), "+:ho:", table.data(), nullptr)) != -1;) {
    switch (got) {
      case kHelp: help = true; break;
      case kVersion: version = true; break;
      case kList: list = true; break;
      case kBuffered: buffered = true; break;
      case kPid:
        has_pid = true;
        command.pid = optarg;
        break;
      case kOutput:
        command.has_output = true;
        command.output = optarg;
        break;
      case kSummary:
        command.summary = true;
        if (optarg != nullptr && *optarg == '\0') Usage("--summary= names no file: give one, or leave out the =");
        command.summary_file = optarg != nullptr ? optarg : "";
        break;
      case kTimeline:
        if (*optarg == '\0') Usage("--timeline '' names no file");
        command.timeline = optarg;
        break;
      case kSort: {
        const std::string key = optarg;
        if (std::find(std::begin(kSortColumns), std::end(kSortColumns), key) == std::end(kSortColumns)) {
          Usage("--sort takes self, total, calls, errors, max, p99 or name, not '" + key + "'");
        }
        command.sort = key;
        sorted = true;
        break;
      }
      case kByThread: command.by_thread = true; break;
      case kReport:
        if (*optarg == '\0') Usage("--report '' names no file");
        command.report = optarg;
        break;
      case kTimelineWarn: {
        char* end = nullptr;
        unsigned long mib = std::strtoul(optarg, &end, 10);
        if (*optarg < '1' || *optarg > '9' || *end != '\0' || mib > 1024u * 1024u) {
          Usage("--timeline-warn takes the timeline's size in MiB, 1 to 1048576");
        }
        command.timeline_warn_mib = static_cast<unsigned>(mib);
        timeline_warn = true;
        break;
      }
      case kBufferSize: {
        char* end = nullptr;
        unsigned long mib = std::strtoul(optarg, &end, 10);
        if (*optarg < '1' || *optarg > '9' || *end != '\0' || mib > kMaxBufferMiB) {
          Usage("--buffer-size takes the buffer's MiB, 1 to " + std::to_string(kMaxBufferMiB));
        }
        command.buffer_mib = static_cast<unsigned>(mib);
        break;
      }
      case ':':
        if (optopt == kBufferSize) Usage("--buffer-size needs the buffer's MiB, for example --buffer-size 256");
        if (optopt == kOutput) Usage("-o needs a file, or - for the tool's standard output");
        if (optopt == kPid) Usage("--pid needs a process id");
        if (optopt == kTimeline) Usage("--timeline needs a file, for example --timeline trace.json");
        if (optopt == kSort) Usage("--sort needs a column: self, total, calls, errors, max, p99 or name");
        if (optopt == kReport) Usage("--report needs a file, for example --report run.html");
        if (optopt == kTimelineWarn) Usage("--timeline-warn needs a size in MiB, for example --timeline-warn 512");
        Usage(std::string("--") + NameOf(table, optopt) + " needs on or off");
      case '?':
        Usage("unknown option '" + std::string(optopt != 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                                            : words[static_cast<std::size_t>(optind - 1)]) +
              "'");
      default: {
        int which = got - kSwitchBase;
        if (!running) {
          flag[which] = 1;
        } else if (std::string(optarg) == "on" || std::string(optarg) == "off") {
          command.settings.value[which] = std::string(optarg) == "on" ? 1 : 0;
        } else {
          Usage(std::string("--") + NameOf(table, got) + " needs on or off");
        }
      }
    }
  }
  if (optind < static_cast<int>(words.size())) {
    Usage("'" + words[static_cast<std::size_t>(optind)] + "' is not an option: the host to start comes after --");
  }
  const bool alone = options.size() == 1 && dashes == arguments.end();
  if (help || version || list) {
    if (!alone) Usage(std::string(help ? "--help" : version ? "--version" : "--list") + " takes no other option");
    command.form = help ? Command::Form::help : version ? Command::Form::version : Command::Form::list;
    return command;
  }
  if (command.buffer_mib != 0 && !command.Collects()) Usage("--buffer-size needs -o FILE, --summary, --timeline or --report");
  if (timeline_warn && command.timeline.empty()) Usage("--timeline-warn needs --timeline FILE.json");
  if ((sorted || command.by_thread) && !command.summary && command.report.empty()) {
    Usage(std::string(sorted ? "--sort" : "--by-thread") + " needs --summary or --report");
  }
  RefuseSharedFiles(command);
  if (command.has_output && command.output.empty()) {
    Usage("-o '' names no file: give a file, or - for the tool's standard output");
  }
  if (running) {
    if (dashes != arguments.end()) Usage("--pid starts no host: leave out the -- and what follows it");
    if (!has_pid) Usage("--pid needs a process id");
    command.form = Command::Form::running;
    if (command.settings.value[kTimestamps] >= 0 && !command.has_output) Usage("--timestamps needs -o FILE");
    ChooseFlushing(command.settings, buffered, true);
    return command;
  }
  if (dashes == arguments.end() || dashes + 1 == arguments.end()) Usage("no host to start: give -- HOST [ARGS...]");
  command.host.assign(dashes + 1, arguments.end());
  bool chosen = false;
  for (const SwitchOption& entry : kSwitchOptions) {
    if (flag[entry.which] == 0) continue;
    command.settings.value[entry.which] = 1;
    chosen = chosen || entry.which != kTimestamps;
  }
  if (!chosen) Usage("choose at least one of --vek, --get-set, --break-on-exit-cockup");
  // The host's standard output keeps the contract's lines exactly.
  if (flag[kTimestamps] != 0 && !command.has_output) Usage("--timestamps needs -o FILE");
  ChooseFlushing(command.settings, buffered, false);
  return command;
}

}  // namespace kelbridge::trace_tool
