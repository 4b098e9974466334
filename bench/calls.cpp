// A fixed number of bound calls, for callgrind's instruction counts:
//   calls bridge|direct EXPORT N
// makes N calls of EXPORT through the bridge (bound before the loop), or N
// calls of its fake target routine through a function pointer, with the
// row's words and result.  tools/callgrind-calls subtracts the two.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "call_loop.h"


int main(int argc, char** argv) {
  if (argc != 4) return 2;
  char self[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string build(self, length > 0 ? static_cast<std::size_t>(length) : 0);
  build = build.substr(0, build.rfind('/'));
  build = build.substr(0, build.rfind('/'));
  const std::string bin = build + "/tests/fixtures/good/bin";
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  const bench::Row* row = nullptr;
  for (const bench::Row& r : bench::kRows) {
    if (std::strcmp(r.name, argv[2]) == 0) row = &r;
  }
  if (row == nullptr) return 2;
  long count = std::atol(argv[3]);
  void* routine = nullptr;
  void* bridge = dlopen((build + "/bin/libkelbridge.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (bridge == nullptr) return 3;
  if (std::strcmp(argv[1], "direct") == 0) {
    void* library = dlopen((bin + "/" + row->library).c_str(), RTLD_NOW | RTLD_LOCAL);
    routine = library != nullptr ? dlsym(library, row->target) : nullptr;
  } else {
    routine = dlsym(bridge, row->name);
    row->loop(routine, 1);  // binds it
  }
  if (routine == nullptr) return 3;
  row->loop(routine, count);
  return 0;
}
