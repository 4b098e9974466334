// Loading, resolution and the BLAS and sparse-matrix exports, on the built
// bridge in a fresh host process per scenario.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using harness::AssertionLine;
using harness::FixtureTop;
using harness::PathWith;
using harness::FoundNowhere;
using harness::Installed;
using harness::RunHost;
using harness::Scenario;
using harness::kInteger;
using harness::kNegativeZero;
using harness::Lines;

// The leading "loaded" step shows that starting the host binds nothing. The counts are those since
// the previous "counts" step, which is why the second one reads 0 and 0 and not the running total
// of 1 and 1.
TEST(Binding, FirstCallLoadsMapsAndLooksUpOnceAndSecondCallNone) {
  auto outcome = RunHost(Installed(), {"loaded", "call:DDOT", "counts", "call:DDOT", "counts", "loaded"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, (Lines{
      "loaded none",
      std::string("DDOT: map _DDOT@20, words ok, result ") + kNegativeZero,
      "loads 1, lookups 1",
      std::string("DDOT: map none, words ok, result ") + kNegativeZero,
      "loads 0, lookups 0",
      "loaded vekblas.dll"}));
  EXPECT_EQ(outcome.err, Lines{});
}

// The two exports have an entry slot each but one library slot between them: DAXPY still maps its
// name and makes a lookup, and finds the handle that DDOT's call stored.
TEST(Binding, BlasLibraryIsLoadedOnceForAllItsExports) {
  auto outcome = RunHost(Installed(), {"call:DDOT", "counts", "call:DAXPY", "counts"});
  EXPECT_EQ(outcome.out, (Lines{
      std::string("DDOT: map _DDOT@20, words ok, result ") + kNegativeZero,
      "loads 1, lookups 1",
      std::string("DAXPY: map _DAXPY@24, words ok, result ") + kInteger,
      "loads 0, lookups 1"}));
  EXPECT_EQ(outcome.err, Lines{});
}

// The first load fails, the repair puts the installation's bin directory in front of PATH, and the
// second load succeeds: two loads, then one lookup. The failed first attempt leaves no line,
// because the report waits for the second.
TEST(Binding, LibraryFoundAfterTheFixUpIsLoadedWithoutReport) {
  Scenario scenario = FoundNowhere();
  scenario.install_top = FixtureTop("good");
  auto outcome = RunHost(scenario, {"call:DDOT", "counts", "path", "call:DDOT", "counts"});
  EXPECT_EQ(outcome.out, (Lines{
      std::string("DDOT: map _DDOT@20, words ok, result ") + kNegativeZero,
      "loads 2, lookups 1",
      "PATH " + harness::FixtureBin("good") + harness::Separator() + harness::SystemSearchPath(),
      std::string("DDOT: map none, words ok, result ") + kNegativeZero,
      "loads 0, lookups 0"}));
  EXPECT_EQ(outcome.err, Lines{});
}

// A failure leaves both slots as they were, so the second call maps, loads twice and repairs all
// over again. The repair does not look for its own directory in PATH before adding it, hence one
// prefix after the first call and two after the second. Without a handle no lookup is made.
TEST(Binding, LibraryFoundInNeitherAttemptReportsBothLinesOnEveryCall) {
  auto outcome = RunHost(FoundNowhere(), {"call:DDOT", "counts", "path", "call:DDOT", "counts", "path"});
  std::string prefix = harness::FixtureBin("nowhere") + harness::Separator();
  EXPECT_EQ(outcome.out, (Lines{
      "DDOT: map _DDOT@20, not called, result 0000000000000000",
      "loads 2, lookups 0",
      "PATH " + prefix + harness::SystemSearchPath(),
      "DDOT: map _DDOT@20, not called, result 0000000000000000",
      "loads 2, lookups 0",
      "PATH " + prefix + prefix + harness::SystemSearchPath()}));
  EXPECT_EQ(outcome.err, (Lines{
      AssertionLine("Could not load library vekblas.dll"),
      AssertionLine("Failed to load _DDOT@20 (vekblas.dll)"),
      AssertionLine("Could not load library vekblas.dll"),
      AssertionLine("Failed to load _DDOT@20 (vekblas.dll)")}));
}

// The library slot keeps its handle although the entry stays unbound, so the repeated DSWAP costs
// a lookup and no load. DCOPY then shows that one missing routine does not spoil the library for
// the others.
TEST(Binding, RoutineMissingFromALoadedLibraryIsLookedUpAgainButNotReloaded) {
  auto outcome = RunHost(Installed("partial"), {"call:DSWAP", "counts", "call:DSWAP", "counts", "call:DCOPY"});
  EXPECT_EQ(outcome.out, (Lines{
      "DSWAP: map _DSWAP@20, not called, result 0000000000000000",
      "loads 1, lookups 1",
      "DSWAP: map _DSWAP@20, not called, result 0000000000000000",
      "loads 0, lookups 1",
      std::string("DCOPY: map _DCOPY@20, words ok, result ") + kInteger}));
  EXPECT_EQ(outcome.err, (Lines{
      AssertionLine("Failed to load _DSWAP@20 (vekblas.dll)"),
      AssertionLine("Failed to load _DSWAP@20 (vekblas.dll)")}));
}

// The number after the @ counts argument bytes at four to a word, so @24 is six words and @32 is
// eight, more than the four that the Windows x64 convention passes in registers. The first call of
// a pair has to keep them intact across the load and the lookup; the second goes straight to the
// routine.
TEST(Binding, WordsBeyondTheRegistersPassUnchangedOnFirstAndLaterCalls) {
  auto outcome = RunHost(Installed(), {"call:DAXPY", "call:DAXPY", "call:MC21AL", "call:MC21AL"});
  EXPECT_EQ(outcome.out, (Lines{
      std::string("DAXPY: map _DAXPY@24, words ok, result ") + kInteger,
      std::string("DAXPY: map none, words ok, result ") + kInteger,
      std::string("MC21AL: map _MC21AL@32, words ok, result ") + kInteger,
      std::string("MC21AL: map none, words ok, result ") + kInteger}));
  EXPECT_EQ(outcome.err, Lines{});
}

// Results are compared as bits because values would hide a change: a NaN is unequal even to
// itself, and -0.0 equals 0.0. The first pattern is a signalling NaN, which arithmetic on the way
// back would turn into 7ffc000000c0ffee. The first two calls return through the resolution, the
// last two through bound slots.
TEST(Binding, FloatingResultsComeBackBitForBit) {
  // A NaN with a payload, then a negative zero.
  auto outcome = RunHost(Installed(), {"results:1:7ff4000000c0ffee", "call:DDOT", "call:DASUM",
                                     "results:1:8000000000000000", "call:DDOT", "call:DASUM"});
  EXPECT_EQ(outcome.out, (Lines{
      "DDOT: map _DDOT@20, words ok, result 7ff4000000c0ffee",
      "DASUM: map _DASUM@12, words ok, result 7ff4000000c0ffee",
      "DDOT: map none, words ok, result 8000000000000000",
      "DASUM: map none, words ok, result 8000000000000000"}));
}

// The library's text and the entry's text spell the file name differently, NVQuandel.dll and
// NvQuandel.dll, and the comparison is exact, so neither may be derived from the other. When the
// library loads but lacks the routine, the entry's line stands alone.
TEST(Binding, SparseRoutineReportsItsOwnFailureText) {
  auto missing_library = RunHost(FoundNowhere(), {"call:MC21AL"});
  EXPECT_EQ(missing_library.err, (Lines{
      AssertionLine("Could not load library NVQuandel.dll"),
      AssertionLine("Failed to load _MC21AL@32 (NvQuandel.dll)")}));
  auto missing_routine = RunHost(Installed("partial"), {"call:MC21AL"});
  EXPECT_EQ(missing_routine.err, (Lines{AssertionLine("Failed to load _MC21AL@32 (NvQuandel.dll)")}));
}

// The last output line lists what is loaded, so a single name there shows that the other family's
// library was left alone.
TEST(Binding, BlasAndSparseCallsLoadOnlyTheirOwnLibrary) {
  auto blas = RunHost(Installed(), {"call:DDOT", "call:DSCAL", "loaded"});
  EXPECT_EQ(blas.out.back(), "loaded vekblas.dll");
  auto sparse = RunHost(Installed(), {"call:MC21AL", "loaded"});
  EXPECT_EQ(sparse.out.back(), "loaded NVQuandel.dll");
}

// Each export is walked on its first call in the process, since a bound call no longer passes
// through the resolution. A frame the unwinder cannot step over would end the walk before the
// host.
TEST(Binding, StackWalksPassThroughTheColdPaths) {
  // From inside the resolution the unwinder must find its way back through
  // the bridge's frames, the tail thunks' shared cold path among them.
  auto outcome = RunHost(Installed(), {"walk:DDOT", "walk:MC21AL", "walk:VEK_STRLEN", "walk:VEK_GETOPTLUN"});
  EXPECT_EQ(outcome.out, (Lines{"walk DDOT reaches the host", "walk MC21AL reaches the host",
                                "walk VEK_STRLEN reaches the host", "walk VEK_GETOPTLUN reaches the host"}));
}

// The sample's directory is not on PATH at the start, so this run depends on the repair as well.
// The program takes no steps and prints computed values, not the bit patterns a fixture was told
// to return.
TEST(Binding, SampleHostComputesThroughTheSampleInstallation) {
  Scenario scenario = FoundNowhere();
  scenario.install_top = harness::SampleTop();
  scenario.program = "sample_host";
  auto outcome = RunHost(scenario, {});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, (Lines{"DDOT = 12", "DASUM = 15"}));
  EXPECT_EQ(outcome.err, Lines{});
}

}  // namespace
