#include <windows.h>

#include "kelbridge/binding/binding.h"
#include "probe_platform.h"

namespace kelbridge::probe {

std::string LoadedFrom(void* handle) {
  char path[MAX_PATH * 2] = {};
  DWORD length = GetModuleFileNameA(static_cast<HMODULE>(handle), path, sizeof path);
  return std::string(path, length < sizeof path ? length : 0);
}

std::string LastLoadError() {
  DWORD code = GetLastError();
  char text[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                 nullptr);
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code) : message + " (error " + std::to_string(code) + ")";
}

bool IsAbsolute(const std::string& directory) {
  bool drive = directory.size() >= 3 && directory[1] == ':' && (directory[2] == '\\' || directory[2] == '/');
  bool share = directory.rfind("\\\\", 0) == 0;
  return drive || share;
}

std::string RegistryPlace() { return std::string("HKEY_LOCAL_MACHINE\\") + kInstallKey + "\\" + kInstallValueName; }

std::string PrivilegedSearchNote() { return ""; }

}  // namespace kelbridge::probe
