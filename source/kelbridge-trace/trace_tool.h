// kelbridge-trace: sets the bridge's trace switches from outside the host,
// as a debugger would, in a host it starts or in a running one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "switches.h"

namespace kelbridge::trace_tool {

// What to write: -1 leaves a byte alone, 0 or 1 writes it.  With
// `set_sink`, the sink path becomes `sink`: a file's absolute path, made
// ready by OpenSink, or empty for the host's standard output.
struct Settings {
  bool set_sink = false;
  std::string sink;
  int value[kSwitchCount];
  Settings() {
    for (int& v : value) v = -1;
  }
  bool Any() const {
    for (int v : value) {
      if (v >= 0) return true;
    }
    return false;
  }
};

// A failure the tool reports in one line and ends with status 2.
struct Failure {
  std::string message;
};

// The file FILE of -o, created for the tool's user if it is not there
// (never world-writable), or the one there appended to: never through a
// symbolic link, and a regular file only.  Returns its absolute path as
// the host's bridge will open it; throws Failure naming FILE.
std::string OpenSink(const std::string& file);

// The bytes that make `path` the sink of a bridge (at most kSinkSize with
// its terminator, or Failure): written from the second on, the first
// last, so that a bridge that sees the first byte sees a whole path.
std::vector<unsigned char> SinkBytes(const std::string& path);

// Where a copy's trace lines go, for a person: the file, or standard output.
std::string LinesGoTo(const std::string& sink_path);

// The pid form's last line for one copy, "trace lines: ...": where its
// lines went (`before`), where they go now, and when that is the host's
// standard output what `output` finds it to be ("" for none, which `none`
// then explains).  With `tracing` on, lost lines are warned of on
// standard error.
std::string LinesLine(const std::string& before, const Settings& settings, bool tracing,
                      const std::function<std::string()>& output, const std::string& none);

// Starts HOST with `arguments`, sets the chosen bytes once the bridge is
// mapped and before any of its code runs, and lets the host run on at
// full speed.  Returns the host's exit status; throws Failure.
int StartTraced(const std::vector<std::string>& host, const Settings& settings);

// Writes the chosen bytes in the running process `pid` (all five are
// printed, before and after, as "name old -> new", or as "name value"
// when nothing is written).  Throws Failure.
void ChangeRunning(const std::string& pid, const Settings& settings);

// Lists the running processes that have the bridge loaded: a line with the
// pid (the Windows pid on Windows) and the command line, and below it one
// indented line per copy of the bridge with the five bytes' values and the
// bridge's file.  Returns the exit status.
int ListRunning();

}  // namespace kelbridge::trace_tool
