// Bound calls through the bridge against direct calls of the same target
// routines (Linux build, Google Benchmark).  Each bridge benchmark also
// times the direct call in the same run and reports the ratio:
//   Bound/<row>        one row of each kind, switch off;
//   SwitchOn/<row>     a traced row with its switch on, stdout to /dev/null;
//   FirstCall/<how>    the first call, the library already loaded or not
//                      (a fresh process per call);
//   Ddot/<n>           DDOT on the sample installation's BLAS, n elements;
//   Threads/<n>        n threads of bound calls, each on its own data: the
//                      bridge's speed-up over one thread against the
//                      direct call's.
// The bridge is loaded with the sample installation's bin first on PATH
// (the real BLAS for DDOT) and the fake target libraries behind it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call_loop.h"
#include "symbols/symbols.h"

namespace {

using bench::Word;
using Clock = std::chrono::steady_clock;

std::string BuildDirectory() {
  char self[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
  path = path.substr(0, path.rfind('/'));  // bin
  return path.substr(0, path.rfind('/'));  // the build directory
}

const std::string& Build() {
  static const std::string build = BuildDirectory();
  return build;
}

std::string BridgePath() { return Build() + "/bin/libkelbridge.so"; }
std::string FakeBin() { return Build() + "/tests/fixtures/good/bin"; }
std::string SampleBin() { return Build() + "/sample/bin"; }

// Where the bridge finds its libraries: the fake VEK and sparse libraries,
// whose routines take any words, and the sample's BLAS, which computes;
// one directory of links to them, removed at exit.
const char* LibraryDirectory() {
  static char directory[] = "/tmp/kelbridge-bench-XXXXXX";
  static const bool made = [] {
    if (mkdtemp(directory) == nullptr) std::abort();
    for (const auto& [from, file] : {std::pair{FakeBin(), "zevek.dll"}, std::pair{SampleBin(), "vekblas.dll"},
                                     std::pair{FakeBin(), "NVQuandel.dll"}}) {
      if (symlink((from + "/" + file).c_str(), (std::string(directory) + "/" + file).c_str()) != 0) std::abort();
    }
    std::atexit([] {
      for (const char* file : {"zevek.dll", "vekblas.dll", "NVQuandel.dll"}) {
        unlink((std::string(directory) + "/" + file).c_str());
      }
      rmdir(directory);
    });
    return true;
  }();
  (void)made;
  return directory;
}

void* Bridge() {
  static void* module = [] {
    setenv("PATH", (std::string(LibraryDirectory()) + ":/usr/bin:/bin").c_str(), 1);
    void* handle = dlopen(BridgePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) std::abort();
    return handle;
  }();
  return module;
}

void* Routine(const std::string& library, const char* name) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* routine = handle != nullptr ? dlsym(handle, name) : nullptr;
  if (routine == nullptr) std::abort();
  return routine;
}

struct Row {
  const char* name;
  std::string library;  // the full path of its target's library
  const char* target;
  void (*loop)(void*, long);
};

// The traced rows of bench::kRows, each with its fake target library.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const bench::Row& row : bench::kRows) {
    if (std::strcmp(row.name, "DDOT") != 0) rows.push_back({row.name, FakeBin() + "/" + row.library, row.target, row.loop});
  }
  return rows;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times batches of bridge calls and of direct calls alternately, so both
// see the same machine; the bridge's time is the benchmark's.
template <typename BridgeBatch, typename DirectBatch>
void Compare(benchmark::State& state, long batch, BridgeBatch bridge, DirectBatch direct) {
  double bridge_total = 0, direct_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bridge();
    auto t1 = Clock::now();
    direct();
    auto t2 = Clock::now();
    bridge_total += Seconds(t1 - t0);
    direct_total += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["direct_ns"] = 1e9 * direct_total / static_cast<double>(state.iterations() * batch);
  state.counters["vs_direct"] = bridge_total / direct_total;
}

constexpr long kBatch = 1000;

void Bound(benchmark::State& state, Row row) {
  void* bridge = dlsym(Bridge(), row.name);
  row.loop(bridge, 1);  // binds
  void* direct = Routine(row.library, row.target);
  Compare(state, kBatch, [&] { row.loop(bridge, kBatch); }, [&] { row.loop(direct, kBatch); });
}

// The switch byte, found as a debugger finds it: the symbol's offset in the
// file plus the load base.
unsigned char* Switch(const char* name) {
  std::vector<unsigned char> bytes;
  kelbridge::symbols::SymbolFile file;
  std::uint64_t offset = 0;
  std::string error;
  link_map* map = nullptr;
  if (dlinfo(Bridge(), RTLD_DI_LINKMAP, &map) != 0 || !kelbridge::symbols::ReadFile(map->l_name, &bytes, &error) ||
      !file.Load(std::move(bytes), map->l_name, &error) || !file.FindByte(name, &offset, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return reinterpret_cast<unsigned char*>(map->l_addr + offset);
}

void SwitchOn(benchmark::State& state, Row row) {
  void* bridge = dlsym(Bridge(), row.name);
  row.loop(bridge, 1);
  void* direct = Routine(row.library, row.target);
  std::fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  unsigned char* flag = Switch("traceVekCalls");
  *flag = 1;
  Compare(state, kBatch, [&] { row.loop(bridge, kBatch); }, [&] { row.loop(direct, kBatch); });
  *flag = 0;
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
}

// The first call of VEK_STRLEN in a fresh process, in nanoseconds, with
// the target library loaded beforehand or left for the bridge to load.
int FirstCallChild(bool loaded) {
  setenv("PATH", (FakeBin() + ":/usr/bin:/bin").c_str(), 1);
  if (loaded) Routine(FakeBin() + "/zevek.dll", "kbt_VEK_STRLEN_8");
  void* module = dlopen(BridgePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 3;
  auto strlen_export = reinterpret_cast<std::int64_t (*)(Word, Word)>(dlsym(module, "VEK_STRLEN"));
  auto t0 = Clock::now();
  benchmark::DoNotOptimize(strlen_export(1, 2));
  auto t1 = Clock::now();
  std::printf("%lld\n", static_cast<long long>(std::chrono::nanoseconds(t1 - t0).count()));
  return 0;
}

void FirstCall(benchmark::State& state, bool loaded) {
  for (auto _ : state) {
    std::string command = "'/proc/" + std::to_string(getpid()) + "/exe' --first-call=" +
                          (loaded ? "loaded" : "fresh");
    FILE* child = popen(command.c_str(), "r");
    long long ns = -1;
    if (child == nullptr || std::fscanf(child, "%lld", &ns) != 1) std::abort();
    pclose(child);
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
}

void Ddot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int one = 1;
  std::vector<double> x(static_cast<std::size_t>(n), 1.5), y(static_cast<std::size_t>(n), -0.5);
  using Fn = double (*)(const int*, const double*, const int*, const double*, const int*);
  auto bridge = reinterpret_cast<Fn>(dlsym(Bridge(), "DDOT"));
  auto direct = reinterpret_cast<Fn>(Routine(SampleBin() + "/vekblas.dll", "kbt_DDOT_20"));
  bridge(&n, x.data(), &one, y.data(), &one);
  const long batch = std::max(1L, 100000L / n);
  Compare(state, batch,
          [&] { for (long i = 0; i < batch; ++i) benchmark::DoNotOptimize(bridge(&n, x.data(), &one, y.data(), &one)); },
          [&] { for (long i = 0; i < batch; ++i) benchmark::DoNotOptimize(direct(&n, x.data(), &one, y.data(), &one)); });
}

// Wall time of `threads` threads each making `calls` calls of `routine`.
double Parallel(void (*loop)(void*, long), void* routine, int threads, long calls) {
  std::vector<std::thread> pool;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) pool.emplace_back([=] { loop(routine, calls); });
  for (std::thread& thread : pool) thread.join();
  return Seconds(Clock::now() - t0);
}

void Threads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const Row row = Rows()[0];
  void* bridge = dlsym(Bridge(), row.name);
  row.loop(bridge, 1);
  void* direct = Routine(row.library, row.target);
  constexpr long kCalls = 2000000;
  double bridge_one = 0, bridge_many = 0, direct_one = 0, direct_many = 0;
  for (auto _ : state) {
    bridge_one += Parallel(row.loop, bridge, 1, kCalls);
    direct_one += Parallel(row.loop, direct, 1, kCalls);
    double many = Parallel(row.loop, bridge, threads, kCalls);
    bridge_many += many;
    direct_many += Parallel(row.loop, direct, threads, kCalls);
    state.SetIterationTime(many);
  }
  double bridge_speedup = threads * bridge_one / bridge_many;
  double direct_speedup = threads * direct_one / direct_many;
  state.counters["bridge_speedup"] = bridge_speedup;
  state.counters["direct_speedup"] = direct_speedup;
  state.counters["vs_direct"] = bridge_speedup / direct_speedup;
}

void Register() {
  for (const Row& row : Rows()) {
    benchmark::RegisterBenchmark((std::string("Bound/") + row.name).c_str(), Bound, row)->UseManualTime();
  }
  benchmark::RegisterBenchmark("SwitchOn/VEK_STRLEN", SwitchOn, Rows()[0])->UseManualTime();
  benchmark::RegisterBenchmark("SwitchOn/VEK_DMDMSDMD", SwitchOn, Rows()[3])->UseManualTime();
  benchmark::RegisterBenchmark("FirstCall/loaded", FirstCall, true)->UseManualTime()->Iterations(200);
  benchmark::RegisterBenchmark("FirstCall/fresh", FirstCall, false)->UseManualTime()->Iterations(200);
  benchmark::RegisterBenchmark("Ddot", Ddot)->UseManualTime()->Arg(1)->Arg(16)->Arg(256)->Arg(4096)->Arg(1000000);
  int cores = std::min(16, static_cast<int>(std::thread::hardware_concurrency()));
  benchmark::RegisterBenchmark("Threads", Threads)->UseManualTime()->Arg(1)->Arg(std::max(cores, 1))->Iterations(3);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--first-call=loaded") == 0) return FirstCallChild(true);
    if (std::strcmp(argv[i], "--first-call=fresh") == 0) return FirstCallChild(false);
  }
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
