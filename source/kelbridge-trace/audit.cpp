// The audit library of kelbridge-trace's start form (LD_AUDIT).  When the
// host's loader maps the bridge, before relocating it or running any of
// its code, the chosen bytes are written at the load base plus their
// symbols' offsets, and one line goes back to the tool: "ok", or "error"
// and why.  Nothing else is audited, so the host runs at full speed.
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "switches.h"
#include "trace_tool.h"

namespace {

using namespace kelbridge::trace_tool;

bool done = false;

void Report(const std::string& line) {
  const char* fd_text = std::getenv("KELBRIDGE_TRACE_REPORT");
  if (fd_text == nullptr) return;
  int fd = std::atoi(fd_text);
  std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) {
  }
  close(fd);
}

void SetSwitches(const link_map* map) {
  SwitchOffsets offsets;
  std::string error;
  if (!FindSwitches(map->l_name, &offsets, &error)) {
    Report("error " + error);
    return;
  }
  const char* chosen = std::getenv("KELBRIDGE_TRACE_SET");
  std::string set = std::string(",") + (chosen != nullptr ? chosen : "") + ",";
  for (int i = 0; i < kSwitchCount; ++i) {
    if (set.find(std::string(",") + kSwitchNames[i] + ",") == std::string::npos) continue;
    *reinterpret_cast<volatile unsigned char*>(map->l_addr + offsets.offset[i]) = 1;
  }
  Report("ok");
}

}  // namespace

extern "C" {

unsigned int la_version(unsigned int version) { return version < LAV_CURRENT ? version : LAV_CURRENT; }

unsigned int la_objopen(link_map* map, Lmid_t, uintptr_t*) {
  if (!done && map->l_name != nullptr && IsBridgeFile(map->l_name)) {
    done = true;
    SetSwitches(map);
  }
  return 0;  // no symbol bindings to audit
}

}
