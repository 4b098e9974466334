// kelbridge-probe as a person who deploys the bridge runs it: what it says
// of the registry value, the search path, the libraries and every export,
// against installations that are whole, repaired, broken or missing, and
// its exit status.
#include <gtest/gtest.h>

#include <algorithm>

#include "golden.h"
#include "harness.h"

namespace {

using harness::FixtureBin;
using harness::FixtureTop;
using harness::Installed;
using harness::Lines;
using harness::RunHost;
using harness::Scenario;

harness::Outcome Probe(Scenario scenario, const std::vector<std::string>& arguments = {}) {
  scenario.program = "kelbridge-probe";
  return RunHost(scenario, arguments);
}

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The line that starts with `start`, or "" when there is none.
std::string LineStarting(const Lines& lines, const std::string& start) {
  for (const std::string& line : lines) {
    if (line.rfind(start, 0) == 0) return line;
  }
  return "";
}

std::string Padded(const std::string& text, std::size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

TEST(Probe, AWholeInstallationBindsEveryExportAndExitsZero) {
  auto outcome = Probe(Installed());
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.err, Lines{});
  for (const char* file : {"zevek.dll", "vekblas.dll", "NVQuandel.dll"}) {
    std::string line = LineStarting(outcome.out, Padded(file, 15) + "found at once: ");
    EXPECT_NE(line.find(FixtureBin("good")), std::string::npos) << file << ": " << line;
  }
  // Every forwarding row of the golden table, under the name the fake
  // dornquil maps it to.
  for (const golden::Row& row : golden::Rows()) {
    std::string mapped = "kbt_" + row.decorated.substr(1);
    std::replace(mapped.begin(), mapped.end(), '@', '_');
    EXPECT_TRUE(Has(outcome.out, "  " + Padded(row.name, 17) + "bound, as " + mapped)) << row.name;
  }
  Lines summary(outcome.out.end() - 3, outcome.out.end());
  EXPECT_EQ(summary, (Lines{"zevek.dll: 84 of 84 exports bound", "vekblas.dll: 6 of 6 exports bound",
                            "NVQuandel.dll: 1 of 1 exports bound"}));
}

TEST(Probe, NamesWhatIsMissingAndWhy) {
  Scenario repaired{harness::SystemSearchPath(), FixtureTop("good")};
  auto after = Probe(repaired);
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_NE(LineStarting(after.out, "zevek.dll      found after the repair: "), "");
  EXPECT_EQ(LineStarting(after.out, "  repaired     ").rfind("  repaired     " + FixtureBin("good"), 0), 0u);

  auto partial = Probe(Installed("partial"));
  EXPECT_EQ(partial.exit_code, 1);
  EXPECT_TRUE(Has(partial.out, "  DSWAP            routine missing (vekblas.dll)"));
  EXPECT_TRUE(Has(partial.out, "vekblas.dll: 5 of 6 exports bound, 1 routine missing"));
  EXPECT_TRUE(Has(partial.out, "zevek.dll: 76 of 84 exports bound, 8 routines missing"));
  // The bridge's own report of each missing routine, on standard error.
  EXPECT_TRUE(Has(partial.err, harness::AssertionLine("Failed to load _DSWAP@20 (vekblas.dll)")));
  EXPECT_EQ(partial.err.size(), 10u);

  auto nowhere = Probe(harness::FoundNowhere());
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_NE(LineStarting(nowhere.out, "vekblas.dll    not found: "), "");
  EXPECT_TRUE(Has(nowhere.out, "  MC21AL           library missing (NVQuandel.dll)"));
  EXPECT_TRUE(Has(nowhere.out, "NVQuandel.dll: 0 of 1 exports bound, library not found"));
}

TEST(Probe, SaysWhyTheRegistryValueCountsAsMissing) {
  const std::string path = harness::PathWith("good");
  const std::string top = FixtureTop("good");
  struct Case {
    const char* name;
    Scenario scenario;
    std::string keltop_line;
    std::string warning;  // a part of the warning line, or "" for none
  };
  const std::vector<Case> cases = {
      {"present", {path, top}, "KELTOP         " + top, ""},
      {"no key", {path, std::nullopt, harness::ValueForm::text, true}, "KELTOP         missing: no key", "relative"},
      {"no value", {path, std::nullopt}, "KELTOP         missing: no value", "relative"},
      {"too long", {path, top + std::string(300, 'x') + top.back()},
       "KELTOP         missing: too long (over 251 characters)", "relative"},
      {"no terminator", {path, top, harness::ValueForm::no_terminator}, "KELTOP         missing: no terminator",
       "relative"},
      {"relative", {path, "kel" + std::string(1, top.back())}, "KELTOP         kel" + std::string(1, top.back()),
       "is relative"},
      {"no trailing separator", {path, top.substr(0, top.size() - 1)},
       "KELTOP         " + top.substr(0, top.size() - 1), "lacks its trailing separator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = Probe(c.scenario);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(Has(outcome.out, c.keltop_line));
    std::string warning = LineStarting(outcome.out, "  warning: ");
    if (c.warning.empty()) {
      EXPECT_EQ(warning, "");
    } else {
      EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
    }
  }
}

TEST(Probe, OneLibraryOrOneJsonDocument) {
  auto one = Probe(Installed(), {"--library", "NVQuandel.dll"});
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(LineStarting(one.out, "zevek.dll"), "");
  EXPECT_EQ(one.out.back(), "NVQuandel.dll: 1 of 1 exports bound");

  auto json = Probe(harness::FoundNowhere(), {"--json", "--library", "vekblas.dll"});
  EXPECT_EQ(json.exit_code, 1);
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.front(), "{\"version\": \"38.0.0.380\",");
  EXPECT_EQ(json.out.back(), " \"all_bound\": false}");
  EXPECT_NE(LineStarting(json.out, "  {\"name\": \"DDOT\", \"library\": \"vekblas.dll\", \"state\": \"library missing\""),
            "");
}

TEST(Probe, UsageErrorsExitTwoWithOneLineAndTheUsage) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--verbose"}, {"--library"}, {"--library", "zevek.so"}}) {
    SCOPED_TRACE(arguments.back());
    auto outcome = Probe(Installed(), arguments);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, Lines{});
    ASSERT_GE(outcome.err.size(), 2u);
    EXPECT_EQ(outcome.err[0].rfind("kelbridge-probe: ", 0), 0u) << outcome.err[0];
    EXPECT_EQ(outcome.err[1].rfind("usage: kelbridge-probe", 0), 0u);
  }
}

}  // namespace
