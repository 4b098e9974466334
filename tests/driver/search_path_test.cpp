// The search-path repair after a failed load: what the registry value and
// the old search path make of the new one.  The library is never found
// here, so every case also shows that the repair itself writes nothing:
// the only lines are the two reports.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using harness::AssertionLine;
using harness::RunHost;
using harness::Scenario;
using harness::ValueForm;
using harness::Lines;

const Lines kReports{AssertionLine("Could not load library vekblas.dll"),
                     AssertionLine("Failed to load _DDOT@20 (vekblas.dll)")};

// A directory with its trailing separator, `length` characters in all.
std::string TopOfLength(std::size_t length) {
  std::string top = harness::FixtureTop("nowhere");
  char separator = top.back();
  top.pop_back();
  top.append(length - top.size() - 1, 'x');
  return top + separator;
}

struct Case {
  const char* name;
  Scenario scenario;
  std::string expected_path;  // after one failed load
};

std::vector<Case> Cases() {
  const std::string old_path = harness::SystemSearchPath();
  const std::string sep(1, harness::Separator());
  const std::string top = harness::FixtureTop("nowhere");
  std::vector<Case> cases;
  auto add = [&](const char* name, Scenario scenario, std::string expected) {
    cases.push_back({name, std::move(scenario), std::move(expected)});
  };
  add("value present", {old_path, top}, top + "bin" + sep + old_path);
  add("key missing", {old_path, std::nullopt, ValueForm::text, true}, "bin" + sep + old_path);
  add("value missing", {old_path, std::nullopt}, "bin" + sep + old_path);
  add("no search path", {std::nullopt, top}, top + "bin" + sep);
  add("251 characters", {old_path, TopOfLength(251)}, TopOfLength(251) + "bin" + sep + old_path);
  // Values the 252-byte read cannot hold whole, or holds without an end,
  // count as missing: nothing beyond the buffer is read.
  add("252 characters", {old_path, TopOfLength(252)}, "bin" + sep + old_path);
  add("300 characters", {old_path, TopOfLength(300)}, "bin" + sep + old_path);
  add("no terminator", {old_path, top, ValueForm::no_terminator}, "bin" + sep + old_path);
  add("251 characters, no terminator", {old_path, TopOfLength(251), ValueForm::no_terminator},
      "bin" + sep + old_path);
  return cases;
}

TEST(SearchPath, RegistryValueAndOldPathMakeTheNewPath) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto outcome = RunHost(c.scenario, {"call:DDOT", "path"});
    EXPECT_EQ(outcome.out, (Lines{"DDOT: map _DDOT@20, not called, result 0000000000000000",
                                  "PATH " + c.expected_path}));
    EXPECT_EQ(outcome.err, kReports);
  }
}

TEST(SearchPath, EachFailedLoadAddsOneMorePrefix) {
  const std::string top = harness::FixtureTop("nowhere");
  const std::string prefix = top + "bin" + harness::Separator();
  auto outcome = RunHost({harness::SystemSearchPath(), top}, {"call:DDOT", "call:DASUM", "path"});
  EXPECT_EQ(outcome.out.back(), "PATH " + prefix + prefix + harness::SystemSearchPath());
}

#if !defined(_WIN32)
// On Windows the limit is the platform's own; the POSIX layer keeps it too.
TEST(SearchPath, NeverGrowsPastThePlatformLimit) {
  // 32,767 characters is the most one variable may hold; a repair that
  // would pass it leaves the search path as it was.
  const std::string top = harness::FixtureTop("nowhere");
  std::string old_path = harness::SystemSearchPath();
  old_path += harness::Separator();
  old_path.append(32760 - old_path.size(), 'p');
  auto outcome = RunHost({old_path, top}, {"call:DDOT", "path"});
  ASSERT_FALSE(outcome.out.empty());
  // Compared by size and start: a failure should not print 32 KB.
  EXPECT_EQ(outcome.out.back().size(), 5 + old_path.size());
  EXPECT_EQ(outcome.out.back().substr(0, 40), ("PATH " + old_path).substr(0, 40));
  EXPECT_EQ(outcome.err, kReports);
}
#endif

}  // namespace
