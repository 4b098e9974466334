// The binding core over a fake platform: each platform operation fails in
// turn, and the repair, the load and the lookup give exactly the outcome
// their failure rules give.  The repair never writes a line, and every
// block it takes is given back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "fixture.h"
#include "kelbridge/binding/binding.h"
#include "kelbridge/platform/platform.h"

extern "C" {
KBT_IMPORT long dornquil_map_count(void);
KBT_IMPORT void kbt_set_mapping(int overridden, uintptr_t value);
}

namespace {

using fake::Op;

const std::string kSep(1, kelbridge::platform::kSearchPathSeparator);
const std::string kTop = "/opt/kel/";
const std::string kOldPath = "/usr/local/bin" + kSep + "/usr/bin";
const std::string kRepaired = kTop + "bin" + kSep + kOldPath;

// Each test starts from an installation whose KELTOP names a directory and
// a search path of two entries.
class Core : public ::testing::Test {
 protected:
  void SetUp() override { Arrange(); }

  static void Arrange() {
    fake::Reset();
    p().keltop = std::string(kTop) + '\0';
    p().path = kOldPath;
    kbt_set_mapping(0, 0);
  }

  // Runs `step` with both streams captured and returns the lines it wrote
  // to standard error; standard output must stay empty, and no key or
  // block may be left behind.
  static std::vector<std::string> Run(const std::function<void()>& step) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    step();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(p().keys_open, 0) << "a registry key was left open";
    EXPECT_EQ(p().blocks_live, 0) << "a block was not freed";
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < err.size();) {
      std::size_t end = err.find('\n', at);
      if (end == std::string::npos) end = err.size();
      lines.push_back(err.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  static fake::Platform& p() { return fake::Current(); }
};

// The report's message, from "Assertion '<message>' failed in <file>:<line>"
// with the line number checked to be one.
std::string MessageOf(const std::string& line) {
  const std::string head = "Assertion '";
  const std::string middle = "' failed in source/kelbridge/binding/library_loading.cpp:";
  std::size_t end = line.find(middle);
  if (line.rfind(head, 0) != 0 || end == std::string::npos ||
      line.find_first_not_of("0123456789", end + middle.size()) != std::string::npos ||
      line.size() == end + middle.size()) {
    return "malformed: " + line;
  }
  return line.substr(head.size(), end - head.size());
}

struct RepairCase {
  const char* name;
  std::function<void(fake::Platform&)> arrange;
  std::optional<std::string> expected_path;  // nullopt: there is none afterwards
};

TEST_F(Core, EachFailingOperationGivesItsRepairOutcome) {
  const std::string bare = "bin" + kSep + kOldPath;
  auto fail = [](Op op, int call = 0) {
    return [op, call](fake::Platform& p) { p.faults.insert({op, call}); };
  };
  const std::vector<RepairCase> cases = {
      {"nothing fails", [](fake::Platform&) {}, kRepaired},
      {"key cannot be opened", fail(Op::open_key), bare},
      {"value cannot be read", fail(Op::query_value), bare},
      {"no search path", [](fake::Platform& p) { p.path.reset(); }, kTop + "bin" + kSep},
      {"empty search path", [](fake::Platform& p) { p.path = ""; }, kTop + "bin" + kSep},
      // A read of the search path that fails is never taken for an empty
      // one: the old entries are kept, after a retry or by giving up.
      {"size query fails once", fail(Op::path_size, 1), kRepaired},
      {"size query always fails", fail(Op::path_size), kOldPath},
      {"copy fails once", fail(Op::path_copy, 1), kRepaired},
      {"copy always fails", fail(Op::path_copy), kOldPath},
      {"path grows between size and copy",
       [](fake::Platform& p) { p.grow_path_by = "/grown" + kSep; },
       kTop + "bin" + kSep + "/grown" + kSep + kOldPath},
      {"allocation fails", fail(Op::allocate), kOldPath},
      {"setting the path fails", fail(Op::set_path), kOldPath},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    Arrange();
    c.arrange(p());
    EXPECT_TRUE(Run(kelbridge::FixSearchPath).empty()) << "the repair wrote a line";
    EXPECT_EQ(p().path, c.expected_path);
  }
}

TEST_F(Core, RepairStopsShortOfTheVariableLimit) {
  const std::size_t limit = kelbridge::platform::kMaxSearchPathLength;
  const std::size_t prefix = kTop.size() + 4;
  for (std::size_t total : {limit - 1, limit, limit + 1, limit + 300}) {
    SCOPED_TRACE(total);
    p().path = std::string(total - prefix, 'p');
    EXPECT_TRUE(Run(kelbridge::FixSearchPath).empty());
    std::size_t expected = total <= limit ? total : total - prefix;
    EXPECT_EQ(p().path->size(), expected);
  }
}

TEST_F(Core, LoadRepairsOnceAndReportsOnlyWhenBothLoadsFail) {
  struct Case {
    const char* name;
    std::string library_directory;
    std::set<std::pair<Op, int>> faults;
    bool loaded;
    int loads;
    int repairs;
  };
  const std::vector<Case> cases = {
      {"found at once", "", {}, true, 1, 0},
      {"found after the repair", kTop + "bin", {}, true, 2, 1},
      {"first load fails", "", {{Op::load, 1}}, true, 2, 1},
      {"both loads fail", "", {{Op::load, 0}}, false, 2, 1},
      {"repair cannot allocate", kTop + "bin", {{Op::allocate, 0}}, false, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arrange();
    p().library_directory = c.library_directory;
    p().faults = c.faults;
    kelbridge::LibrarySlot library{"vekblas.dll", "Could not load library vekblas.dll"};
    void* handle = nullptr;
    std::vector<std::string> lines = Run([&] { handle = kelbridge::LoadTargetLibrary(library); });
    if (c.loaded) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(MessageOf(lines[0]), "Could not load library vekblas.dll");
    }
    EXPECT_EQ(handle, c.loaded ? fake::kLibraryHandle : nullptr);
    EXPECT_EQ(library.handle.load(), handle);
    EXPECT_EQ(p().Calls(Op::load), c.loads);
    EXPECT_EQ(p().Calls(Op::path_size), c.repairs);
    // A loaded slot answers at once.
    if (c.loaded) {
      kelbridge::LoadTargetLibrary(library);
      EXPECT_EQ(p().Calls(Op::load), c.loads);
    }
  }
}

TEST_F(Core, ResolutionStoresOnlyWhatItFinds) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool bound;
    std::vector<std::string> messages;
    int lookups;
  };
  const std::string entry_failure = "Failed to load _DDOT@20 (vekblas.dll)";
  const std::vector<Case> cases = {
      {"bound", [] {}, true, {}, 1},
      {"lookup fails", [] { fake::Current().faults.insert({Op::lookup, 0}); }, false,
       {entry_failure}, 1},
      {"routine missing", [] { fake::Current().routines.clear(); }, false, {entry_failure}, 1},
      {"library missing", [] { fake::Current().faults.insert({Op::load, 0}); }, false,
       {"Could not load library vekblas.dll", entry_failure}, 0},
      // A mapping that gives no name, or a number the Windows loader would
      // take for an ordinal, finds nothing: no lookup is made with it.
      {"mapping gives null", [] { kbt_set_mapping(1, 0); }, false, {entry_failure}, 0},
      {"mapping gives an ordinal", [] { kbt_set_mapping(1, 7); }, false, {entry_failure}, 0},
      {"mapping gives 0xffff", [] { kbt_set_mapping(1, 0xffff); }, false, {entry_failure}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arrange();
    p().routines = {"kbt_DDOT_20"};
    c.arrange();
    kelbridge::LibrarySlot library{"vekblas.dll", "Could not load library vekblas.dll"};
    char stub[1];
    kelbridge::EntrySlot entry{"_DDOT@20", library, "Failed to load _DDOT@20 (vekblas.dll)", stub};
    long maps = dornquil_map_count();
    void* address = nullptr;
    std::vector<std::string> messages;
    for (const std::string& line : Run([&] { address = kelbridge::ResolveEntry(entry); })) {
      messages.push_back(MessageOf(line));
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(address != nullptr, c.bound);
    // Bound, the slot holds the routine; else it still holds its stub.
    EXPECT_EQ(entry.address.load(), c.bound ? address : stub);
    EXPECT_EQ(entry.Target(), address);
    EXPECT_EQ(dornquil_map_count() - maps, 1);
    EXPECT_EQ(p().Calls(Op::lookup), c.lookups);
    if (c.bound) {
      EXPECT_EQ(p().last_lookup, "kbt_DDOT_20");
    }
  }
  kbt_set_mapping(0, 0);
}

}  // namespace
