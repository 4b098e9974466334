// kelbridge-trace's command line: one parser for every form, the options
// in any order.
#pragma once

#include <string>
#include <vector>

#include "trace_tool.h"

namespace kelbridge::trace_tool {

extern const char kUsage[];

struct Command {
  enum class Form { start, running, list, help, version } form = Form::start;
  std::string pid;                // the running form's process
  std::vector<std::string> host;  // the start form's program and arguments
  Settings settings;              // the bytes to write
  bool has_output = false;        // -o was given
  std::string output;             // its FILE, or "-" for the tool's standard output
};

// Reads the arguments after the program's name; throws Failure with the
// line to print.
Command ParseCommandLine(const std::vector<std::string>& arguments);

}  // namespace kelbridge::trace_tool
