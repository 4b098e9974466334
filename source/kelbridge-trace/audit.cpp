// The audit library of kelbridge-trace's start form (LD_AUDIT).  When the
// host's loader maps an object, before relocating it or running any of
// its code, its image in memory is looked at for the bridge's switch
// description; in a copy of the bridge the chosen bytes are written where
// the description puts them, once every one of them has been found in a
// writable data part of that image.  Each event goes back to the tool as one line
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

#include "process_memory_posix.h"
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

// The process's own memory, read so that an address that is not mapped
// fails the read instead of faulting the host.
bool ReadOwnMemory(std::uint64_t address, void* out, std::size_t size) {
  return ReadMemoryOf(getpid(), address, out, size);
}

void SetSwitches(const link_map* map) {
  kelbridge::description::Bridge bridge;
  std::string why;
  std::string name = map->l_name != nullptr && *map->l_name != '\0' ? map->l_name : "the program";
  switch (kelbridge::description::Read(ReadOwnMemory, map->l_addr, &bridge, &why)) {
    case kelbridge::description::Found::nothing:
      return;
    case kelbridge::description::Found::refused:
      Report("error " + name + ": " + why);
      return;
    case kelbridge::description::Found::bridge:
      break;
  }
  const char* chosen = std::getenv("KELBRIDGE_TRACE_SET");
  std::string set = std::string(",") + (chosen != nullptr ? chosen : "") + ",";
  // The trace buffer's name first, its first byte last, then the switches.
  if (const char* buffer = std::getenv("KELBRIDGE_TRACE_BUFFER")) {
    std::size_t length = std::strlen(buffer);
    if (length + 1 > kBufferNameSize) {
      Report("error " + name + ": the trace buffer's name is too long");
      return;
    }
    auto* text = reinterpret_cast<volatile char*>(bridge.buffer_name);
    for (std::size_t i = length + 1; i-- > 1;) text[i] = buffer[i];
    text[0] = buffer[0];
  }
  for (int i = 0; i < kSwitchCount; ++i) {
    if (set.find(std::string(",") + kSwitchNames[i] + ",") == std::string::npos) continue;
    *reinterpret_cast<volatile unsigned char*>(bridge.address[i]) = 1;
  }
  Report("ok " + name);
}

}  // namespace

extern "C" {

unsigned int la_version(unsigned int version) {
  Report("audit");
  return version < LAV_CURRENT ? version : LAV_CURRENT;
}

unsigned int la_objopen(link_map* map, Lmid_t, uintptr_t*) {
  if (IsStartedProcess()) SetSwitches(map);
  return 0;  // no symbol bindings to audit
}

}
