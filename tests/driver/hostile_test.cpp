// kelbridge-trace against bridge files made hostile where the loader maps
// but never reads (their switch descriptions), loaded by real hosts: the
// host compares the bridges' writable memory before and after each
// pid-form run, and every run is either a refusal with nothing written or
// exactly the requested bytes changed, named by the genuine file's symbol
// table.  The same files under the start form are refused before the
// host's first call, which then runs as ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "harness.h"

namespace {

using harness::BinFile;
using harness::Installed;
using harness::Lines;
using harness::RunHost;
using harness::Scenario;

namespace fs = std::filesystem;

#if defined(_WIN32)
const char kBridge[] = "kelbridge.dll";
const char kTwin[] = "kelbridge-twin.dll";
const std::vector<std::string> kBeside = {"scenario_host.exe", "kelbridge-trace.exe", "dornquil.dll"};
#else
const char kBridge[] = "libkelbridge.so";
const char kTwin[] = "libkelbridge-twin.so";
const std::vector<std::string> kBeside = {"scenario_host", "kelbridge-trace", "libkelbridge-trace-audit.so",
                                          "dornquil.dll"};
#endif

const std::string kStrlen = "VEK_STRLEN: map _VEK_STRLEN@8, words ok, result deadbeef00001234";
// What --vek on writes: the switch, and the flush switch it brings.
const std::string kVekAndFlush = "traceFlushLines traceVekCalls";

// A host's directory of its own under bin/hostile/, named for the test and
// `name` so that tests running side by side never share one: the host, the
// tool and dornquil, beside the bridge file made as `crafted`.
class HostBeside {
 public:
  HostBeside(const std::string& name, const std::string& crafted)
      : name_(std::string("hostile/") + testing::UnitTest::GetInstance()->current_test_info()->name() + "/" + name) {
    fs::path dir = BinFile(name_);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string& file : kBeside) fs::copy_file(BinFile(file), dir / file);
    fs::copy_file(BinFile("hostile/files/" + crafted), dir / kBridge);
  }
  ~HostBeside() { fs::remove_all(BinFile(name_)); }
  std::string Program(const std::string& program) const { return name_ + "/" + program; }
  std::string File(const std::string& file) const { return BinFile(name_ + "/" + file); }

  Scenario At() const {
    Scenario scenario = Installed();
    scenario.program = Program("scenario_host");
    scenario.environment = {"KBT_GENUINE_BRIDGE=" + BinFile(kBridge)};
    return scenario;
  }

 private:
  std::string name_;
};

struct Refusal {
  const char* crafted;
  std::string says;  // a part of the tool's one line
};

const std::vector<Refusal> kRefusals = {
    {"switch_in_code", "traceVekCalls does not lie in a writable data part of the image"},
    {"switch_read_only", "traceVekCalls does not lie in a writable data part of the image"},
#if !defined(_WIN32)
    {"switch_in_relro", "traceVekCalls lies in the part the loader makes read-only after relocation (RELRO)"},
#endif
    {"outside_image", "traceVekCalls lies outside the image"},
    {"other_module", "traceVekCalls lies outside the image"},
    {"cut_short", "its switch description is cut short"},
    {"wrong_count", "its switch description gives 4 switches of 32 bytes in 288, not 8 of 32 in 288"},
    {"wrong_name", "its switch description names 'traceGetSetCallz' where traceGetSetCalls belongs"},
    {"wrong_version", "its switch description is of version 8, not 7"},
    {"wrong_header_name", "its switch description is named 'kelbridgf', not kelbridge"},
    {"description_writable", "its switch description lies in a writable part of the image"},
    {"description_executable", "its switch description lies in an executable part of the image"},
};

TEST(Hostile, PidFormWritesExactlyTheRequestedByteOrNothing) {
  {
    // A directory with a blank in its name, read exactly.  The switch
    // brings the flush switch with it.
    HostBeside genuine("genuine with blank", "genuine");
    auto outcome = RunHost(genuine.At(), {"call:VEK_STRLEN", "watch:--vek,on", "call:VEK_STRLEN"});
    ASSERT_GE(outcome.out.size(), 10u);
    EXPECT_EQ(outcome.out[8], "watch exit 0");
    EXPECT_EQ(outcome.out[9], "copy 1 changed " + kVekAndFlush);
    EXPECT_EQ(outcome.err, Lines{});
  }
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.crafted);
    HostBeside host(r.crafted, r.crafted);
    auto outcome = RunHost(host.At(), {"call:VEK_STRLEN", "watch:--vek,on", "call:VEK_STRLEN"});
    EXPECT_EQ(outcome.out, (Lines{kStrlen, "watch exit 2", "copy 1 changed nothing",
                                  "VEK_STRLEN: map none, words ok, result deadbeef00001234"}));
    ASSERT_EQ(outcome.err.size(), 1u);
    EXPECT_EQ(outcome.err[0].rfind("kelbridge-trace: ", 0), 0u) << outcome.err[0];
    EXPECT_NE(outcome.err[0].find(r.says), std::string::npos) << outcome.err[0];
  }
}

TEST(Hostile, StartFormRefusesAHostileBridgeAndTheHostRunsOn) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.crafted);
    HostBeside host(r.crafted, r.crafted);
    Scenario scenario = host.At();
    scenario.program = host.Program("kelbridge-trace");
    auto outcome = RunHost(scenario, {"--vek", "--", host.File(kBeside[0]), "call:VEK_STRLEN"});
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, Lines{kStrlen});
    ASSERT_EQ(outcome.err.size(), 1u);
    EXPECT_NE(outcome.err[0].find(r.says), std::string::npos) << outcome.err[0];
  }
}

TEST(Hostile, EveryCopyOfABridgeLoadedTwiceIsSet) {
  HostBeside host("twice", "genuine");
  HostBeside second("second", "genuine");
  auto outcome = RunHost(host.At(), {"call:VEK_STRLEN", "loadcopy:" + second.File(kBridge), "watch:--vek,on"});
  ASSERT_GE(outcome.out.size(), 3u);
  EXPECT_EQ(outcome.out[1], "loadcopy ok");
  Lines tail(outcome.out.end() - 3, outcome.out.end());
  EXPECT_EQ(tail, (Lines{"watch exit 0", "copy 1 changed " + kVekAndFlush, "copy 2 changed " + kVekAndFlush}));
}

TEST(Hostile, StartFormSetsACopyTheHostLoadsLaterUnderAnotherName) {
  // The twin lies beside the bridge under a name of its own and is loaded
  // after the first call; the host then lists itself, both copies set.
  HostBeside host("twin", "genuine");
  const std::string twin = host.File(kTwin);
  fs::copy_file(host.File(kBridge), twin);
  Scenario scenario = host.At();
  scenario.program = host.Program("kelbridge-trace");
  auto outcome =
      RunHost(scenario, {"--vek", "--", host.File(kBeside[0]), "pid", "call:VEK_STRLEN", "loadcopy:" + twin,
                         "awaitcopy:traceVekCalls", "tracelist"});
  EXPECT_EQ(outcome.exit_code, 0);
  ASSERT_GE(outcome.with_trace.size(), 6u);
  ASSERT_EQ(outcome.with_trace[0].rfind("pid ", 0), 0u);
  EXPECT_EQ(Lines(outcome.with_trace.begin() + 1, outcome.with_trace.begin() + 5),
            (Lines{"Enter _VEK_STRLEN@8", "Exit _VEK_STRLEN@8", kStrlen, "loadcopy ok"}));
  // The host's own entry in the list: its line, then one line a copy.
  const std::string pid = outcome.with_trace[0].substr(4);
  auto own = std::find_if(outcome.with_trace.begin(), outcome.with_trace.end(),
                          [&](const std::string& line) { return line.rfind(pid + " ", 0) == 0; });
  ASSERT_NE(own, outcome.with_trace.end());
  Lines copies;
  for (auto line = own + 1; line != outcome.with_trace.end() && line->rfind("  ", 0) == 0; ++line) {
    if (line->rfind("  traceVekCalls=", 0) == 0) copies.push_back(line->substr(0, line->find(" ", line->find("traceFlushLines"))));
  }
  const std::string set = "  traceVekCalls=1 traceGetSetCalls=0 traceEnterNext=1 breakOnExitCockup=0 traceFlushLines=1";
  EXPECT_EQ(copies, (Lines{set, set}));
  EXPECT_EQ(outcome.err, Lines{});
}

#if !defined(_WIN32)
TEST(Hostile, AMappingTheHostMadeOfTheFileIsNotTheBridge) {
  // The host maps the bridge's file for reading: that mapping, though it
  // starts at offset 0 of the file, is no image of the bridge and is left
  // as it is.  The host lists both by address, in whichever order they lie.
  HostBeside host("mapped", "genuine");
  auto outcome = RunHost(host.At(), {"call:VEK_STRLEN", "mapfile", "watch:--vek,on"});
  ASSERT_EQ(outcome.out.size(), 12u);
  EXPECT_EQ(harness::WithoutOutputFile(Lines(outcome.out.begin(), outcome.out.begin() + 10)),
            (Lines{kStrlen, "mapfile ok", "traceVekCalls 0 -> 1", "traceGetSetCalls 0", "traceEnterNext 1",
                   "breakOnExitCockup 0", "traceFlushLines 0 -> 1", "traceTimestamps 0",
                   "trace lines: standard output (the file \u2026)", "watch exit 0"}));
  Lines copies;
  for (std::size_t i = 10; i < 12; ++i) copies.push_back(outcome.out[i].substr(outcome.out[i].find(" changed")));
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (Lines{" changed nothing", " changed " + kVekAndFlush}));
  EXPECT_EQ(outcome.err, Lines{});
}
#endif

TEST(Hostile, ABridgeFileReplacedAfterTheLoadDecidesNothing) {
  // The file now on disk moves traceVekCalls onto traceGetSetCalls; the
  // tool reads the image the host has, and writes its genuine switch.
  HostBeside host("replaced", "genuine");
  fs::copy_file(BinFile("hostile/files/moved"), host.File("other"));
  auto outcome = RunHost(host.At(), {"call:VEK_STRLEN", "replace:" + host.File("other"), "watch:--vek,on"});
  ASSERT_GE(outcome.out.size(), 3u);
  EXPECT_EQ(outcome.out[1], "replace ok");
  EXPECT_EQ(Lines(outcome.out.end() - 2, outcome.out.end()), (Lines{"watch exit 0", "copy 1 changed " + kVekAndFlush}));
  EXPECT_EQ(outcome.err, Lines{});
}

}  // namespace
