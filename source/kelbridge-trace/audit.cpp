// The audit library of kelbridge-trace's start form (LD_AUDIT).  When the
// host's loader maps a copy of the bridge, before relocating it or running
// any of its code, the chosen bytes are written at the load base plus their
// symbols' offsets, once every one of them has been found in a writable
// part of the image.  Each event goes back to the tool as one line
// appended to the tool's report file: "audit" when the loader runs this
// library, then "ok" or "error" and why for each copy.  Only the process
// the tool started reports and writes, never a child of the host's.
// Nothing else is audited, so the host runs at full speed.
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelbridge-symbols/symbols.h"
#include "switches.h"
#include "trace_tool.h"

namespace {

using namespace kelbridge::trace_tool;

bool IsStartedProcess() {
  const char* pid = std::getenv("KELBRIDGE_TRACE_PID");
  return pid != nullptr && std::atol(pid) == static_cast<long>(getpid());
}

void Report(const std::string& line) {
  const char* path = std::getenv("KELBRIDGE_TRACE_REPORT");
  if (path == nullptr || !IsStartedProcess()) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) {
  }
  close(fd);
}

void SetSwitches(const link_map* map) {
  std::vector<unsigned char> bytes;
  kelbridge::symbols::SymbolFile file;
  SwitchOffsets offsets;
  std::string error;
  if (!kelbridge::symbols::ReadFile(map->l_name, &bytes, &error) || !file.Load(std::move(bytes), map->l_name, &error) ||
      !FindSwitches(file, &offsets, &error)) {
    Report("error " + error);
    return;
  }
  const char* chosen = std::getenv("KELBRIDGE_TRACE_SET");
  std::string set = std::string(",") + (chosen != nullptr ? chosen : "") + ",";
  for (int i = 0; i < kSwitchCount; ++i) {
    if (set.find(std::string(",") + kSwitchNames[i] + ",") == std::string::npos) continue;
    *reinterpret_cast<volatile unsigned char*>(map->l_addr + offsets.offset[i]) = 1;
  }
  Report(std::string("ok ") + map->l_name);
}

}  // namespace

extern "C" {

unsigned int la_version(unsigned int version) {
  Report("audit");
  return version < LAV_CURRENT ? version : LAV_CURRENT;
}

unsigned int la_objopen(link_map* map, Lmid_t, uintptr_t*) {
  if (IsStartedProcess() && map->l_name != nullptr && IsBridgeFile(map->l_name)) SetSwitches(map);
  return 0;  // no symbol bindings to audit
}

}
