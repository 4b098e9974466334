// A fixed number of bound calls, for callgrind's instruction counts:
//   calls EXPORT N   makes N calls of DDOT or VEK_STRLEN after binding it.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char self[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string build(self, length > 0 ? static_cast<std::size_t>(length) : 0);
  build = build.substr(0, build.rfind('/'));
  build = build.substr(0, build.rfind('/'));
  setenv("PATH", (build + "/tests/fixtures/good/bin:/usr/bin:/bin").c_str(), 1);
  void* bridge = dlopen((build + "/bin/libkelbridge.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (bridge == nullptr) return 3;
  long count = std::atol(argv[2]);
  using W = std::uint64_t;
  if (std::strcmp(argv[1], "DDOT") == 0) {
    auto ddot = reinterpret_cast<double (*)(W, W, W, W, W)>(dlsym(bridge, "DDOT"));
    for (long i = 0; i < count; ++i) ddot(1, 2, 3, 4, 5);
  } else {
    auto vek_strlen = reinterpret_cast<std::int64_t (*)(W, W)>(dlsym(bridge, "VEK_STRLEN"));
    for (long i = 0; i < count; ++i) vek_strlen(1, 2);
  }
  return 0;
}
