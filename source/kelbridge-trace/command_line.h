// kelbridge-trace's command line: one parser for every form, the options
// in any order.
#pragma once

#include <string>
#include <vector>

#include "trace_tool.h"

namespace kelbridge::trace_tool {

extern const char kUsage[];
// The largest trace buffer --buffer-size takes.
inline constexpr unsigned kMaxBufferMiB = 4096;

struct Command {
  enum class Form { start, running, list, help, version } form = Form::start;
  std::string pid;                // the running form's process
  std::vector<std::string> host;  // the start form's program and arguments
  Settings settings;              // the bytes to write
  bool has_output = false;        // -o was given
  std::string output;             // its FILE, or "-" for the tool's standard output
  bool summary = false;           // --summary was given
  std::string summary_file;       // its FILE, or "" for the tool's standard error
  std::string timeline;           // --timeline's FILE, or ""
  std::string report;             // --report's FILE, or ""
  std::string sort = "self";      // --sort: the summary's order
  bool by_thread = false;         // --by-thread: the summary's table of threads
  unsigned timeline_warn_mib = 1024;  // --timeline-warn: the size past which the tool says so
  unsigned buffer_mib = 0;        // --buffer-size, or 0 for the default

  // Whether the tool collects the host's lines (else they go to the
  // host's standard output).
  bool Collects() const { return has_output || summary || !timeline.empty() || !report.empty(); }
};

// Reads the arguments after the program's name; throws Failure with the
// line to print.
Command ParseCommandLine(const std::vector<std::string>& arguments);

}  // namespace kelbridge::trace_tool
