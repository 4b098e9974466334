// The cost of a bound call through the bridge, against a direct call of
// the same fake routine.  Linux only: the .so loaded through dlopen with
// the fake target libraries on PATH.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using W = std::uint64_t;

std::string BuildDirectory() {
  char self[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
  path = path.substr(0, path.rfind('/'));     // bin
  return path.substr(0, path.rfind('/'));     // the build directory
}

struct Bridge {
  void* module = nullptr;
  Bridge() {
    std::string build = BuildDirectory();
    std::string path = build + "/tests/fixtures/good/bin:/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    module = dlopen((build + "/bin/libkelbridge.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) std::abort();
  }
  template <typename Fn>
  Fn Export(const char* name) const {
    return reinterpret_cast<Fn>(dlsym(module, name));
  }
};

const Bridge& TheBridge() {
  static const Bridge bridge;
  return bridge;
}

template <typename Fn>
Fn Target(const char* library, const char* name) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

W words[5] = {1, 2, 3, 4, 5};

// DDOT: the tail-transfer thunk.
void BoundTailTransfer(benchmark::State& state) {
  auto ddot = TheBridge().Export<double (*)(W, W, W, W, W)>("DDOT");
  ddot(1, 2, 3, 4, 5);  // binds
  for (auto _ : state) benchmark::DoNotOptimize(ddot(words[0], words[1], words[2], words[3], words[4]));
}
BENCHMARK(BoundTailTransfer);

void DirectTailTarget(benchmark::State& state) {
  TheBridge().Export<double (*)(W, W, W, W, W)>("DDOT")(1, 2, 3, 4, 5);
  auto target = Target<double (*)(W, W, W, W, W)>("vekblas.dll", "kbt_DDOT_20");
  for (auto _ : state) benchmark::DoNotOptimize(target(words[0], words[1], words[2], words[3], words[4]));
}
BENCHMARK(DirectTailTarget);

// VEK_STRLEN: the traced forwarder with its switch off.
void BoundTracedForwarder(benchmark::State& state) {
  auto strlen_export = TheBridge().Export<std::int64_t (*)(W, W)>("VEK_STRLEN");
  strlen_export(1, 2);
  for (auto _ : state) benchmark::DoNotOptimize(strlen_export(words[0], words[1]));
}
BENCHMARK(BoundTracedForwarder);

void DirectTracedTarget(benchmark::State& state) {
  TheBridge().Export<std::int64_t (*)(W, W)>("VEK_STRLEN")(1, 2);
  auto target = Target<std::int64_t (*)(W, W)>("zevek.dll", "kbt_VEK_STRLEN_8");
  for (auto _ : state) benchmark::DoNotOptimize(target(words[0], words[1]));
}
BENCHMARK(DirectTracedTarget);

}  // namespace

BENCHMARK_MAIN();
