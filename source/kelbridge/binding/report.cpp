#include <cstddef>

#include "kelbridge/binding/binding.h"
#include "kelbridge/platform/platform.h"

namespace kelbridge {

namespace {

// The report line, assembled in a buffer of the caller's stack so that it
// leaves in one write.  A piece that does not fit is cut; the messages and
// source paths are the bridge's own and far shorter than the buffer.
class ReportLine {
 public:
  void Append(const char* text) {
    while (*text != '\0' && used_ < sizeof text_ - 1) text_[used_++] = *text++;
    text_[used_] = '\0';
  }
  void AppendDecimal(int value) {
    char digits[12];
    char* start = digits + sizeof digits - 1;
    *start = '\0';
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
      *--start = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--start = '-';
    Append(start);
  }
  const char* text() const { return text_; }

 private:
  char text_[1024];
  std::size_t used_ = 0;
};

}  // namespace

void ReportAssertion(const char* message, const char* file, int line) {
  ReportLine report;
  report.Append("Assertion '");
  report.Append(message);
  report.Append("' failed in ");
  report.Append(file);
  report.Append(":");
  report.AppendDecimal(line);
  report.Append("\n");
  platform::WriteErrorLine(report.text());
}

}  // namespace kelbridge
