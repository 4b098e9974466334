// Every export row against the golden table: the decorated name it maps,
// the words it hands over, the result it gives back and its failure text.
#include <gtest/gtest.h>

#include "golden.h"
#include "harness.h"

namespace {

using golden::Kind;
using harness::AssertionLine;
using harness::Installed;
using harness::RunHost;
using harness::Scenario;
using harness::kInteger;
using harness::kNegativeZero;
using harness::Lines;

// Steps and expected lines grow together, one line to a step, so their order must stay the same.
// All calls share one host process, and the second pass starts after the last row is bound: a row
// that overwrote another's slot would show there, which calling each row twice in a row could
// miss.
TEST(Exports, EveryRowMapsItsNameAndHandsOverItsWords) {
  std::vector<std::string> steps;
  Lines expected;
  for (const golden::Row& row : golden::Rows()) {
    steps.push_back("call:" + row.name);
    expected.push_back(golden::CallLine(row, row.decorated, kInteger, kNegativeZero));
  }
  // Bound, each row goes straight to its routine.
  for (const golden::Row& row : golden::Rows()) {
    steps.push_back("call:" + row.name);
    expected.push_back(golden::CallLine(row, "none", kInteger, kNegativeZero));
  }
  auto outcome = RunHost(Installed("good"), steps);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, expected);
  EXPECT_EQ(outcome.err, Lines{});
}

// The integers are chosen so that a result cut to 32 bits shows: 7fffffff00000001 would come back
// as 1 and 0000000100000000 as 0, while ffffffffffffffff would lose its upper half if widened
// without its sign.
TEST(Exports, ResultsComeBackWhole) {
  struct Results {
    const char* integer;
    const char* floating;
  };
  // Upper halves set, a negative integer, a NaN with a payload, -0.0.
  const Results cases[] = {{"7fffffff00000001", "7ff4000000c0ffee"},
                           {"ffffffffffffffff", "fff80000deadbeef"},
                           {"0000000100000000", "8000000000000000"}};
  for (const Results& results : cases) {
    SCOPED_TRACE(results.integer);
    // This step comes first because it sets what the routines return for the calls after it. Each
    // case has a fresh host, so the rows are unbound again and the expected lines name the
    // decorated form.
    std::vector<std::string> steps{std::string("results:") + results.integer + ":" + results.floating};
    Lines expected;
    for (const golden::Row& row : golden::Rows()) {
      // A row of this kind has no result that could carry the pattern.
      if (row.kind == Kind::none) continue;
      steps.push_back("call:" + row.name);
      expected.push_back(golden::CallLine(row, row.decorated, results.integer, results.floating));
    }
    EXPECT_EQ(RunHost(Installed("good"), steps).out, expected);
  }
}

// The library itself loads here, so a call adds the row's line and no library line: eight names
// and the repeated VEK_LOWER make nine lines, in the order of the steps.
TEST(Exports, MissingRoutinesReportTheirRowsFailureText) {
  const char* const missing[] = {"VEK_RTOINIT", "VEK_LOWER", "VEK_LTRIM", "VEK_STRLEN", "DMDLGR",
                                 "VEK_UPPER", "VEK_GETOPTBSM", "VEK_SETOPTLUN"};
  std::vector<std::string> steps;
  Lines expected;
  for (const char* name : missing) {
    steps.push_back(std::string("call:") + name);
    // The text comes from the table and is not built from the name, because the rows do not all
    // follow one format.
    expected.push_back(AssertionLine(golden::Find(name).failure));
  }
  // Reported again on the next call: nothing remembers a failure.
  steps.push_back("call:VEK_LOWER");
  expected.push_back(AssertionLine(golden::Find("VEK_LOWER").failure));
  auto outcome = RunHost(Installed("partial"), steps);
  EXPECT_EQ(outcome.err, expected);
}

// Both exports use zevek.dll, yet the second tries the load again and reports it again, since a
// failed load stores no handle. The two spaces after _VEK_STRLEN@8 belong to that row's text and
// are compared exactly.
TEST(Exports, MissingVekLibraryReportsTheLibraryThenTheRow) {
  Scenario nowhere = harness::FoundNowhere();
  auto outcome = RunHost(nowhere, {"call:VEK_STRLEN", "call:VEK_GETOPTUSR"});
  EXPECT_EQ(outcome.out, (Lines{"VEK_STRLEN: map _VEK_STRLEN@8, not called, result 0000000000000000",
                                "VEK_GETOPTUSR: map _VEK_GETOPTUSR@20, not called"}));
  EXPECT_EQ(outcome.err, (Lines{AssertionLine("Could not load library zevek.dll"),
                                AssertionLine("Failed to load _VEK_STRLEN@8  (zevek.dll)"),
                                AssertionLine("Could not load library zevek.dll"),
                                AssertionLine("Failed to load _VEK_GETOPTUSR@20 (zevek.dll)")}));
}

// Some of these names begin with another one, as VEK_STRLENB does with VEK_STRLEN. Had an earlier
// call bound a later row's slot, that row's line would read "map none" in place of its decorated
// name.
TEST(Exports, BindingOneRowLeavesLookAlikeRowsUnbound) {
  auto outcome = RunHost(Installed("good"), {"call:VEK_STRLEN", "call:VEK_STRLENB", "call:VEK_GROUP",
                                             "call:VEKGRP", "call:VEK_INIT", "call:VEK_RTOINIT",
                                             "call:VEK_USRVEKINIT"});
  Lines expected;
  for (const char* name : {"VEK_STRLEN", "VEK_STRLENB", "VEK_GROUP", "VEKGRP", "VEK_INIT", "VEK_RTOINIT",
                           "VEK_USRVEKINIT"}) {
    const golden::Row& row = golden::Find(name);
    expected.push_back(golden::CallLine(row, row.decorated, kInteger, kNegativeZero));
  }
  EXPECT_EQ(outcome.out, expected);
}

// The second call finds the handle the first one stored, so it adds a lookup and no load. A slot
// for each family would show a load in both counts.
TEST(Exports, BothVekFamiliesShareOneLibrarySlot) {
  auto outcome = RunHost(Installed("good"), {"call:VEK_GETOPTBSM", "counts", "call:VEK_UPPER", "counts",
                                             "loaded"});
  EXPECT_EQ(outcome.out, (Lines{"VEK_GETOPTBSM: map _VEK_GETOPTBSM@8, words ok", "loads 1, lookups 1",
                                "VEK_UPPER: map _VEK_UPPER@16, words ok", "loads 0, lookups 1",
                                "loaded zevek.dll"}));
}

}  // namespace
