/*
 * Turns the raw text of a scenario host into the sorted lines of an Outcome, and builds the usual
 * scenarios. SortLines is where a platform's RunHost hands over what it captured: SplitLines cuts
 * the text and passes each line through NormaliseAssertion, then IsTraceLine decides where a line
 * is filed. The scenario builders rest on FixtureTop, Separator and SystemSearchPath, which each
 * platform's harness defines for itself.
 */
#include "harness.h"

#include <cctype>
#include <cstring>

namespace harness {

// The bridge names its own source file, relative to the source tree, and
// the line of the failing check; both are its own affair, so they are
// checked for shape and then folded into "<source>".
std::string NormaliseAssertion(const std::string& line) {
  const std::string head = "Assertion '";
  const std::string source = "' failed in source/kelbridge/";
  std::size_t at = line.rfind(source);
  // The last match counts, so a message that quotes the marker itself stays whole. The size check
  // rejects a line whose opening quote is also the marker's quote, as that leaves no message
  // between them.
  if (line.rfind(head, 0) != 0 || at == std::string::npos || at < head.size()) return line;
  std::size_t file = at + source.size();
  std::size_t colon = line.find(".cpp:", file);
  if (colon == std::string::npos || colon == file) return line;
  for (std::size_t i = file; i < colon; ++i) {
    if (!std::islower(static_cast<unsigned char>(line[i])) && std::strchr("_/", line[i]) == nullptr) return line;
  }
  // Skips the five characters of ".cpp:". A missing number, or anything but digits up to the end,
  // leaves the line as it was.
  std::size_t digits = colon + 5;
  if (digits == line.size() || line.find_first_not_of("0123456789", digits) != std::string::npos) return line;
  return line.substr(0, at) + "' failed in <source>";
}

Lines WithoutOutputFile(Lines lines) {
  const std::string head = "standard output (the file ";
  for (std::string& line : lines) {
    std::size_t at = line.rfind(head);
    if (line.rfind("trace lines: ", 0) == 0 && at != std::string::npos && line.back() == ')') {
      line = line.substr(0, at) + head + "\u2026)";
    }
  }
  return lines;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
  // and "b".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(NormaliseAssertion(line));
    start = end + 1;
  }
  return lines;
}

namespace {

// "Enter _NAME@N" or "Exit _NAME@N".
bool IsTraceLine(const std::string& line) {
  // `name` is the index of the underscore, 0 when neither word opens the line. In "Enter
  // _VEK_STRLEN@8" it is 6 and `at` is 17, so the name between them is not empty.
  std::size_t name = line.rfind("Enter _", 0) == 0 ? 6 : line.rfind("Exit _", 0) == 0 ? 5 : 0;
  std::size_t at = line.rfind('@');
  return name != 0 && at != std::string::npos && at > name + 1 && at + 1 < line.size() &&
         line.find_first_not_of("0123456789", at + 1) == std::string::npos;
}

}  // namespace

// The bridge writes its trace lines to the host's standard output.
void SortLines(Outcome& outcome, const std::string& out_text, const std::string& err_text, bool merged) {
  if (merged) {
    // A merged run fills only `all` and `trace`; `out`, `err` and `with_trace` stay empty.
    outcome.all = SplitLines(out_text);
    for (const std::string& line : outcome.all) {
      if (IsTraceLine(line)) outcome.trace.push_back(line);
    }
    return;
  }
  outcome.with_trace = SplitLines(out_text);
  for (const std::string& line : outcome.with_trace) (IsTraceLine(line) ? outcome.trace : outcome.out).push_back(line);
  outcome.err = SplitLines(err_text);
}

std::string AssertionLine(const std::string& message) {
  return "Assertion '" + message + "' failed in <source>";
}

Scenario Installed(const std::string& variant) {
  Scenario scenario;
  scenario.search_path = PathWith(variant);
  scenario.install_top = FixtureTop("nowhere");
  return scenario;
}

Scenario FoundNowhere() {
  Scenario scenario;
  scenario.search_path = SystemSearchPath();
  scenario.install_top = FixtureTop("nowhere");
  return scenario;
}

std::string FixtureBin(const std::string& variant) { return FixtureTop(variant) + "bin"; }

std::string PathWith(const std::string& variant) {
  return FixtureBin(variant) + Separator() + SystemSearchPath();
}

}  // namespace harness
