// The pid form's flow, one for both systems: find the copies of the
// bridge, refuse a second collector, write the switches (and with -o start
// collecting), drain until the host ends or the tool is stopped, set back
// what was changed, and finish.  What differs between the systems is the
// host as each sees it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trace_tool.h"

namespace kelbridge::trace_tool {

// A running host's copies of the bridge, read whole before anything is
// written.
class RunningHost {
 public:
  virtual ~RunningHost() = default;
  // The host as the user named it, and as the collector's buffer and the
  // tally need it.
  virtual const std::string& PidText() const = 0;
  virtual unsigned long ProcessId() const = 0;
  // Its command line, as --list shows it.
  virtual std::string CommandLine() const = 0;
  virtual BufferOwner Owner() const = 0;
  // Each copy's traceBufferName as it was read.
  virtual std::vector<std::string> Buffers() const = 0;
  // Writes the chosen bytes of every copy and prints each (ChangeRunning).
  virtual void WriteAll(const Settings& settings, const std::string& collected_into) = 0;
  // Sets back what `settings` changed, where the host still holds it.
  virtual void SetBack(const Settings& settings) = 0;
  virtual bool Ended() = 0;
  // Whether every copy is still where it was (false once the host has
  // executed another program).
  virtual bool StillThere() = 0;
  // Each copy's traceLinesDropped now, in the order of Buffers; and how
  // long the host has run, in seconds.
  virtual std::vector<std::uint64_t> Dropped() = 0;
  virtual double Age() = 0;
  // Once a drain moved nothing: waits as the collector says.
  virtual void Rest(Collector& collector) = 0;
  // Looks at what may change under the collector (the host's user).
  virtual void Watch(Collector& collector) = 0;
};

// The pid form with `host`: the exit status; throws Failure.
int ChangeRunningHost(RunningHost& host, Settings settings, Collection collection);

}  // namespace kelbridge::trace_tool
