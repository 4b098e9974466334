// The system's text for a Windows error code, as the tools report it.
#pragma once

#include <string>

namespace kelbridge::tools {

// FormatMessage's text for `code` without its line end and final full
// stop, with its inserts filled: %1 by `first_insert`, every other one
// dropped, so that no placeholder reaches a report.  Empty when the system
// has no text for the code.
std::string SystemMessage(unsigned long code, const std::string& first_insert = "");

}  // namespace kelbridge::tools
