#include "harness.h"

#include <regex>

namespace harness {

// The bridge names its own source file, relative to the source tree, and
// the line of the failing check; both are its own affair, so they are
// checked for shape and then folded into "<source>".
std::string NormaliseAssertion(const std::string& line) {
  static const std::regex shape(R"(^(Assertion '.*' failed in )source/kelbridge/[a-z_/]+\.cpp:[0-9]+$)");
  return std::regex_replace(line, shape, "$1<source>");
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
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
