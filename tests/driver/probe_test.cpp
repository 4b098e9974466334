// kelbridge-probe as a person who deploys the bridge runs it: what it says
// of the registry value, the search path, the libraries and every export,
// against installations that are whole, repaired, broken or missing, and
// its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#if !defined(_WIN32)
#  include <sys/stat.h>
#endif

#include "../golden/installation.h"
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

std::string Joined(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string Prefixed(const std::string& file, const std::string& state) { return Padded(file, 15) + state; }

TEST(Probe, AWholeInstallationBindsEveryExportAndExitsZero) {
  Lines expected_summary;
  for (const char* file : {"zevek.dll", "vekblas.dll", "NVQuandel.dll"}) {
    std::string rows = std::to_string(golden::RowsFor(file));
    expected_summary.push_back(file + (": " + rows) + " of " + rows + " exports bound");
  }
  // The report lists what needs a look; with --all, every export too.
  auto brief = Probe(Installed());
  auto outcome = Probe(Installed(), {"--all"});
  for (const auto* run : {&brief, &outcome}) {
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->err, Lines{});
    for (const char* file : {"zevek.dll", "vekblas.dll", "NVQuandel.dll"}) {
      std::string line = LineStarting(run->out, Padded(file, 15) + "found at once: ");
      EXPECT_NE(line.find(FixtureBin("good")), std::string::npos) << file << ": " << line;
    }
    EXPECT_EQ(Lines(run->out.end() - 3, run->out.end()), expected_summary);
  }
  EXPECT_EQ(brief.out.size(), outcome.out.size() - golden::Rows().size()) << Joined(brief.out);
  for (const std::string& line : brief.out) EXPECT_EQ(line.find("bound, as"), std::string::npos) << line;
  // Every forwarding row of the golden table, under the name the fake
  // dornquil maps it to.
  for (const golden::Row& row : golden::Rows()) {
    std::string mapped = "kbt_" + row.decorated.substr(1);
    std::replace(mapped.begin(), mapped.end(), '@', '_');
    EXPECT_TRUE(Has(outcome.out, "  " + Padded(row.name, 17) + "bound, as " + mapped)) << row.name;
  }
}

TEST(Probe, NamesWhatIsMissingAndWhy) {
  Scenario repaired{harness::SystemSearchPath(), FixtureTop("good")};
  auto after = Probe(repaired);
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_NE(LineStarting(after.out, "zevek.dll      found after the repair: "), "");
  EXPECT_EQ(LineStarting(after.out, "  repaired     ").rfind("  repaired     " + FixtureBin("good"), 0), 0u);

  auto partial = Probe(Installed("partial"));
  EXPECT_EQ(partial.exit_code, 1);
  EXPECT_TRUE(Has(partial.out, "  DSWAP            _DSWAP@20 -> kbt_DSWAP_20: no such routine in vekblas.dll"));
  // The partial installation lacks one BLAS routine and eight VEK ones.
  auto bound = [](const char* file, int missing) {
    int rows = golden::RowsFor(file);
    return file + (": " + std::to_string(rows - missing)) + " of " + std::to_string(rows) + " exports bound, " +
           std::to_string(missing) + (missing == 1 ? " routine missing" : " routines missing");
  };
  EXPECT_TRUE(Has(partial.out, bound("vekblas.dll", 1)));
  EXPECT_TRUE(Has(partial.out, bound("zevek.dll", 8)));
  // The bridge's own report of each missing routine, on standard error.
  EXPECT_TRUE(Has(partial.err, harness::AssertionLine("Failed to load _DSWAP@20 (vekblas.dll)")));
  EXPECT_EQ(partial.err.size(), 10u);

  auto nowhere = Probe(harness::FoundNowhere());
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_NE(LineStarting(nowhere.out, "vekblas.dll    not found: "), "");
  // A library's missing once for all its exports; a library of one export
  // keeps that export's line.
  EXPECT_TRUE(Has(nowhere.out, "  6 exports        library missing (vekblas.dll)"));
  EXPECT_FALSE(Has(nowhere.out, "  DDOT             _DDOT@20: library missing (vekblas.dll)"));
  EXPECT_TRUE(Has(nowhere.out, "  MC21AL           _MC21AL@32: library missing (NVQuandel.dll)"));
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
#if defined(_WIN32)
  // Library names in any letter case, as the platform takes them.
  auto one = Probe(Installed(), {"--library", "nvquandel.DLL"});
#else
  auto one = Probe(Installed(), {"--library", "NVQuandel.dll"});
#endif
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(LineStarting(one.out, "zevek.dll"), "");
  EXPECT_EQ(one.out.back(), "NVQuandel.dll: 1 of 1 exports bound");

  // The document itself is checked against its schema by the package test.
  auto json = Probe(harness::FoundNowhere(), {"--json", "--library", "vekblas.dll"});
  EXPECT_EQ(json.exit_code, 1);
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.front(), "{");
  EXPECT_EQ(json.out.back(), "}");
  auto holds = [&](const std::string& text) {
    return std::any_of(json.out.begin(), json.out.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(Has(json.out, " \"schema\": 5,"));
  EXPECT_TRUE(holds("\"decorated\": \"_DDOT@20\","));
  EXPECT_TRUE(holds("\"state\": \"library_missing\","));
  EXPECT_TRUE(Has(json.out, " \"all_bound\": false"));
}

// An installation of the test's own: a bin directory that holds a
// vekblas.dll made by `make`, the rest of the good fixture behind it.  In
// the build tree, so that builds testing side by side never share one.
class BrokenInstallation {
 public:
  explicit BrokenInstallation(const std::string& name) {
    namespace fs = std::filesystem;
    directory_ = fs::path(harness::BinFile("broken")) / name;
    fs::remove_all(directory_);
    fs::create_directories(directory_ / "bin");
  }
  ~BrokenInstallation() { std::filesystem::remove_all(directory_); }
  std::filesystem::path Library() const { return directory_ / "bin" / "vekblas.dll"; }
  std::string Bin() const { return (directory_ / "bin").string(); }

 private:
  std::filesystem::path directory_;
};

void WriteText(const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  for (int i = 0; i < 20; ++i) out << "this is a text file where a library should be\n";
}

// A good library with its class (ELF) or machine (PE) made 32-bit: the
// fixture's vekblas.dll, or `source`.
void WriteThirtyTwoBitCopy(const std::filesystem::path& file, const std::string& source) {
  std::filesystem::copy_file(source, file);
  std::fstream image(file, std::ios::binary | std::ios::in | std::ios::out);
#if defined(_WIN32)
  char offset[4];
  image.seekg(0x3c);
  image.read(offset, 4);
  std::uint32_t pe = static_cast<unsigned char>(offset[0]) | static_cast<unsigned char>(offset[1]) << 8 |
                     static_cast<unsigned char>(offset[2]) << 16 | static_cast<unsigned>(static_cast<unsigned char>(offset[3])) << 24;
  image.seekp(pe + 4);
  image.write("\x4c\x01", 2);
#else
  image.seekp(4);
  image.put(1);
#endif
}
void WriteThirtyTwoBit(const std::filesystem::path& file) {
  WriteThirtyTwoBitCopy(file, FixtureBin("good") + harness::DirectorySeparator() + "vekblas.dll");
}

TEST(Probe, NamesEachBrokenInstallationForWhatItIs) {
  // What the probe says of vekblas.dll (or of one export) in an
  // installation broken as real ones break: the state, the file, and the
  // loader's own reason for it.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;  // the library file, or none
    std::string variant;          // a fixture's bin in front of PATH, when there is no file of ours
    std::vector<std::string> environment;
    std::string line;             // the start of the library's (or export's) line
    std::vector<std::string> reason;  // parts of the rest of that line
    std::string summary = "";     // the end of vekblas.dll's summary line
    bool thirty_two_bit_dornquil = false;  // the bridge's dornquil.dll is 32-bit
  };
  const std::string prefix = Padded("vekblas.dll", 15);
  const std::string unloadable = ", library not loadable";
  std::vector<Case> cases = {
      {"a text file", WriteText, "", {}, prefix + "present but not loadable: ",
#if defined(_WIN32)
       {"vekblas.dll (error 193)", "[not a Windows library: no MZ header]"}, unloadable},
#else
       {"vekblas.dll: invalid ELF header", "[not a library: no ELF header]"}, unloadable},
#endif
      {"a 32-bit library", WriteThirtyTwoBit, "", {}, prefix + "present but not loadable: ",
#if defined(_WIN32)
       {"(error 193)", "[a 32-bit x86 library (PE machine 0x14c)]"}, unloadable},
#else
       {"wrong ELF class: ELFCLASS32", "[a 32-bit library (ELFCLASS32)]"}, unloadable},
#endif
      {"a missing dependency", nullptr, "needy", {}, prefix + "present but not loadable: ",
#if defined(_WIN32)
       {"(error 126)", "it needs kbtdep.dll (imported by vekblas.dll), which is nowhere in the search"}, unloadable},
#else
       {"kbtdep.dll: cannot open shared object file",
        ": it needs kbtdep.dll (needed by vekblas.dll), which the loader's search does not find"},
       unloadable},
#endif
      {"a crashing initialiser", nullptr, "crashing", {}, prefix + "crashed in its initialiser: ",
#if defined(_WIN32)
       {"vekblas.dll: access violation (0xc0000005)"}, ", library crashed in its initialiser"},
#else
       {"vekblas.dll: SIGSEGV"}, ", library crashed in its initialiser"},
#endif
      {"a hanging initialiser", nullptr, "hanging", {}, prefix + "did not finish loading in 1 s: ", {"vekblas.dll"},
       ", library did not finish loading"},
      {"a wrong mapping", nullptr, "good", {"KBT_MAPPING_PREFIX=bad_"}, "  DDOT             ",
       {"_DDOT@20 -> bad_DDOT_20: no such routine in vekblas.dll"}, ", 6 routines missing"},
      {"a missing routine", nullptr, "partial", {}, "  DSWAP            ",
       {"_DSWAP@20 -> kbt_DSWAP_20: no such routine in vekblas.dll"}, ", 1 routine missing"},
#if !defined(_WIN32)
      {"a FIFO", [](const std::filesystem::path& file) { mkfifo(file.c_str(), 0600); }, "", {},
       prefix + "present but not loadable: ", {"vekblas.dll: not a regular file (a FIFO): the probe does not load it"},
       unloadable},
#endif
      // The bridge's own line names its dornquil.dll for what it is.
      {"a 32-bit dornquil.dll beside the bridge", nullptr, "good", {}, Padded("bridge", 15) + "present but not loadable: ",
#if defined(_WIN32)
       {"it needs dornquil.dll (imported by kelbridge.dll), which the loader cannot use: ",
        "dornquil.dll is a 32-bit x86 library (PE machine 0x14c)"},
#else
       {"it needs dornquil.dll (needed by " GOLDEN_SONAME "), which the loader passes over: ",
        "dornquil.dll is a 32-bit library (ELFCLASS32)"},
#endif
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokenInstallation installation(c.name);
    Scenario scenario = Installed(c.variant.empty() ? "good" : c.variant);
    if (c.make) {
      c.make(installation.Library());
      scenario.search_path = installation.Bin() + harness::Separator() + harness::SystemSearchPath();
    }
    scenario.environment = c.environment;
    if (c.thirty_two_bit_dornquil) {
      std::filesystem::path dornquil = installation.Bin() + harness::DirectorySeparator() + "dornquil-32.dll";
      WriteThirtyTwoBitCopy(dornquil, harness::BinFile("dornquil.dll"));
      scenario.without_dornquil = true;
      scenario.dornquil_stand_in = dornquil.string();
    }
    auto outcome = Probe(scenario, {"--library", "vekblas.dll", "--timeout", "1"});
    EXPECT_EQ(outcome.exit_code, 1);
    std::string line = LineStarting(outcome.out, c.line);
    ASSERT_NE(line, "") << c.line << "\n" << Joined(outcome.out);
    for (const std::string& part : c.reason) EXPECT_NE(line.find(part), std::string::npos) << line;
    EXPECT_EQ(line.find("%1"), std::string::npos) << line;
    if (c.make) {
      EXPECT_NE(line.find(installation.Library().string()), std::string::npos) << line;
    }
    // The probe ends, and goes on to report every export; its summary
    // says what became of the library.
    EXPECT_EQ(outcome.out.back().rfind("vekblas.dll: ", 0), 0u) << outcome.out.back();
    const std::string& last = outcome.out.back();
    if (!c.summary.empty()) {
      EXPECT_TRUE(last.size() > c.summary.size() && last.compare(last.size() - c.summary.size(), std::string::npos, c.summary) == 0)
          << last;
    }
  }
}

TEST(Probe, NamesTheBridgeAHostLoads) {
  // The sample host links the bridge: its loader (Linux) or its directory
  // (Windows) decides which file it gets.
#if defined(_WIN32)
  const std::string bridge = harness::BinFile("kelbridge.dll");
#else
  const std::string bridge = harness::BinFile(GOLDEN_SONAME);
#endif
  auto outcome = Probe(Installed(), {"--host", harness::ProgramPath("sample_host"), "--library", "vekblas.dll"});
  EXPECT_EQ(outcome.exit_code, 0);
  ASSERT_GE(outcome.out.size(), 3u);
  EXPECT_EQ(outcome.out[2].rfind(Padded("bridge", 15) + bridge + ", ", 0), 0u) << outcome.out[2];
}

// A directory of the test's own in the build tree, files copied into it.
class Room {
 public:
  explicit Room(const std::string& name) : directory_(std::filesystem::path(harness::BinFile("rooms")) / name) {
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
  }
  ~Room() { std::filesystem::remove_all(directory_); }
  std::string Put(const std::string& file, const std::string& as = "") {
    std::filesystem::path to = directory_ / (as.empty() ? std::filesystem::path(file).filename().string() : as);
    std::filesystem::copy_file(file, to);
    return to.string();
  }
  std::string Path() const { return directory_.string(); }

 private:
  std::filesystem::path directory_;
};

TEST(Probe, SearchesAsTheHostItNames) {
  // The probe with a zevek.dll beside it, and a host elsewhere that loads
  // its bridge and dornquil from its own directory.
  Room probe_room("probe-beside"), host_room("host-elsewhere");
  const std::string zevek = FixtureBin("good") + harness::DirectorySeparator() + "zevek.dll";
  probe_room.Put(harness::ProgramPath("kelbridge-probe"));
  probe_room.Put(zevek);
  std::string host = host_room.Put(harness::ProgramPath("demo_host"));
#if defined(_WIN32)
  host_room.Put(harness::BinFile("kelbridge.dll"));
#else
  host_room.Put(harness::BinFile(GOLDEN_SONAME));
#endif
  host_room.Put(harness::BinFile("dornquil.dll"));
  Scenario scenario{harness::SystemSearchPath(), FixtureTop("nowhere")};
  scenario.program = "kelbridge-probe";
  scenario.program_directory = probe_room.Path();
  const std::vector<std::string> arguments{"--host", host, "--library", "zevek.dll"};

  auto beside_probe = RunHost(scenario, arguments);
  EXPECT_EQ(beside_probe.exit_code, 1);
  std::string line = LineStarting(beside_probe.out, Prefixed("zevek.dll", "not found: looked in " + host_room.Path()));
  EXPECT_NE(line, "") << Joined(beside_probe.out);
  EXPECT_EQ(line.find(probe_room.Path()), std::string::npos) << line;
  EXPECT_TRUE(Has(beside_probe.out, Prefixed("host", host + ", its imports found"))) << Joined(beside_probe.out);

  std::string beside_host = host_room.Put(zevek);
  auto found = RunHost(scenario, arguments);
  EXPECT_EQ(found.exit_code, 0) << Joined(found.out);
  EXPECT_TRUE(Has(found.out, Prefixed("zevek.dll", "found at once: " + beside_host))) << Joined(found.out);
}

TEST(Probe, NamesTheHostsOwnMissingLibrary) {
  // needy_host needs kbtdep.dll, which none of its searches holds.
  std::string host = harness::ProgramPath("needy_host");
  auto outcome = Probe(Installed(), {"--host", host, "--library", "vekblas.dll"});
  EXPECT_EQ(outcome.exit_code, 1);
#if defined(_WIN32)
  const std::string cause = "kbtdep.dll (imported by needy_host.exe), which is nowhere in the search";
#else
  const std::string cause = "kbtdep.dll (needed by needy_host), which the loader's search does not find";
#endif
  EXPECT_TRUE(Has(outcome.out, Prefixed("host", host + ": it needs " + cause))) << Joined(outcome.out);
  // All else of the installation is whole.
  EXPECT_NE(LineStarting(outcome.out, Prefixed("vekblas.dll", "found at once: ")), "") << Joined(outcome.out);
  auto json = Probe(Installed(), {"--json", "--host", host, "--library", "vekblas.dll"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_TRUE(std::any_of(json.out.begin(), json.out.end(),
                          [](const std::string& l) { return l.find("\"state\": \"import_missing\"") != std::string::npos; }))
      << Joined(json.out);
}

TEST(Probe, StartsWithoutDornquilAndReportsItFirst) {
  Scenario alone = Installed();
  alone.without_dornquil = true;
  auto outcome = Probe(alone);
  EXPECT_EQ(outcome.exit_code, 1);
  ASSERT_GE(outcome.out.size(), 3u);
  EXPECT_EQ(outcome.out[1].rfind(Padded("dornquil.dll", 15) + "not found: looked in ", 0), 0u) << outcome.out[1];
  // The bridge beside the probe, and the loader's own words for it.
  EXPECT_EQ(outcome.out[2].rfind(Padded("bridge", 15) + "present but not loadable: ", 0), 0u) << outcome.out[2];
  EXPECT_NE(outcome.out[2].find("dornquil.dll"), std::string::npos) << outcome.out[2];
#if defined(_WIN32)
  // The fixture's libraries import dornquil too, and say so.
  std::string zevek = LineStarting(outcome.out, Prefixed("zevek.dll", "present but not loadable: "));
  EXPECT_NE(zevek.find("it needs dornquil.dll (imported by zevek.dll)"), std::string::npos) << Joined(outcome.out);
#else
  // The libraries are still found; their exports are not checked.
  EXPECT_NE(LineStarting(outcome.out, Prefixed("zevek.dll", "found at once: ")), "") << Joined(outcome.out);
  EXPECT_TRUE(Has(outcome.out, "  6 exports        not checked, dornquil.dll is not loadable (vekblas.dll)"));
#endif
}

TEST(Probe, UsageErrorsExitTwoWithOneLineAndTheUsage) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--verbose"}, {"--library"}, {"--library", "zevek.so"}, {"--host", "no-such-host"},
           {"--timeout", "0"}, {"--timeout", "5s"}}) {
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
