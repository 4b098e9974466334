// Bound calls through kelbridge.dll against direct calls of the same fake
// target routines, timed with the performance counter; run under Wine:
//   tools/wine-run "$PWD/build/windows/wineprefix" build/windows/bin/bridge_timing.exe
// Prints, per row, nanoseconds per call both ways and their ratio, the
// best of several rounds of alternating batches.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "call_loop.h"

namespace {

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
  for (const bench::Row& row : bench::kRows) {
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
