// What the probe asks of the platform beyond the bridge's own seam.
#pragma once

#include <string>

namespace kelbridge::probe {

// The full path of the file behind a loaded library's handle.
std::string LoadedFrom(void* handle);
// The platform's own words for the last failed load.
std::string LastLoadError();
// Whether a directory names its place from the root (a drive or a share
// on Windows), not from the current directory.
bool IsAbsolute(const std::string& directory);
// The registry's root as the platform names it, for the report.
std::string RegistryPlace();
// What the platform leaves out of the search when the probe runs with
// privileges (secure-execution mode on Linux), or "" when it runs as any
// host does.
std::string PrivilegedSearchNote();

}  // namespace kelbridge::probe
