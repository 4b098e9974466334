#include "running.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace kelbridge::trace_tool {

namespace {

// Lines whose collector is gone go back to the host's standard output
// once a switch is written; a live collector keeps a second one out.
bool CollectorsAllow(RunningHost& host, Settings& settings, bool collects) {
  bool writes_switch = false, live = false, gone = false;
  for (int i = 0; i < kSwitchCount; ++i) writes_switch = writes_switch || settings.value[i] >= 0;
  for (const std::string& buffer : host.Buffers()) {
    Collecting collecting = CollectorOf(buffer, host.ProcessId());
    if (collecting.state == Collecting::live && collects) {
      throw Failure{"the trace lines of process " + host.PidText() + " go to " + collecting.text +
                    " already: stop that kelbridge-trace first"};
    }
    live = live || collecting.state == Collecting::live;
    gone = gone || collecting.state == Collecting::gone;
  }
  return writes_switch && gone && !live;
}

// What the copies could not hand over while the tool collected.
void CountDropped(RunningHost& host, const std::vector<std::uint64_t>& before, Collector& collector) {
  const std::vector<std::uint64_t> now = host.Dropped();
  for (std::size_t i = 0; i < now.size() && i < before.size(); ++i) {
    if (now[i] <= before[i]) continue;
    if (collector.Plausible(now[i] - before[i])) {
      collector.LoseCounted(kBridgeDropped, now[i] - before[i]);
    } else {
      collector.LoseUncounted("the bridge's count of the lines it dropped cannot be true (something else wrote there)");
    }
  }
}

}  // namespace

int ChangeRunningHost(RunningHost& host, Settings settings, Collection collection) {
  if (!collection.lines) {
    if (CollectorsAllow(host, settings, false)) settings.set_buffer = true;
    host.WriteAll(settings, "");
    return 0;
  }
  CollectorsAllow(host, settings, true);
  WatchForStop();
  std::unique_ptr<Collector> owned = StartCollecting(collection, host.Owner());
  Collector& collector = *owned;
  if (collection.calls != nullptr) collection.calls->SetProcess(host.ProcessId(), host.CommandLine());
  settings.set_buffer = true;
  settings.buffer = collector.BufferName();
  const std::vector<std::uint64_t> dropped = host.Dropped();
  host.WriteAll(settings, collector.OutputName());
  std::printf("collecting into %s until process %s ends; Ctrl-C stops\n", collector.OutputName().c_str(),
              host.PidText().c_str());
  std::fflush(stdout);
  bool ended = false, replaced = false;
  auto next_look = std::chrono::steady_clock::now();
  while (!(ended = host.Ended()) && !StopRequested()) {
    host.Watch(collector);
    // A host that executes another program leaves its bridge behind: the
    // tool stops there, with nothing to set back.
    if (std::chrono::steady_clock::now() >= next_look) {
      next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      if ((replaced = !host.StillThere())) break;
    }
    if (!collector.Drain()) host.Rest(collector);
  }
  if (replaced) {
    std::fflush(stdout);
    std::fprintf(stderr, "kelbridge-trace: process %s executed another program: its bridge is gone, and the trace "
                 "stops there\n", host.PidText().c_str());
    collector.Finish("the host executed another program while writing them");
    return CollectedStatus(collector, 0, collection.calls, "the host executed another program first");
  }
  if (!ended) {
    host.SetBack(settings);
    // A line begun before the name was taken out is given time to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CountDropped(host, dropped, collector);
  }
  collector.Finish(ended ? "the host ended while writing them" : "the host was writing them as the tool stopped");
  return CollectedStatus(collector, 0, collection.calls,
                         ended ? "the host ended first" : "the tool stopped collecting first");
}

}  // namespace kelbridge::trace_tool
