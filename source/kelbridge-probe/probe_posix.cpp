#include <dlfcn.h>
#include <link.h>

#include <cstdlib>

#include "probe_platform.h"

namespace kelbridge::probe {

std::string LoadedFrom(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return "";
  return map->l_name;
}

std::string LastLoadError() {
  // The search ends with the last directory of PATH that it tried.
  const char* error = dlerror();
  std::string reason = "in none of the loader's places or PATH's directories";
  return error != nullptr ? reason + " (last: " + error + ")" : reason;
}

bool IsAbsolute(const std::string& directory) { return !directory.empty() && directory[0] == '/'; }

std::string RegistryPlace() {
  const char* root = std::getenv("KELBRIDGE_REGISTRY");
  return std::string(root != nullptr && *root != '\0' ? root : "/etc/kelbridge/registry") +
         "/HKEY_LOCAL_MACHINE/SOFTWARE/Saxilvane/KEL/38.0/KELTOP";
}

}  // namespace kelbridge::probe
