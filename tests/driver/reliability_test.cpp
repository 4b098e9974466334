// What a hostile installation or host does to the bridge: libraries that
// call back into it while they load, mappings that give no name, a search
// path at the platform's limit, registry values that are not files, a
// library that stays missing, and racing first calls in fresh processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "golden.h"
#include "harness.h"

namespace {

using harness::AssertionLine;
using harness::FixtureBin;
using harness::FixtureTop;
using harness::FoundNowhere;
using harness::Installed;
using harness::kInteger;
using harness::kNegativeZero;
using harness::Lines;
using harness::RunHost;
using harness::Scenario;

std::string Sep() { return std::string(1, harness::Separator()); }

TEST(Reliability, ALibraryThatCallsTheBridgeWhileItLoadsLeavesEveryRowItsOwnRoutine) {
  // The nested call's line comes first: it is made, and printed, inside
  // the outer call's load.  The outer call maps its own name and the
  // nested one's, and must still reach its own routine.
  struct Case {
    std::vector<std::string> steps;
    Lines expected;
  } cases[] = {
      {{"startup:call:VEK_STRLEN", "call:DMDDSC", "call:VEK_STRLEN", "call:DMDDSC"},
       {std::string("VEK_STRLEN: map _VEK_STRLEN@8, words ok, result ") + kInteger,
        "DMDDSC: map 2 times, words ok",
        std::string("VEK_STRLEN: map none, words ok, result ") + kInteger,
        "DMDDSC: map none, words ok"}},
      {{"startup:call:DASUM", "call:DDOT", "call:DASUM", "call:DDOT"},
       {std::string("DASUM: map _DASUM@12, words ok, result ") + kNegativeZero,
        std::string("DDOT: map 2 times, words ok, result ") + kNegativeZero,
        std::string("DASUM: map none, words ok, result ") + kNegativeZero,
        std::string("DDOT: map none, words ok, result ") + kNegativeZero}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps[0]);
    auto outcome = RunHost(Installed(), c.steps);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, c.expected);
    EXPECT_EQ(outcome.err, Lines{});
  }
}

TEST(Reliability, AMappingThatGivesNoNameIsAFailedLookup) {
  // A null pointer, and a value that the Windows loader would take as an
  // ordinal: the row's failure line, no call, nothing kept; once the
  // mapping gives names again the rows bind.
  const std::string ddot_unbound = "DDOT: map _DDOT@20, not called, result 0000000000000000";
  const std::string upper_unbound = "VEK_UPPER: map _VEK_UPPER@16, not called";
  auto outcome = RunHost(Installed(), {"mapping:null", "call:DDOT", "call:VEK_UPPER", "mapping:ordinal",
                                       "call:DDOT", "call:VEK_UPPER", "mapping:name", "call:DDOT",
                                       "call:VEK_UPPER"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, (Lines{ddot_unbound, upper_unbound, ddot_unbound, upper_unbound,
                                std::string("DDOT: map _DDOT@20, words ok, result ") + kNegativeZero,
                                "VEK_UPPER: map _VEK_UPPER@16, words ok"}));
  const std::string ddot = AssertionLine("Failed to load _DDOT@20 (vekblas.dll)");
  const std::string upper = AssertionLine("Failed to load _VEK_UPPER@16 (zevek.dll)");
  EXPECT_EQ(outcome.err, (Lines{ddot, upper, ddot, upper}));
}

TEST(Reliability, TheSearchPathNeverPassesThePlatformLimit) {
  // The host itself makes its search path long, as many failed repairs
  // would.  A repair that just fits is made; one that would pass 32,766
  // characters (32,767 with the terminator) leaves the search path as it
  // was.
  const std::string prefix = FixtureBin("nowhere") + Sep();
  const std::string system_first = harness::SystemSearchPath().substr(0, harness::SystemSearchPath().find(Sep()));
  const Lines reports{AssertionLine("Could not load library vekblas.dll"),
                      AssertionLine("Failed to load _DDOT@20 (vekblas.dll)")};
  const std::string fits = std::to_string(32766 - prefix.size());
  auto outcome = RunHost(FoundNowhere(), {"setpath:" + fits, "call:DDOT", "pathlen", "call:DDOT", "pathlen"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, (Lines{"DDOT: map _DDOT@20, not called, result 0000000000000000",
                                "PATH length 32766, first " + FixtureBin("nowhere"),
                                "DDOT: map _DDOT@20, not called, result 0000000000000000",
                                "PATH length 32766, first " + FixtureBin("nowhere")}));
  Lines twice = reports;
  twice.insert(twice.end(), reports.begin(), reports.end());
  EXPECT_EQ(outcome.err, twice);

  auto over = RunHost(FoundNowhere(), {"setpath:32760", "call:DDOT", "pathlen"});
  EXPECT_EQ(over.exit_code, 0);
  EXPECT_EQ(over.out, (Lines{"DDOT: map _DDOT@20, not called, result 0000000000000000",
                             "PATH length 32760, first " + system_first}));
  EXPECT_EQ(over.err, reports);
}

#if !defined(_WIN32)
TEST(Reliability, ARegistryValueThatIsAFifoCountsAsMissingWithoutBlocking) {
  Scenario scenario = FoundNowhere();
  scenario.form = harness::ValueForm::fifo;
  auto outcome = RunHost(scenario, {"call:DDOT", "path"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, (Lines{"DDOT: map _DDOT@20, not called, result 0000000000000000",
                                "PATH bin" + Sep() + harness::SystemSearchPath()}));
}

TEST(Reliability, ALoadTriesEachDistinctDirectoryOfTheSearchPathOnce) {
  // Each failing call adds one more copy of the same prefix; the loads of
  // a later call still try the bare name and then /usr/bin, /bin and the
  // prefix once each, twice over: 8 attempts, however long the path.
  auto outcome = RunHost(FoundNowhere(), {"call:DDOT", "attempts", "call:DDOT", "attempts", "call:DDOT",
                                          "call:DDOT", "call:DDOT", "call:DDOT", "attempts", "call:DDOT",
                                          "attempts", "pathshape"});
  const std::string unbound = "DDOT: map _DDOT@20, not called, result 0000000000000000";
  EXPECT_EQ(outcome.out, (Lines{unbound, "attempts 7", unbound, "attempts 8", unbound, unbound, unbound,
                                unbound, "attempts 32", unbound, "attempts 8",
                                "PATH " + FixtureBin("nowhere") + " x 7, then " + harness::SystemSearchPath()}));

  // Repeats that are not next to each other are tried once too.
  Scenario scattered = FoundNowhere();
  scattered.search_path = "/usr/bin:/bin:/usr/bin::/bin:/usr/bin";
  auto walk = RunHost(scattered, {"call:DDOT", "attempts"});
  EXPECT_EQ(walk.out, (Lines{unbound, "attempts 7"}));
}
#endif

#if defined(_WIN32)
TEST(Reliability, TheTestProgramRunsOnItsMainThreadAlone) {
  // A thread alive beside the main one when a program ends under Wine at
  // times costs the program its status (docs/testing.md): GoogleTest is
  // built so that it starts none, even once its per-thread state is in use.
  SCOPED_TRACE("with a trace of GoogleTest's in place");
  EXPECT_EQ(harness::ThreadsOfThisProgram(), 1);
}
#endif

// Racing first calls: every forwarding export's first call made by many
// threads at once, in a fresh process per round.
#if defined(_WIN32)
constexpr int kRaceThreads = 16;
#else
constexpr int kRaceThreads = 64;
#endif

int RaceRounds() {
  const char* rounds = std::getenv("KELBRIDGE_RACE_ROUNDS");
  return rounds != nullptr && std::atoi(rounds) > 0 ? std::atoi(rounds) : 20;
}

struct Shape {
  std::string first;
  long repeats = 0;
  std::string rest;
};

// "PATH <first> x <repeats>, then <rest>", as the host's pathshape step
// prints it; parsed by hand, since a path may be 32 KB long.
Shape ParseShape(const std::string& line) {
  const std::string head = "PATH ", times = " x ", then = ", then ";
  std::size_t x = line.find(times);
  std::size_t t = x == std::string::npos ? x : line.find(then, x);
  if (line.rfind(head, 0) != 0 || t == std::string::npos) return {};
  return {line.substr(head.size(), x - head.size()), std::atol(line.c_str() + x + times.size()),
          line.substr(t + then.size())};
}

// Every row's failure line once per call of it, and its library's line
// before each: in all, as many lines of each text as the calls imply.
std::map<std::string, long> ExpectedReports(long calls_per_row) {
  std::map<std::string, long> counts;
  for (const golden::Row& row : golden::Rows()) {
    counts[AssertionLine("Could not load library " + golden::File(row.family))] += calls_per_row;
    counts[AssertionLine(row.failure)] += calls_per_row;
  }
  return counts;
}

std::map<std::string, long> Count(const Lines& lines) {
  std::map<std::string, long> counts;
  for (const std::string& line : lines) ++counts[line];
  return counts;
}

#if !defined(_WIN32)
// Sanitizer builds run the rounds that grow the search path fewer times:
// every failing load there walks the whole of it, under instrumentation.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kGrowingRounds = 1;
#else
constexpr int kGrowingRounds = 5;
#endif
#endif

// Each situation's rounds are dealt out to shares, each a test case of its
// own (share k runs rounds k, k + shares, ...), so that the rounds run on
// as many cores as the suite has, and a failure names its situation.
constexpr int kRaceShares = 5;

enum class Situation { present, repaired, absent_at_limit, absent_growing };

struct RaceCase {
  Situation situation;
  int share;
  int shares;
};

std::vector<RaceCase> RaceCases() {
  std::vector<RaceCase> cases;
  auto deal = [&cases](Situation situation, int shares) {
    for (int share = 0; share < shares; ++share) cases.push_back({situation, share, shares});
  };
  deal(Situation::present, kRaceShares);
  // Racing repairs: several threads may each add a prefix.
  deal(Situation::repaired, kRaceShares);
  // Racing failures with the search path at its limit: every repair is
  // refused, so the path stays exactly as the host set it.
  deal(Situation::absent_at_limit, kRaceShares);
#if !defined(_WIN32)
  // Racing failures that grow the search path up to its limit.  Under
  // Wine the platform's own search of the grown path makes one round take
  // a minute, so this situation is the Linux build's; a round a share.
  deal(Situation::absent_growing, kGrowingRounds);
#endif
  return cases;
}

std::string RaceCaseName(const testing::TestParamInfo<RaceCase>& info) {
  static const char* const names[] = {"LibrariesPresent", "FoundAfterTheRepair", "LibrariesAbsentAtTheLimit",
                                      "LibrariesAbsentSearchPathGrowing"};
  const RaceCase& c = info.param;
  return std::string(names[static_cast<int>(c.situation)]) + "_Share" + std::to_string(c.share + 1) + "Of" +
         std::to_string(c.shares);
}

class RacingFirstCalls : public testing::TestWithParam<RaceCase> {};

TEST_P(RacingFirstCalls, ReachTheirOwnRoutinesOrReportAndCallNothing) {
  const RaceCase& c = GetParam();
  const long calls = kRaceThreads * static_cast<long>(golden::Rows().size());
  const std::string all = std::to_string(calls);
  const std::string rows = std::to_string(golden::Rows().size());
  const std::string system_first = harness::SystemSearchPath().substr(0, harness::SystemSearchPath().find(Sep()));
  const Lines reached{"race: " + all + " reached, 0 not called, 0 wrong",
                      "sweep: " + rows + " bound, 0 unbound, 0 wrong"};
  const Lines not_called{"race: 0 reached, " + all + " not called, 0 wrong",
                         "sweep: 0 bound, " + rows + " unbound, 0 wrong"};

  Scenario scenario = Installed();
  std::vector<std::string> steps;  // the steps before the race
  int rounds = RaceRounds();
  bool absent = false;  // every call reports and none is made
  std::string path_first = FixtureBin("good");  // the entry the search path starts with
  switch (c.situation) {
    case Situation::present:
      break;
    case Situation::repaired:
      scenario = FoundNowhere();
      scenario.install_top = FixtureTop("good");
      break;
    case Situation::absent_at_limit:
      scenario = FoundNowhere();
      steps = {"setpath:32766"};
      absent = true;
      path_first = system_first;
      break;
    case Situation::absent_growing:
      rounds = c.shares;  // a round a share
      scenario = FoundNowhere();
      absent = true;
      path_first = FixtureBin("nowhere");
      break;
  }
  const bool path_set = !steps.empty();
  steps.insert(steps.end(), {"race:" + std::to_string(kRaceThreads), "sweep", "pathshape", "pathlen"});
  if (c.share >= rounds) GTEST_SKIP() << rounds << " rounds leave this share none";
  for (int round = c.share; round < rounds; round += c.shares) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto outcome = RunHost(scenario, steps);
    ASSERT_EQ(outcome.exit_code, 0);
    ASSERT_EQ(outcome.out.size(), 4u);
    EXPECT_EQ(Lines(outcome.out.begin(), outcome.out.begin() + 2), absent ? not_called : reached);
    // The search path is whole prefixes in front of the old one, within
    // the limit.
    Shape shape = ParseShape(outcome.out[2]);
    EXPECT_EQ(shape.first, path_first) << outcome.out[2].substr(0, 200);
    EXPECT_GE(shape.repeats, 1);
    if (path_set) {
      EXPECT_EQ(outcome.out[3], "PATH length 32766, first " + system_first);
    } else {
      EXPECT_EQ(shape.rest, harness::SystemSearchPath());
    }
    if (absent) {
      EXPECT_EQ(Count(outcome.err), ExpectedReports(kRaceThreads + 1));
    } else {
      EXPECT_EQ(outcome.err, Lines{});
    }
    if (HasFailure()) return;  // one round's detail is enough
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, RacingFirstCalls, testing::ValuesIn(RaceCases()), RaceCaseName);

TEST(Reliability, AssertionLinesSurviveAHostThatIsKilledOrCrashesRightAfter) {
  // Standard error goes to a file and is fully buffered, as a C runtime
  // keeps it for a file by default: the lines must be in the file although
  // the host never exits.
  std::vector<int> exit_codes;
  for (const char* death : {"die:kill", "die:crash"}) {
    auto outcome = RunHost(FoundNowhere(), {"buffered", "call:DDOT", death});
    EXPECT_NE(outcome.exit_code, 0) << death;
    exit_codes.push_back(outcome.exit_code);
    EXPECT_EQ(outcome.err, (Lines{AssertionLine("Could not load library vekblas.dll"),
                                  AssertionLine("Failed to load _DDOT@20 (vekblas.dll)")}))
        << death;
  }
  // Killed and crashed are told apart: the crash really faulted.
  EXPECT_NE(exit_codes[0], exit_codes[1]);
}

}  // namespace
