// What the POSIX side of the platform layer offers beyond the seam, for
// the tools that report on it: where its registry stands, and whether it
// searches as a privileged process.
#pragma once

namespace kelbridge::platform {

// The directory that stands in for the registry: $KELBRIDGE_REGISTRY, or
// /etc/kelbridge/registry when that is not set or the process runs in
// secure-execution mode.
const char* RegistryRoot();
// Whether the process runs in secure-execution mode (set-user-ID,
// set-group-ID, file capabilities): then LoadLibraryByName does not search
// PATH, and the registry is always the default root.
bool InSecureExecution();

}  // namespace kelbridge::platform
