#include <dlfcn.h>
#include <link.h>

#include "kelbridge/binding/binding.h"
#include "kelbridge/platform/platform.h"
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
  std::string key = kInstallKey;
  for (char& c : key) c = c == '\\' ? '/' : c;
  return std::string(platform::RegistryRoot()) + "/HKEY_LOCAL_MACHINE/" + key + "/" + kInstallValueName;
}

std::string PrivilegedSearchNote() {
  return platform::InSecureExecution()
             ? "secure-execution mode: PATH is not searched and KELBRIDGE_REGISTRY is not read"
             : "";
}

}  // namespace kelbridge::probe
