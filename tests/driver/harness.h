// The test driver's view of a scenario: a fresh scenario host process with
// a search path and an install registry value of the test's choosing, and
// the lines it wrote.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace harness {

using Lines = std::vector<std::string>;

// The fake routines' results until a scenario says otherwise, as the host
// prints them: an integer with its top bits set, and a negative zero.
inline constexpr const char kInteger[] = "deadbeef00001234";
inline constexpr const char kNegativeZero[] = "8000000000000000";

// The exit code of a host that was killed because it hung.
inline constexpr int kTimedOut = 999;

struct Outcome {
  int exit_code = -1;
  std::vector<std::string> out;         // the host's own standard output, line by line
  std::vector<std::string> err;         // standard error, assertion lines normalised
  std::vector<std::string> trace;       // the bridge's Enter and Exit lines
  std::vector<std::string> with_trace;  // `out` and `trace` in the order written
  std::vector<std::string> all;         // with `merged`: everything in the order written
};

// How the KELTOP value is stored; a FIFO only in the POSIX stand-in.
enum class ValueForm { text, no_terminator, fifo };

struct Scenario {
  // The search path of the host; nullopt leaves it unset.
  std::optional<std::string> search_path;
  // The KELTOP value; nullopt leaves the value out, and with no_key the
  // whole key is missing.
  std::optional<std::string> install_top;
  ValueForm form = ValueForm::text;
  bool no_key = false;
  // The program to run from the build's bin directory.
  std::string program = "scenario_host";
  // Run from a directory of its own that holds only the program and the
  // bridge: no dornquil beside them, or this file as dornquil.dll.
  bool without_dornquil = false;
  // Run the program from this directory instead of the build's bin.
  std::string program_directory = "";
  std::string dornquil_stand_in = "";
  // Both streams into one, unbuffered, to see how their lines interleave.
  bool merged = false;
  // More variables for the host's environment, as "NAME=VALUE".
  std::vector<std::string> environment = {};
};

// The usual scenarios: the fixture's libraries on the search path (found
// at once), or no library anywhere; KELTOP names a directory with nothing.
Scenario Installed(const std::string& variant = "good");
Scenario FoundNowhere();

// Runs the scenario host with these steps.
Outcome RunHost(const Scenario& scenario, const std::vector<std::string>& steps);

// A program of the build's bin directory by its full path, in the
// platform's own form ("stripped/scenario_host" reaches a subdirectory).
std::string ProgramPath(const std::string& name);
// Any file of the build's bin directory by its full path, as it is named.
std::string BinFile(const std::string& relative);
// The search path the platform would give a process: no fixture on it.
std::string SystemSearchPath();
char Separator();
// Between a directory and a file: '\\' on Windows, '/' elsewhere.
char DirectorySeparator();
// "<build>/tests/fixtures/<variant>/" in the platform's own form, with the
// trailing separator an install top carries; "nowhere" holds nothing.
std::string FixtureTop(const std::string& variant);
std::string FixtureBin(const std::string& variant);
// The bundled sample installation's top, "<build>/sample/".
std::string SampleTop();
// A search path with the fixture's bin in front of the system's.
std::string PathWith(const std::string& variant);

// The outcome's lines from what the host wrote to its standard output and
// standard error (with `merged`, both in `out_text`): the one place that
// knows where the bridge's trace goes.
void SortLines(Outcome& outcome, const std::string& out_text, const std::string& err_text, bool merged);

// The trace tool's report with the file behind the host's standard output
// left out: "trace lines: standard output (the file …)".
Lines WithoutOutputFile(Lines lines);

// Splits a file's text into lines and normalises assertion lines.
std::vector<std::string> SplitLines(const std::string& text);

// The assertion line the bridge writes, with its source place normalised:
// "Assertion 'M' failed in <source>".
std::string AssertionLine(const std::string& message);

#if defined(_WIN32)
// How many threads this test program has now.
int ThreadsOfThisProgram();
#endif

}  // namespace harness
