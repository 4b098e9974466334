// The module shell: what loading, thread notifications and unloading do
// (nothing), and how the exports are found.
#include <gtest/gtest.h>

#include <cctype>

#include "golden.h"
#include "harness.h"

namespace {

using harness::Installed;
using harness::RunHost;
using harness::Scenario;
using harness::Lines;

// A failed lookup puts a prefix in front of the search path, but no step here calls an export, so
// PATH must still equal the system's own. The four flags are read before anything sets them, which
// pins their starting values: traceEnterNext alone starts at 1.
TEST(Module, LoadingWithNoTargetLibraryPrintsAndLoadsNothing) {
  Scenario scenario = harness::FoundNowhere();
  auto outcome = RunHost(scenario, {"loaded", "path", "show:traceVekCalls", "show:traceGetSetCalls",
                                    "show:traceEnterNext", "show:breakOnExitCockup"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.with_trace, (Lines{"loaded none", "PATH " + harness::SystemSearchPath(), "traceVekCalls 0",
                                "traceGetSetCalls 0", "traceEnterNext 1", "breakOnExitCockup 0"}));
  EXPECT_EQ(outcome.err, Lines{});
}

TEST(Module, LoadingWithoutDornquilFailsInTheLoaderAndWritesNothing) {
  Scenario scenario = Installed();
  scenario.without_dornquil = true;
  auto outcome = RunHost(scenario, {"call:DDOT"});
  // The host ran and reported the failure itself, so the status is its own 2, and standard error
  // stays empty because no code of the bridge got to run.
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.with_trace, Lines{"bridge not loaded"});  // the host's own line
  EXPECT_EQ(outcome.err, Lines{});
}

TEST(Module, ExportsAreFoundByTheirExactNamesOnly) {
  std::vector<std::string> steps;
  Lines expected;
  std::vector<std::string> names;
  for (const golden::Row& row : golden::Rows()) names.push_back(row.name);
  // The hook is no row of the golden table, so its name is added by hand.
  names.push_back(golden::HookName());
  // Steps and expected lines grow in step, since the whole output is compared in order: DDOT gives
  // "DDOT found", then "ddot not found".
  for (const std::string& name : names) {
    std::string lower = name;
    // The cast to unsigned char matters because tolower is undefined for a negative char other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    steps.insert(steps.end(), {"lookup:" + name, "lookup:" + lower});
    expected.insert(expected.end(), {name + " found", lower + " not found"});
  }
  for (const golden::Row& row : golden::Rows()) {
    steps.push_back("lookup:" + row.decorated);
    expected.push_back(row.decorated + " not found");
  }
  // Nor is anything else the module holds, such as its flags or slots.
  for (const char* other : {"traceVekCalls", "breakOnExitCockup", "kelbridge_entry_DDOT", "DllMain"}) {
    steps.push_back(std::string("lookup:") + other);
    expected.push_back(std::string(other) + " not found");
  }
  EXPECT_EQ(RunHost(Installed(), steps).with_trace, expected);
}

TEST(Module, ThreadsStartingAndEndingChangeNothing) {
  // Threads come and go before the first call, between calls and through the hook. A reset on any
  // of them would show: traceGetSetCalls would fall back to 0, or a later call would map its name
  // again instead of printing "map none".
  auto outcome = RunHost(Installed(), {"spawn:4", "set:traceGetSetCalls=1", "call:VEK_GETOPTBSM", "spawn:4",
                                       "hook:VEK_GETOPTBSM=spawn:4", "call:VEK_GETOPTBSM", "spawn:4",
                                       "show:traceVekCalls", "show:traceGetSetCalls", "show:traceEnterNext",
                                       "show:breakOnExitCockup", "call:VEK_GETOPTBSM", "counts"});
  EXPECT_EQ(outcome.with_trace, (Lines{"Enter _VEK_GETOPTBSM@8", "Exit _VEK_GETOPTBSM@8",
                                "VEK_GETOPTBSM: map _VEK_GETOPTBSM@8, words ok", "Enter _VEK_GETOPTBSM@8",
                                "Exit _VEK_GETOPTBSM@8", "VEK_GETOPTBSM: map none, words ok", "traceVekCalls 0",
                                "traceGetSetCalls 1", "traceEnterNext 1", "breakOnExitCockup 0",
                                "Enter _VEK_GETOPTBSM@8", "Exit _VEK_GETOPTBSM@8",
                                "VEK_GETOPTBSM: map none, words ok", "loads 1, lookups 1"}));
  EXPECT_EQ(outcome.err, Lines{});
}

TEST(Module, UnloadingReleasesNothingAndLoadingAgainStartsEmpty) {
  // "loaded" is asked while the bridge is out, so it shows that vekblas.dll outlives it. After the
  // reload the flag reads 0 again and DDOT is mapped afresh. Each "counts" covers only what
  // happened since the one before, hence the final zeros for a call that is already bound.
  auto outcome = RunHost(Installed(), {"call:DDOT", "counts", "set:traceVekCalls=1", "unload", "bridge",
                                       "loaded", "load", "bridge", "show:traceVekCalls", "call:DDOT", "counts",
                                       "call:DDOT", "counts"});
  // 8000000000000000 is the bit pattern of negative zero, which tells a routine's real result from
  // the all-zero one of a call never made.
  EXPECT_EQ(outcome.with_trace, (Lines{"DDOT: map _DDOT@20, words ok, result 8000000000000000", "loads 1, lookups 1",
                                "bridge unloaded", "loaded vekblas.dll", "bridge loaded", "traceVekCalls 0",
                                "DDOT: map _DDOT@20, words ok, result 8000000000000000", "loads 1, lookups 1",
                                "DDOT: map none, words ok, result 8000000000000000", "loads 0, lookups 0"}));
  EXPECT_EQ(outcome.err, Lines{});
}

}  // namespace
