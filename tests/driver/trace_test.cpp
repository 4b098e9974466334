// The call trace: Enter and Exit lines around the traced families' calls,
// labelled by the one shared toggle.  The switches are set the way a
// debugger sets them, by writing the byte behind the flag's symbol.
#include <gtest/gtest.h>

#include <set>

#include "harness.h"

namespace {

using harness::AssertionLine;
using harness::Installed;
using harness::RunHost;
using harness::Scenario;
using harness::Lines;

// "map" names the exports the call itself looked up: the first call in a host shows the decorated
// name, a repeat shows "map none" because the export is already bound. Calling VEK_UPPER twice in
// one host therefore gives kUpper, then kUpperBound.
const std::string kUpper = "VEK_UPPER: map _VEK_UPPER@16, words ok";
const std::string kUpperBound = "VEK_UPPER: map none, words ok";
const std::string kStrlen = "VEK_STRLEN: map _VEK_STRLEN@8, words ok, result deadbeef00001234";
const std::string kStrlenBound = "VEK_STRLEN: map none, words ok, result deadbeef00001234";
// Needed only where VEK_GETOPTBSM runs inside VEK_UPPER's hook, after an earlier step has bound
// it.
const std::string kBsmBound = "VEK_GETOPTBSM: map none, words ok";
const std::string kAtod = "VEK_ATOD: map _VEK_ATOD@8, words ok, result 8000000000000000";
const std::string kBsm = "VEK_GETOPTBSM: map _VEK_GETOPTBSM@8, words ok";

// One row of the table, run in a host of its own, so bindings, switches and toggle start fresh.
struct Situation {
  const char* name;
  // Steps share one process, so their order matters: a "set:" acts on the calls after it, and a
  // "hook:" has to come before the call it fires in.
  std::vector<std::string> steps;
  Lines expected;  // host lines and trace lines, in order, then the toggle
};

// A label comes from the toggle, not from the side of the call: each line written flips
// traceEnterNext. In "nested call" the outer entry writes Enter (1 to 0), the inner entry Exit (0
// to 1), the inner return Enter (1 to 0) and the outer return Exit (0 to 1). The switch is read
// again after the routine returns, so changing it during a call leaves one line unpaired and the
// toggle at 0; later pairs then read Exit, Enter until another unpaired line flips it back. A host
// line follows its call's trace lines, since it is printed once the call has returned.
std::vector<Situation> Situations() {
  return {
      {"off at load",
       {"call:VEK_UPPER", "call:VEK_GETOPTBSM", "call:DDOT", "show:traceEnterNext"},
       {kUpper, kBsm, "DDOT: map _DDOT@20, words ok, result 8000000000000000", "traceEnterNext 1"}},
      {"one call",
       {"set:traceVekCalls=1", "call:VEK_UPPER", "show:traceEnterNext"},
       {"Enter _VEK_UPPER@16", "Exit _VEK_UPPER@16", kUpper, "traceEnterNext 1"}},
      {"calls in sequence, results as untraced",
       {"set:traceVekCalls=1", "call:VEK_STRLEN", "call:VEK_ATOD", "call:VEK_INIT", "show:traceEnterNext"},
       {"Enter _VEK_STRLEN@8", "Exit _VEK_STRLEN@8", kStrlen, "Enter _VEK_ATOD@8", "Exit _VEK_ATOD@8", kAtod,
        "Enter _VEK_INIT@0", "Exit _VEK_INIT@0", "VEK_INIT: map _VEK_INIT@0, words ok", "traceEnterNext 1"}},
      {"families traced independently",
       {"set:traceGetSetCalls=1", "call:VEK_UPPER", "call:VEK_GETOPTBSM", "set:traceGetSetCalls=0",
        "set:traceVekCalls=1", "call:VEK_SETOPTLUN", "call:VEK_UPPER"},
       {kUpper, "Enter _VEK_GETOPTBSM@8", "Exit _VEK_GETOPTBSM@8", kBsm,
        "VEK_SETOPTLUN: map _VEK_SETOPTLUN@56, words ok", "Enter _VEK_UPPER@16", "Exit _VEK_UPPER@16",
        kUpperBound}},
      // The inner export is bound first, so that the outer call's line
      // counts only its own mapping.
      {"nested call",
       {"call:VEK_STRLEN", "set:traceVekCalls=1", "hook:VEK_UPPER=call:VEK_STRLEN", "call:VEK_UPPER",
        "show:traceEnterNext"},
       {kStrlen, "Enter _VEK_UPPER@16", "Exit _VEK_STRLEN@8", "Enter _VEK_STRLEN@8", kStrlenBound,
        "Exit _VEK_UPPER@16", kUpper, "traceEnterNext 1"}},
      {"nested call of the other family",
       {"call:VEK_GETOPTBSM", "set:traceVekCalls=1", "set:traceGetSetCalls=1",
        "hook:VEK_UPPER=call:VEK_GETOPTBSM", "call:VEK_UPPER"},
       {kBsm, "Enter _VEK_UPPER@16", "Exit _VEK_GETOPTBSM@8", "Enter _VEK_GETOPTBSM@8", kBsmBound,
        "Exit _VEK_UPPER@16", kUpper}},
      {"nested call with its switch off",
       {"call:VEK_GETOPTBSM", "set:traceVekCalls=1", "hook:VEK_UPPER=call:VEK_GETOPTBSM", "call:VEK_UPPER"},
       {kBsm, "Enter _VEK_UPPER@16", kBsmBound, "Exit _VEK_UPPER@16", kUpper}},
      {"switch turned on during the call, then later calls",
       {"hook:VEK_UPPER=set:traceVekCalls=1", "call:VEK_UPPER", "show:traceEnterNext", "call:VEK_STRLEN",
        "call:VEK_UPPER", "show:traceEnterNext"},
       {"Enter _VEK_UPPER@16", kUpper, "traceEnterNext 0", "Exit _VEK_STRLEN@8", "Enter _VEK_STRLEN@8", kStrlen,
        "Exit _VEK_UPPER@16", "Enter _VEK_UPPER@16", kUpperBound, "traceEnterNext 0"}},
      {"switch turned off during the call",
       {"set:traceVekCalls=1", "hook:VEK_UPPER=set:traceVekCalls=0", "call:VEK_UPPER", "show:traceEnterNext"},
       {"Enter _VEK_UPPER@16", kUpper, "traceEnterNext 0"}},
      {"a later unpaired line puts the toggle back in step",
       {"set:traceVekCalls=1", "hook:VEK_UPPER=set:traceVekCalls=0", "call:VEK_UPPER",
        "hook:VEK_STRLEN=set:traceVekCalls=1", "call:VEK_STRLEN", "show:traceEnterNext", "call:VEK_UPPER"},
       {"Enter _VEK_UPPER@16", kUpper, "Exit _VEK_STRLEN@8", kStrlen, "traceEnterNext 1", "Enter _VEK_UPPER@16",
        "Exit _VEK_UPPER@16", kUpperBound}},
      {"untraced calls in between",
       {"set:traceVekCalls=1", "set:traceGetSetCalls=1", "call:VEK_UPPER", "call:DDOT", "call:MC21AL",
        "exitcockup", "call:VEK_UPPER", "show:traceEnterNext"},
       {"Enter _VEK_UPPER@16", "Exit _VEK_UPPER@16", kUpper,
        "DDOT: map _DDOT@20, words ok, result 8000000000000000",
        "MC21AL: map _MC21AL@32, words ok, result deadbeef00001234", "exitcockup traps 0",
        "Enter _VEK_UPPER@16", "Exit _VEK_UPPER@16", kUpperBound, "traceEnterNext 1"}},
  };
}

TEST(Trace, SituationsGiveTheirLinesAndLeaveTheToggleAsExpected) {
  for (const Situation& situation : Situations()) {
    SCOPED_TRACE(situation.name);
    // A new host for each row keeps a toggle left at 0 by one row from swapping the labels of the
    // next.
    auto outcome = RunHost(Installed(), situation.steps);
    // with_trace holds host and trace lines in one sequence, so a trace line on the wrong side of
    // a host line fails too.
    EXPECT_EQ(outcome.with_trace, situation.expected);
    EXPECT_EQ(outcome.err, Lines{});
  }
}

TEST(Trace, EveryTracedRowNamesItsOwnDecoratedName) {
  // Both switches are needed because VEK_SETOPTLUN answers to traceGetSetCalls, not to
  // traceVekCalls. The three names differ in their byte counts as well, so a row carrying another
  // row's name would show.
  auto outcome = RunHost(Installed(), {"set:traceVekCalls=1", "set:traceGetSetCalls=1", "call:VEK_DMDMSDMD",
                                       "call:VEK_SETOPTLUN", "call:VEK_PAGE"});
  EXPECT_EQ(outcome.with_trace, (Lines{"Enter _VEK_DMDMSDMD@208", "Exit _VEK_DMDMSDMD@208",
                                "VEK_DMDMSDMD: map _VEK_DMDMSDMD@208, words ok", "Enter _VEK_SETOPTLUN@56",
                                "Exit _VEK_SETOPTLUN@56", "VEK_SETOPTLUN: map _VEK_SETOPTLUN@56, words ok",
                                "Enter _VEK_PAGE@4", "Exit _VEK_PAGE@4", "VEK_PAGE: map _VEK_PAGE@4, words ok"}));
}

// The library itself loads here, as there is no "Could not load library" line; only the export is
// missing.
TEST(Trace, MissingRoutineWritesBothLinesAfterItsReport) {
  Scenario scenario = Installed("partial");
  // Merging puts standard error and standard output in one sequence, without which the report's
  // place before the Enter line could not be checked.
  scenario.merged = true;
  // The second call shows that a failed lookup is not remembered: it looks up the name and reports
  // again, where a bound export would give "map none".
  auto outcome = RunHost(scenario, {"set:traceVekCalls=1", "call:VEK_RTOINIT", "call:VEK_RTOINIT"});
  const std::string report = AssertionLine("Failed to load _VEK_RTOINIT@0 (zevek.dll)");
  // The lookup comes before the Enter line, and the pair is written even though there is no
  // routine to call between its lines.
  EXPECT_EQ(outcome.all, (Lines{report, "Enter _VEK_RTOINIT@0", "Exit _VEK_RTOINIT@0",
                                "VEK_RTOINIT: map _VEK_RTOINIT@0, not called", report, "Enter _VEK_RTOINIT@0",
                                "Exit _VEK_RTOINIT@0", "VEK_RTOINIT: map _VEK_RTOINIT@0, not called"}));
}

// Labels are not checked for pairing: the threads share one toggle, so which call gets Enter or
// Exit depends on how they interleave. Only the number of lines and the wholeness of each are
// fixed.
TEST(Trace, LinesOfManyThreadsStayWhole) {
  auto outcome = RunHost(Installed(), {"set:traceVekCalls=1", "set:traceGetSetCalls=1", "threads:8"});
  // Eight threads, 200 traced calls each, two lines a call, every one
  // whole; a torn line would be neither the host's nor the trace's.
  EXPECT_EQ(outcome.out, Lines{"threads done"});
  // 3200 lines. A lost line lowers the count, and so do two lines run together.
  ASSERT_EQ(outcome.trace.size(), 8u * 200u * 2u);
  // Two labels times four names make the eight lines that count as whole.
  std::set<std::string> whole;
  for (const char* point : {"Enter ", "Exit "}) {
    for (const char* name : {"_VEK_STRLEN@8", "_VEK_GETOPTBSM@8", "_VEK_UPPER@16", "_VEK_ATOD@8"}) {
      whole.insert(std::string(point) + name);
    }
  }
  // Counted rather than expected line by line, so that a failure prints one number and not up to
  // 3200 messages.
  std::size_t bad = 0;
  for (const std::string& line : outcome.trace) bad += whole.count(line) == 0;
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(outcome.err, Lines{});
}

// No library can be found in this host, so an attempt to load one would leave marks: reports on
// standard error and a prefix on the search path, as in the search-path tests.
TEST(ExitCockup, ReturnsAtOnceWhileTheFlagIsFalse) {
  Scenario nowhere = harness::FoundNowhere();
  // The trace switch is on to show that exitcockup writes no trace line of its own; the toggle
  // would still read 1 after a pair, but the lines would appear in with_trace.
  auto outcome = RunHost(nowhere, {"set:traceVekCalls=1", "trap", "exitcockup", "loaded", "show:traceEnterNext",
                                   "path"});
  EXPECT_EQ(outcome.with_trace, (Lines{"exitcockup traps 0", "loaded none", "traceEnterNext 1",
                                "PATH " + harness::SystemSearchPath()}));
  EXPECT_EQ(outcome.err, Lines{});
}

// The second call traps again, so a trap does not clear the flag, and its count is 1 rather than 2
// because the host counts for each step. Clearing the flag brings the count to 0 in the same
// process.
TEST(ExitCockup, TrapsInsideItselfAndReturnsWhenTheHandlerContinues) {
  auto outcome = RunHost(Installed(), {"trap", "set:breakOnExitCockup=1", "exitcockup", "exitcockup",
                                       "set:breakOnExitCockup=0", "exitcockup"});
  // Status 0 shows that the host ran on to its end after both traps instead of dying in one.
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.with_trace, (Lines{"exitcockup traps 1 inside", "exitcockup traps 1 inside", "exitcockup traps 0"}));
}

}  // namespace
