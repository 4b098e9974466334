// The run as a page a person opens in a browser: the summary's tables and
// notes, and a timeline of the calls, one track a thread, each call a bar
// as long as the call, its name and time on hover, with zoom.  One file
// that needs nothing beside it and nothing from the network: the data
// and the script that draws it are in the page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "calls.h"

namespace kelbridge::trace_tool {

struct ReportData {
  std::string title;
  std::vector<SummaryRow> rows;  // the total row last
  std::vector<std::string> notes;
  std::vector<std::uint64_t> threads;
  std::vector<std::string> names;
  std::vector<ReportCall> calls;
  std::uint64_t left_out = 0;  // calls past those the page holds
  std::uint64_t span = 0;      // nanoseconds from the first trace line to the last
};

std::string ReportPage(const ReportData& data);

}  // namespace kelbridge::trace_tool
