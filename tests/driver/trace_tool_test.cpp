// kelbridge-trace as a user runs it: the start form around a scenario
// host, the running form from inside one (the host runs the tool on
// itself and waits for it, so no sleep orders the two), and each error:
// one line on standard error and exit status 2.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"

#if !defined(_WIN32)
#  include <signal.h>
#endif
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using harness::Installed;
using harness::Lines;
using harness::ProgramPath;
using harness::RunHost;
using harness::Scenario;
using harness::WithoutOutputFile;
using harness::BinFile;
using harness::SplitLines;

namespace fs = std::filesystem;

const std::string kStrlen = "VEK_STRLEN: map _VEK_STRLEN@8, words ok, result deadbeef00001234";
const std::string kGetOpt = "VEK_GETOPTBSM: map _VEK_GETOPTBSM@8, words ok";
// The pid form's last line for a host whose standard output is a file.
const std::string kToOutputFile = "trace lines: standard output (the file \u2026)";

// The tool, run with `arguments` under the installed fixtures.
harness::Outcome Tool(const std::vector<std::string>& arguments) {
  Scenario scenario = Installed();
  scenario.program = "kelbridge-trace";
  return RunHost(scenario, arguments);
}

TEST(TraceTool, StartFormSetsTheChosenSwitchesBeforeTheFirstCall) {
  struct Case {
    std::vector<std::string> switches;
    Lines out;
  };
  const std::vector<Case> cases = {
      {{"--vek"}, {"Enter _VEK_STRLEN@8", "Exit _VEK_STRLEN@8", kStrlen, kGetOpt}},
      {{"--get-set"}, {kStrlen, "Enter _VEK_GETOPTBSM@8", "Exit _VEK_GETOPTBSM@8", kGetOpt}},
      {{"--vek", "--get-set"},
       {"Enter _VEK_STRLEN@8", "Exit _VEK_STRLEN@8", kStrlen, "Enter _VEK_GETOPTBSM@8", "Exit _VEK_GETOPTBSM@8",
        kGetOpt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches.front() + (c.switches.size() > 1 ? " " + c.switches[1] : ""));
    std::vector<std::string> arguments = c.switches;
    arguments.insert(arguments.end(), {"--", ProgramPath("scenario_host"), "call:VEK_STRLEN", "call:VEK_GETOPTBSM"});
    auto outcome = Tool(arguments);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.with_trace, c.out);
    EXPECT_EQ(outcome.err, Lines{});
  }
}

TEST(TraceTool, StartFormArmsTheBreakpointHookAndGivesTheHostsStatus) {
  auto trapped = Tool({"--break-on-exit-cockup", "--", ProgramPath("scenario_host"), "trap", "exitcockup"});
  EXPECT_EQ(trapped.exit_code, 0);
  EXPECT_EQ(trapped.with_trace, Lines{"exitcockup traps 1 inside"});
  // A step the host does not know makes it exit with 2 of its own.
  auto failing = Tool({"--vek", "--", ProgramPath("scenario_host"), "call:VEK_STRLEN", "nonsense"});
  EXPECT_EQ(failing.exit_code, RunHost(Installed(), {"call:VEK_STRLEN", "nonsense"}).exit_code);
  EXPECT_NE(failing.exit_code, 0);
}

TEST(TraceTool, BothFormsTraceABridgeStrippedOfItsSymbols) {
  // The switches are found through the image's own description, which
  // stripping leaves in place.
  auto started = Tool({"--vek", "--", ProgramPath("stripped/scenario_host"), "call:VEK_STRLEN"});
  EXPECT_EQ(started.exit_code, 0);
  EXPECT_EQ(started.with_trace, (Lines{"Enter _VEK_STRLEN@8", "Exit _VEK_STRLEN@8", kStrlen}));
  EXPECT_EQ(started.err, Lines{});
  Scenario beside = Installed();
  beside.program = "stripped/scenario_host";
  auto running = RunHost(beside, {"selftrace:--get-set,on", "call:VEK_GETOPTBSM"});
  EXPECT_EQ(WithoutOutputFile(running.with_trace),
            (Lines{"traceVekCalls 0", "traceGetSetCalls 0 -> 1", "traceEnterNext 1", "breakOnExitCockup 0",
                   "traceFlushLines 0 -> 1", "traceTimestamps 0", kToOutputFile, "selftrace exit 0",
                   "Enter _VEK_GETOPTBSM@8", "Exit _VEK_GETOPTBSM@8", kGetOpt}));
  EXPECT_EQ(running.err, Lines{});
}

TEST(TraceTool, PidFormSwitchesARunningHostOnAndOff) {
  // Turning a trace switch on turns the flush switch on with it; turning
  // it off leaves that alone, and --buffered turns it off.
  auto outcome = RunHost(Installed(), {"call:VEK_STRLEN", "selftrace:--vek,on", "call:VEK_STRLEN",
                                       "selftrace:--vek,off", "selftrace:--buffered", "call:VEK_STRLEN",
                                       "selftrace"});
  const std::string bound = "VEK_STRLEN: map none, words ok, result deadbeef00001234";
  EXPECT_EQ(WithoutOutputFile(outcome.with_trace),
            (Lines{kStrlen, "traceVekCalls 0 -> 1", "traceGetSetCalls 0", "traceEnterNext 1", "breakOnExitCockup 0",
                   "traceFlushLines 0 -> 1", "traceTimestamps 0", kToOutputFile, "selftrace exit 0",
                   "Enter _VEK_STRLEN@8", "Exit _VEK_STRLEN@8", bound, "traceVekCalls 1 -> 0", "traceGetSetCalls 0",
                   "traceEnterNext 1", "breakOnExitCockup 0", "traceFlushLines 1", "traceTimestamps 0",
                   kToOutputFile, "selftrace exit 0", "traceVekCalls 0", "traceGetSetCalls 0", "traceEnterNext 1",
                   "breakOnExitCockup 0", "traceFlushLines 1 -> 0", "traceTimestamps 0", kToOutputFile,
                   "selftrace exit 0", bound, "traceVekCalls 0", "traceGetSetCalls 0", "traceEnterNext 1",
                   "breakOnExitCockup 0", "traceFlushLines 0", "traceTimestamps 0", kToOutputFile,
                   "selftrace exit 0"}));
  EXPECT_EQ(outcome.err, Lines{});
}

#if !defined(_WIN32)
TEST(TraceTool, StartFormReportsFromTheStartedHostAloneAndWaitsForItAlone) {
  // A host that closes what it inherited is still traced and reported; a
  // child of the host that loads the bridge is left alone; a process the
  // host leaves behind does not keep the tool waiting (the harness would
  // kill a tool that waited 60 s).
  auto outcome = Tool({"--vek", "--", ProgramPath("scenario_host"), "closefds", "call:VEK_STRLEN",
                       "child:call:VEK_STRLEN", "orphan:60"});
  EXPECT_EQ(outcome.exit_code, 0);
  ASSERT_EQ(outcome.with_trace.size(), 6u);
  EXPECT_EQ(Lines(outcome.with_trace.begin(), outcome.with_trace.begin() + 5),
            (Lines{"Enter _VEK_STRLEN@8", "Exit _VEK_STRLEN@8", kStrlen, kStrlen, "child exit 0"}));
  ASSERT_EQ(outcome.with_trace[5].rfind("orphan ", 0), 0u);
  pid_t orphan = static_cast<pid_t>(std::atol(outcome.with_trace[5].c_str() + 7));
  EXPECT_EQ(kill(orphan, 0), 0) << "the tool waited for the host's orphan";
  kill(orphan, SIGKILL);
  EXPECT_EQ(outcome.err, Lines{});
}
#endif

TEST(TraceTool, ListNamesARunningHostByItsCommandLineWithItsSwitches) {
  auto outcome = RunHost(Installed(), {"pid", "set:traceVekCalls=1", "tracelist"});
  ASSERT_GE(outcome.with_trace.size(), 2u);
  ASSERT_EQ(outcome.with_trace[0].rfind("pid ", 0), 0u);
  const std::string pid = outcome.with_trace[0].substr(4);
  // The host's line: its pid and its command line, the program and the
  // steps it was given (each quoted on Windows, where the harness quotes
  // them); then its copy of the bridge, indented.
  const std::string copy = "  traceVekCalls=1 traceGetSetCalls=0 traceEnterNext=1 breakOnExitCockup=0 traceFlushLines=0 ";
  bool listed = false;
  for (std::size_t i = 0; i + 1 < outcome.with_trace.size(); ++i) {
    const std::string& line = outcome.with_trace[i];
    listed = listed || (line.rfind(pid + " ", 0) == 0 && line.find("scenario_host") != std::string::npos &&
                        line.find("set:traceVekCalls=1") != std::string::npos &&
                        line.find("tracelist") != std::string::npos && outcome.with_trace[i + 1].rfind(copy, 0) == 0);
  }
  std::string said;
  for (const std::string& line : outcome.with_trace) said += line + "\n";
  EXPECT_TRUE(listed) << "process " << pid << " is not listed by its command line in:\n" << said;
  EXPECT_EQ(outcome.with_trace.back(), "tracelist exit 0");
  EXPECT_EQ(outcome.err, Lines{});
}

// A file of the test's own for -o, in the build's bin/trace-files/, gone
// before and after.
class TraceFile {
 public:
  explicit TraceFile(const std::string& name)
      : path_(BinFile(std::string("trace-files/") + testing::UnitTest::GetInstance()->current_test_info()->name() +
                      "-" + name)) {
    fs::create_directories(fs::path(path_).parent_path());
    fs::remove(path_);
  }
  ~TraceFile() { fs::remove(path_); }
  const std::string& Path() const { return path_; }
  bool Exists() const { return fs::exists(fs::symlink_status(path_)); }
  Lines Read() const {
    std::ifstream file(path_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return SplitLines(text.str());
  }

 private:
  std::string path_;
};

const Lines kTwoCalls = {"Enter _VEK_STRLEN@8", "Exit _VEK_STRLEN@8", "Enter _VEK_STRLEN@8", "Exit _VEK_STRLEN@8"};
const std::string kBound = "VEK_STRLEN: map none, words ok, result deadbeef00001234";

TEST(TraceTool, OutputFileTakesEveryLineWhereverTheHostsOwnOutputGoes) {
  // Hosts whose standard output is the host's own data, nothing, or
  // closed with a data file in its place; a host that closes what it
  // inherited; a host that crashes right after its call.
  struct Case {
    const char* kind;
    Lines before, after;
  };
  TraceFile data("data");
  const std::vector<Case> cases = {
      {"its own output", {}, {}},
      {"standard output on the null device", {"nullout"}, {}},
      {"standard output closed, a data file in its place", {"closeout:" + data.Path()}, {}},
#if !defined(_WIN32)
      {"every inherited descriptor closed", {"closefds"}, {}},
#endif
      {"a crash right after the call", {}, {"die:crash"}},
      {"killed right after the call", {}, {"die:kill"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> steps = c.before;
    steps.insert(steps.end(), {"call:VEK_STRLEN", "call:VEK_STRLEN"});
    steps.insert(steps.end(), c.after.begin(), c.after.end());
    auto untraced = RunHost(Installed(), steps);
    {
      SCOPED_TRACE("start form");
      TraceFile sink("started");
      std::vector<std::string> arguments = {"--vek", "-o", sink.Path(), "--", ProgramPath("scenario_host")};
      arguments.insert(arguments.end(), steps.begin(), steps.end());
      auto traced = Tool(arguments);
      EXPECT_EQ(sink.Read(), kTwoCalls);
      EXPECT_EQ(traced.exit_code, untraced.exit_code);
      EXPECT_EQ(traced.with_trace, untraced.with_trace) << "the host's own output changed";
      EXPECT_EQ(traced.err, untraced.err);
      if (c.before.size() == 1 && c.before[0].rfind("closeout:", 0) == 0) {
        EXPECT_EQ(data.Read(), (Lines{kStrlen, kBound})) << "the data file holds more than the host's own lines";
      }
    }
    {
      SCOPED_TRACE("pid form");
      TraceFile sink("running");
      std::vector<std::string> pid_steps = c.before;
      pid_steps.insert(pid_steps.end(), {"selftrace:--vek,on,-o," + sink.Path(), "call:VEK_STRLEN", "call:VEK_STRLEN"});
      pid_steps.insert(pid_steps.end(), c.after.begin(), c.after.end());
      RunHost(Installed(), pid_steps);
      EXPECT_EQ(sink.Read(), kTwoCalls);
    }
  }
}

TEST(TraceTool, PidFormCollectsUntilStoppedThenSetsTheSwitchesBack) {
  // The tool collects until the host ends, or until it is interrupted: it
  // then sets back what it changed, and the host runs on untraced, its
  // lines on its own output again.  (Wine sends no console control event
  // to another process group, so the interruption is tested on Linux.)
  TraceFile sink("lines");
  std::vector<std::string> steps = {"selftrace:--vek,on,-o," + sink.Path(), "call:VEK_STRLEN", "tracelist"};
#if !defined(_WIN32)
  steps.insert(steps.end(), {"stopcollector", "call:VEK_STRLEN", "selftrace"});
#endif
  auto outcome = RunHost(Installed(), steps);
  EXPECT_EQ(sink.Read(), (Lines{"Enter _VEK_STRLEN@8", "Exit _VEK_STRLEN@8"}));
  const Lines out = WithoutOutputFile(outcome.with_trace);
  auto starts = [&](const std::string& head, const std::string& tail) {
    return std::any_of(out.begin(), out.end(), [&](const std::string& line) {
      return line.rfind(head, 0) == 0 && line.size() >= tail.size() && line.substr(line.size() - tail.size()) == tail;
    });
  };
  EXPECT_TRUE(starts("trace lines: standard output -> " + sink.Path(), ""));
  EXPECT_TRUE(starts("collecting into " + sink.Path() + " until process ", " ends; Ctrl-C stops"));
  EXPECT_TRUE(starts("    trace lines: " + sink.Path() + " (collected by kelbridge-trace ", ")"))
      << "--list does not name the file and its collector";
  EXPECT_EQ(outcome.err, Lines{});
#if !defined(_WIN32)
  // Set back: the second call is untraced, and the switches read as before.
  ASSERT_GE(out.size(), 10u);
  EXPECT_EQ(Lines(out.end() - 10, out.end()),
            (Lines{"collector exit 0", kBound, "traceVekCalls 0", "traceGetSetCalls 0", "traceEnterNext 1",
                   "breakOnExitCockup 0", "traceFlushLines 0", "traceTimestamps 0", kToOutputFile,
                   "selftrace exit 0"}));
#endif
}

TEST(TraceTool, PidFormSumsUpTheCallsItCollected) {
  // Without -o the lines are collected for the summary alone: they reach
  // neither FILE nor the host's standard output.
  TraceFile summary("summary");
  auto outcome = RunHost(Installed(), {"selftrace:--vek,on,--summary=" + summary.Path(), "call:VEK_STRLEN",
                                       "call:VEK_STRLEN", "call:VEK_UPPER"});
  const Lines out = WithoutOutputFile(outcome.with_trace);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& line) { return line.rfind("E", 0) == 0; }), 0)
      << "a trace line reached the host's standard output";
  Lines rows;
  for (const std::string& line : summary.Read()) {
    unsigned long long calls = 0, threads = 0;
    char name[64] = {};
    if (std::sscanf(line.c_str(), "%*f %*f %*f %llu %*u %*u %llu %63s", &calls, &threads, name) == 3) {
      rows.push_back(std::string(name) + " " + std::to_string(calls) + " " + std::to_string(threads));
    }
  }
  std::sort(rows.begin(), rows.end());  // by name: calls this short tie in time
  EXPECT_EQ(rows, (Lines{"_VEK_STRLEN@8 2 1", "_VEK_UPPER@16 1 1", "total 3 1"}));
}

TEST(TraceTool, OutputDashIsTheToolsOwnStandardOutput) {
  // The host's own standard output goes to nothing; the tool's carries
  // the lines.
  auto outcome = Tool({"-o", "-", "--vek", "--", ProgramPath("scenario_host"), "nullout", "call:VEK_STRLEN"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.with_trace, (Lines{"Enter _VEK_STRLEN@8", "Exit _VEK_STRLEN@8"}));
  EXPECT_EQ(outcome.err, Lines{});
}

TEST(TraceTool, AReaderHoldingFileLockedNeverHoldsUpTheHost) {
  // The host itself holds a shared lock over FILE while it makes traced
  // calls: a bridge that waited for FILE would wait for ever.  Each line
  // is then in FILE, or counted lost with its cause.
  TraceFile sink("locked");
  auto outcome = Tool({"--vek", "-o", sink.Path(), "--", ProgramPath("scenario_host"), "lockshared:" + sink.Path(),
                       "call:VEK_STRLEN", "call:VEK_STRLEN", "unlock", "call:VEK_STRLEN"});
  EXPECT_EQ(outcome.with_trace, (Lines{"lockshared ok", kStrlen, kBound, kBound}));
  std::size_t lost = 0;
  if (outcome.exit_code == 3) {
    ASSERT_EQ(outcome.err.size(), 1u);
    EXPECT_NE(outcome.err[0].find("locked by another program"), std::string::npos) << outcome.err[0];
    lost = std::strtoul(outcome.err[0].c_str() + std::string("kelbridge-trace: ").size(), nullptr, 10);
  } else {
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, Lines{});
  }
  EXPECT_EQ(sink.Read().size() + lost, 6u);
}

TEST(TraceTool, PidFormWarnsWhenTheLinesWouldBeLost) {
  // The host's standard output is nothing; the tool's report goes there
  // too, its warning to the host's standard error.
  auto outcome = RunHost(Installed(), {"nullout", "selftrace:--vek,on"});
  ASSERT_EQ(outcome.err.size(), 1u);
  EXPECT_EQ(outcome.err[0].rfind("kelbridge-trace: warning: the trace lines ", 0), 0u) << outcome.err[0];
  EXPECT_EQ(outcome.err[0].substr(outcome.err[0].size() - 12), "give -o FILE") << outcome.err[0];
}

TEST(TraceTool, TimestampsGiveEachLineAMonotonicTimeAndItsThread) {
  // Two hosts at once, four threads each, into one file.
  TraceFile sink("stamped");
  auto trace = [&] {
    return Tool({"--vek", "--get-set", "-o", sink.Path(), "--timestamps", "--", ProgramPath("scenario_host"),
                 "threads:4"});
  };
  harness::Outcome other;
  std::thread second([&] { other = trace(); });
  auto outcome = trace();
  second.join();
  for (const auto& run : {outcome, other}) {
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.with_trace, Lines{"threads done"});
  }
  Lines lines = sink.Read();
  // Eight threads of 200 traced calls, two lines each, every line whole.
  EXPECT_EQ(lines.size(), 3200u);
  std::map<unsigned long long, unsigned long long> last;  // each thread's latest time
  for (const std::string& line : lines) {
    unsigned long long seconds = 0, micros = 0, thread = 0;
    char label[8] = {}, name[64] = {};
    int used = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%llu.%6llu %llu %7s %63s%n", &seconds, &micros, &thread, label, name, &used), 5)
        << line;
    EXPECT_EQ(static_cast<std::size_t>(used), line.size()) << line;
    EXPECT_EQ(line.find('.'), line.find(' ') - 7) << "six digits of microseconds: " << line;
    EXPECT_TRUE(std::string(label) == "Enter" || std::string(label) == "Exit") << line;
    unsigned long long now = seconds * 1000000 + micros;
    EXPECT_GE(now, last[thread]) << "time went back in thread " << thread << ": " << line;
    last[thread] = now;
  }
  EXPECT_EQ(last.size(), 8u);
}

TEST(TraceTool, AnOutputFileThatCannotBeTrustedIsRefusedBeforeAnythingStarts) {
  TraceFile missing_dir("no-such-directory");
  const std::string in_missing = missing_dir.Path() + std::string(1, harness::DirectorySeparator()) + "trace.txt";
  TraceFile directory("a-directory");
  fs::create_directories(directory.Path());
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string says;
  };
  std::vector<Case> cases = {
      {"a directory that is not there", {"-o", in_missing}, "cannot write the trace to '" + in_missing + "'"},
      {"a directory", {"-o", directory.Path()}, "'" + directory.Path() + "'"},
      {"timestamps without a file", {"--timestamps"}, "--timestamps needs -o FILE"},
  };
#if !defined(_WIN32)
  // A link planted where the file is to be made, pointing at a victim.
  TraceFile victim("victim"), planted("planted");
  { std::ofstream(victim.Path()) << "the victim's own\n"; }
  fs::create_symlink(victim.Path(), planted.Path());
  cases.push_back({"a planted symbolic link", {"-o", planted.Path()}, "is a symbolic link: give the file itself"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"--vek"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.insert(arguments.end(), {"--", ProgramPath("scenario_host"), "call:VEK_STRLEN"});
    auto outcome = Tool(arguments);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.with_trace, Lines{}) << "the host was started";
    ASSERT_EQ(outcome.err.size(), 1u);
    EXPECT_NE(outcome.err[0].find(c.says), std::string::npos) << outcome.err[0];
  }
  fs::remove(directory.Path());
#if !defined(_WIN32)
  EXPECT_EQ(victim.Read(), Lines{"the victim's own"});
#endif
}

TEST(TraceTool, EachErrorIsOneLineAndStatusTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string says;  // a part of the line after "kelbridge-trace: "
  };
  const std::vector<Case> cases = {
      {"unknown option", {"--verbose", "--", "x"}, "unknown option '--verbose'"},
      {"no host", {"--vek"}, "no host to start"},
      {"no switch", {"--", ProgramPath("scenario_host")}, "choose at least one of"},
      {"pid form without on or off", {"--pid", "1", "--vek"}, "--vek needs on or off"},
      {"not a pid", {"--pid", "12x"}, "'12x' is not a process id"},
      {"an empty FILE", {"--vek", "-o", "", "--", "x"}, "-o '' names no file"},
      {"a host before the --", {"--vek", "x"}, "'x' is not an option: the host to start comes after --"},
      {"an empty summary FILE", {"--vek", "--summary=", "--", "x"}, "--summary= names no file"},
      {"a timeline's FILE missing", {"--vek", "--timeline"}, "--timeline needs a file"},
      {"a buffer of no size", {"--vek", "-o", "-", "--buffer-size", "0", "--", "x"}, "--buffer-size takes the buffer's MiB"},
      {"a buffer too large", {"--vek", "-o", "-", "--buffer-size", "4097", "--", "x"}, "--buffer-size takes the buffer's MiB"},
      {"a buffer with nothing collected", {"--vek", "--buffer-size", "8", "--", "x"}, "--buffer-size needs -o FILE"},
      {"a timeline warning of no size", {"--vek", "--timeline", "t.json", "--timeline-warn", "0", "--", "x"},
       "--timeline-warn takes the timeline's size in MiB"},
      {"a timeline warning with no timeline", {"--vek", "--timeline-warn", "8", "--", "x"},
       "--timeline-warn needs --timeline FILE.json"},
      {"an unknown sort", {"--vek", "--summary", "--sort", "speed", "--", "x"},
       "--sort takes self, total, calls, errors, max, p99 or name, not 'speed'"},
      {"a sort with no summary", {"--vek", "-o", "-", "--sort", "calls", "--", "x"}, "--sort needs --summary or --report"},
      {"one file for two outputs", {"--vek", "-o", "run.txt", "--report", "run.txt", "--", "x"},
       "'run.txt' is given to both -o and --report: give each its own file"},
#if defined(_WIN32)
      {"the device NUL", {"--vek", "-o", "NUL", "--", "x"}, "'NUL' names the device NUL, not a file"},
      {"the console", {"--vek", "-o", "CON", "--", "x"}, "'CON' names the device CON, not a file"},
      // The switch of the tool's own reaper, typed by a person: with no
      // handles, with values that are none, or with the tool's own
      // process given as its buffer.
      {"the reaper's switch alone", {"--reaper"}, "--reaper is the tool's own"},
      {"the reaper's switch with numbers", {"--reaper", "1", "2", "0"}, "--reaper is the tool's own"},
      {"the reaper's switch with words", {"--reaper", "tool", "buffer", "host"}, "--reaper is the tool's own"},
      {"the reaper's switch with a pseudo-handle", {"--reaper", "18446744073709551615", "18446744073709551615", "0"},
       "--reaper is the tool's own"},
      {"the reaper's switch with a number past any handle", {"--reaper", "99999999999999999999", "4", "0"},
       "--reaper is the tool's own"},
      {"the reaper's switch after another", {"--vek", "--reaper", "1", "2", "0", "--", "x"}, "unknown option '--reaper'"},
#else
      {"the reaper's switch", {"--reaper", "1", "2", "0"}, "unknown option '--reaper'"},
#endif
      // The options in any order: read whole, up to the process.
      {"-o before --pid", {"-o", "-", "--pid", "999999999", "--vek", "on"}, "no such process 999999999"},
      {"no such process", {"--pid", "999999999"}, "no such process 999999999"},
      {"host never loads the bridge", {"--vek", "--", ProgramPath("kelbridge-trace"), "--version"},
       "never loaded the bridge"},
      {"host that cannot start", {"--vek", "--", ProgramPath("no_such_host")}, "cannot start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = Tool(c.arguments);
    EXPECT_EQ(outcome.exit_code, 2);
    ASSERT_EQ(outcome.err.size(), 1u);
    EXPECT_EQ(outcome.err[0].rfind("kelbridge-trace: ", 0), 0u) << outcome.err[0];
    EXPECT_NE(outcome.err[0].find(c.says), std::string::npos) << outcome.err[0];
  }
}

}  // namespace
