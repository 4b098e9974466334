// Bound calls through kelbridge.dll against direct calls of the same fake
// target routines, timed with the performance counter; run under Wine:
//   tools/wine-run build/windows/wineprefix build/windows/bin/bridge_timing.exe
// Prints, per row, nanoseconds per call both ways and their ratio, the
// best of several rounds of alternating batches.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace {

using Word = std::uint64_t;

template <typename Result, std::size_t... I>
void CallLoop(void* routine, long count, std::index_sequence<I...>) {
  auto call = reinterpret_cast<Result (*)(decltype(Word{I})...)>(routine);
  volatile Word word[sizeof...(I) + 1] = {Word{I + 1}...};
  for (long i = 0; i < count; ++i) {
    if constexpr (std::is_void_v<Result>) {
      call(word[I]...);
    } else {
      volatile Result result = call(word[I]...);
      (void)result;
    }
  }
}

template <typename Result, std::size_t Words>
void Loop(void* routine, long count) {
  CallLoop<Result>(routine, count, std::make_index_sequence<Words>());
}

struct Row {
  const char* name;
  const char* library;
  const char* target;
  void (*loop)(void*, long);
};

const Row kRows[] = {
    {"DDOT", "vekblas.dll", "kbt_DDOT_20", Loop<double, 5>},
    {"VEK_STRLEN", "zevek.dll", "kbt_VEK_STRLEN_8", Loop<std::int64_t, 2>},
    {"VEK_ATOD", "zevek.dll", "kbt_VEK_ATOD_8", Loop<double, 2>},
    {"VEK_CHARANS", "zevek.dll", "kbt_VEK_CHARANS_24", Loop<void, 6>},
    {"VEK_DMDMSDMD", "zevek.dll", "kbt_VEK_DMDMSDMD_208", Loop<void, 52>},
};

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int main() {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string build(self);
  build = build.substr(0, build.rfind('\\'));  // bin
  build = build.substr(0, build.rfind('\\'));  // the build directory
  std::string fakes = build + "\\tests\\fixtures\\good\\bin";
  SetEnvironmentVariableA("PATH", fakes.c_str());
  HMODULE bridge = LoadLibraryA((build + "\\bin\\kelbridge.dll").c_str());
  if (bridge == nullptr) return 3;
  std::printf("%-14s %10s %10s %8s\n", "export", "direct ns", "bridge ns", "ratio");
  constexpr long kBatch = 100000;
  constexpr int kRounds = 15;
  for (const Row& row : kRows) {
    void* exported = reinterpret_cast<void*>(GetProcAddress(bridge, row.name));
    row.loop(exported, 1);  // binds, and loads the target library
    HMODULE library = LoadLibraryA((fakes + "\\" + row.library).c_str());
    void* direct = library ? reinterpret_cast<void*>(GetProcAddress(library, row.target)) : nullptr;
    if (exported == nullptr || direct == nullptr) return 3;
    double best_bridge = 1e30, best_direct = 1e30;
    for (int round = 0; round < kRounds; ++round) {
      double t0 = Now();
      row.loop(exported, kBatch);
      double t1 = Now();
      row.loop(direct, kBatch);
      double t2 = Now();
      best_bridge = t1 - t0 < best_bridge ? t1 - t0 : best_bridge;
      best_direct = t2 - t1 < best_direct ? t2 - t1 : best_direct;
    }
    std::printf("%-14s %10.2f %10.2f %8.3f\n", row.name, 1e9 * best_direct / kBatch, 1e9 * best_bridge / kBatch,
                best_bridge / best_direct);
  }
  return 0;
}
