#include "kelbridge/frames/trace.h"

#include <cstddef>
#include <cstdint>

#include "kelbridge/frames/switch_description.h"
#include "kelbridge/platform/c_runtime.h"
#include "kelbridge/platform/platform.h"

extern "C" {
#define KELBRIDGE_SWITCH(name, initial) constinit unsigned char name = initial;
#include "kelbridge/frames/switches.inc"
#undef KELBRIDGE_SWITCH
constinit char traceSinkPath[KELBRIDGE_SINK_PATH_SIZE] = {};
}

namespace kelbridge {

namespace {

// A line built in place, cut short rather than overrun.
class LineBuffer {
 public:
  void Text(const char* text) {
    while (*text != '\0' && used_ < sizeof bytes_ - 1) bytes_[used_++] = *text++;
  }
  // `value` in decimal, at least `digits` of them.
  void Decimal(std::uint64_t value, int digits = 1) {
    char reversed[24];
    int count = 0;
    do {
      reversed[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 || count < digits);
    while (count > 0 && used_ < sizeof bytes_ - 1) bytes_[used_++] = reversed[--count];
  }
  const char* Data() const { return bytes_; }
  std::size_t Size() const { return used_; }

 private:
  char bytes_[512];
  std::size_t used_ = 0;
};

// The sink's path as it stands now, read a byte at a time as a tool may be
// writing it; empty when there is no sink.  The first byte is written
// last, so a path whose first byte is there is whole.
bool ReadSinkPath(char (&path)[KELBRIDGE_SINK_PATH_SIZE]) {
  for (std::size_t i = 0; i < sizeof path; ++i) {
    path[i] = static_cast<char>(std::atomic_ref<char>(traceSinkPath[i]).load(std::memory_order_relaxed));
    if (path[i] == '\0') return i > 0;
  }
  return false;  // no terminator: not a path
}

// The line goes to the sink in one appending write of its own, with the
// time and thread first when traceTimestamps asks for them.
void WriteToSink(const char* path, const char* label, const char* decorated_name) {
  LineBuffer line;
  if (FlagIsSet(traceTimestamps)) {
    std::uint64_t now = platform::MonotonicMicroseconds();
    line.Decimal(now / 1000000u);
    line.Text(".");
    line.Decimal(now % 1000000u, 6);
    line.Text(" ");
    line.Decimal(platform::CurrentThreadId());
    line.Text(" ");
  }
  line.Text(label);
  line.Text(" ");
  line.Text(decorated_name);
  line.Text("\n");
  platform::AppendToFile(path, line.Data(), line.Size());
}

}  // namespace

// A line does not know whether it stands before or after its call: the
// shared toggle gives its label, and every written line flips it.  The
// line goes out in one write, so lines of two threads never mix: to the
// sink a tool named, or else in one printf to standard output, left to the
// stream's buffering unless traceFlushLines asks for one flush of the
// bridge's own standard output right after it.
[[gnu::cold, gnu::noinline]] void WriteTraceLine(const char* decorated_name) {
  std::atomic_ref<unsigned char> toggle(traceEnterNext);
  const char* label = toggle.load(std::memory_order_relaxed) != 0 ? "Enter" : "Exit";
  char path[KELBRIDGE_SINK_PATH_SIZE];
  if (ReadSinkPath(path)) {
    WriteToSink(path, label, decorated_name);
  } else {
    KELBRIDGE_PRINTF("%s %s\n", label, decorated_name);
    if (FlagIsSet(traceFlushLines)) std::fflush(stdout);
  }
  toggle.store(toggle.load(std::memory_order_relaxed) != 0 ? 0 : 1, std::memory_order_relaxed);
}

}  // namespace kelbridge
