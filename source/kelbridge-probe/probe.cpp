// kelbridge-probe: the installation as the bridge sees it, through the
// bridge's own tables and binding code: dornquil.dll and the bridge a host
// would load, the registry value, the search path and its repair, the
// three libraries, and the binding of every forwarding export.  No target
// routine is called.
//
// The probe itself loads no library of the installation: each one is
// loaded in a child process of the probe's own with a time limit, so that
// a library whose start-up code crashes or hangs is reported as such, and
// the probe goes on.  The probe does not link against dornquil.dll either,
// so that it can report a missing one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelbridge/binding/binding.h"
#include "kelbridge/exports/export_rows.h"
#include "kelbridge/exports/names.h"
#include "kelbridge/platform/platform.h"
#include "kelbridge/version.h"
#include "file_format.h"
#include "probe_platform.h"

namespace kelbridge::probe {

namespace rows {
// The probe's own entry slots, one per forwarding row of the bridge's
// export table.
// They are never called through, so they share one stand-in stub.
char unresolved[1];
#define KELBRIDGE_TAIL_EXPORT(name, library, words, result, failure) \
  KELBRIDGE_DEFINE_ENTRY(name##_entry, name, words, library, failure, unresolved)
#define KELBRIDGE_TRACED_EXPORT(name, library, words, result, trace_switch, failure) \
  KELBRIDGE_DEFINE_ENTRY(name##_entry, name, words, library, failure, unresolved)
#define KELBRIDGE_HOOK_EXPORT(name)
#include "kelbridge/exports/export_table.inc"
#undef KELBRIDGE_TAIL_EXPORT
#undef KELBRIDGE_TRACED_EXPORT
}  // namespace rows

// dornquil's mapping, found at run time in the file the report names.
using MapFunction = const char* (*)(const char*);
MapFunction dornquil_map = nullptr;

}  // namespace kelbridge::probe

// The binding core calls cf_DllFcn as the bridge does; here it reaches the
// routine loaded at run time.  On Windows the core calls through the
// import's address word, which is defined here instead of by an import
// library.
#if defined(_WIN32)
extern "C" {
kelbridge::probe::MapFunction __imp_cf_DllFcn = nullptr;
}
#else
extern "C" const char* cf_DllFcn(const char* decorated_name) { return kelbridge::probe::dornquil_map(decorated_name); }
#endif

namespace kelbridge::probe {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kSchema = 5;
constexpr char kDornquilFile[] = "dornquil.dll";

struct Row {
  const char* name;
  EntrySlot* entry;
};

#define KELBRIDGE_TAIL_EXPORT(name, library, words, result, failure) {#name, &rows::name##_entry},
#define KELBRIDGE_TRACED_EXPORT(name, library, words, result, trace_switch, failure) {#name, &rows::name##_entry},
const Row kRows[] = {
#include "kelbridge/exports/export_table.inc"
};
#undef KELBRIDGE_TAIL_EXPORT
#undef KELBRIDGE_TRACED_EXPORT
#undef KELBRIDGE_HOOK_EXPORT

LibrarySlot* const kLibraries[] = {&exports::VEK_library, &exports::BLAS_library, &exports::SPARSE_library};

const char kUsage[] =
    "usage: kelbridge-probe [--json] [--all] [--library FILE] [--host PATH] [--timeout SECONDS]\n"
    "       kelbridge-probe --help | -h | --version\n"
    "Reports the kelbridge installation as the bridge sees it: dornquil.dll and the bridge that a\n"
    "host beside the probe (or the host at PATH) loads, KELTOP, PATH and its repair, the target\n"
    "libraries and every export that does not bind (with --all, every export).  With --host the\n"
    "libraries are searched as that host's loader would, and its own imports are checked.\n"
    "FILE is zevek.dll, vekblas.dll or NVQuandel.dll.\n"
    "Each library is loaded in a child process that may take SECONDS (5) to load it.\n"
    "Exit status 0 when every export binds (and the host can start and its imports are found,\n"
    "and the bridge is of the probe's release), 1 when not, 2 for a usage error, 3 when the\n"
    "probe cannot read the host.\n";

// ---- the child's side: one library loaded, its exports bound ----------

std::string Hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string Unhex(const std::string& hex) {
  std::string text;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    text += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return text;
}

bool SameName(const std::string& a, const std::string& b) {
#if defined(_WIN32)
  return _stricmp(a.c_str(), b.c_str()) == 0;
#else
  return a == b;
#endif
}

LibrarySlot* SlotOf(const std::string& file) {
  for (LibrarySlot* slot : kLibraries) {
    if (SameName(file, slot->file_name)) return slot;
  }
  return nullptr;
}

// --load-in-child FILE DORNQUIL [EXACT [HOST_DIRECTORY]]: loads FILE by the
// bridge's own search (or exactly the file EXACT, its imports searched as a
// host in HOST_DIRECTORY would), binds its rows when DORNQUIL names a
// loadable dornquil, and says what happened on standard output, one
// hex-coded line per fact.  The bridge's assertion lines go to standard
// error as ever.
int RunChild(const std::string& file, const std::string& dornquil, const std::string& exact,
             const std::string& host_directory) {
  PrepareChild();
  void* handle = exact.empty() ? platform::LoadLibraryByName(file.c_str()) : LoadFile(exact, host_directory);
  if (handle == nullptr) {
    std::printf("failed %s\n", Hex(LastLoadError(exact.empty() ? file : exact)).c_str());
    std::printf("done\n");
    return 0;
  }
  std::printf("loaded %s\n", Hex(LoadedFrom(handle)).c_str());
  std::string version = BridgeVersion(exact, handle);
  if (!exact.empty() && !version.empty()) std::printf("version %s\n", Hex(version).c_str());
  std::fflush(stdout);
  LibrarySlot* slot = SlotOf(file);
  void* mapper = dornquil.empty() ? nullptr : LoadFile(dornquil);
  dornquil_map = mapper != nullptr ? reinterpret_cast<MapFunction>(FindSymbol(mapper, "cf_DllFcn")) : nullptr;
#if defined(_WIN32)
  __imp_cf_DllFcn = dornquil_map;
#endif
  if (slot != nullptr && dornquil_map != nullptr) {
    slot->handle.store(handle);
    for (const Row& row : kRows) {
      if (row.entry->library != slot) continue;
      const char* mapped = dornquil_map(row.entry->decorated_name);
      bool named = IsLookupName(mapped);
      std::string mapped_text = named ? mapped : "";
      std::fflush(stdout);
      bool bound = ResolveEntry(*row.entry) != nullptr;
      std::printf("export %s %s %s\n", row.name, bound ? "bound" : named ? "routine_missing" : "no_mapping",
                  Hex(mapped_text).c_str());
    }
  }
  std::printf("done\n");
  std::fflush(nullptr);
  return 0;
}

// ---- the parent's side -------------------------------------------------

struct Options {
  bool json = false;
  bool all = false;
  std::string only;
  std::string host;
  int timeout = 5;
};

struct LibraryReport {
  std::string file;
  LibrarySlot* slot = nullptr;
  std::string code;    // found_at_once, found_after_repair, not_loadable, crashed_while_loading,
                       // hung_while_loading, not_found
  std::string path;    // the file loaded, or the one that fails
  std::string reason;  // the loader's words or the cause
  std::string version;
  std::vector<std::string> looked_in;
  // missing: routines the library lacks; unnamed: rows dornquil gave no
  // name to look up.
  int exports = 0, bound = 0, missing = 0, unnamed = 0;
  bool Loaded() const { return code == "found_at_once" || code == "found_after_repair"; }
};

struct ExportReport {
  const Row* row;
  std::string library;
  std::string code;  // bound, routine_missing, no_mapping, library_missing, not_checked
  std::string mapped;
};

struct Warning {
  std::string code, text;
};

struct Report {
  Options options;
  Searcher searcher;
  LibraryReport dornquil, bridge;
  // With --host: what the host is, "unreadable" or "not_a_program" with
  // the reason, or "" when it is a program the probe can read and the
  // system can start; then the first import its loader cannot find or use.
  std::string host_state, host_reason;
  std::string host_imports;
  std::string keltop, keltop_code, keltop_text, repair_directory;
  std::vector<Warning> warnings;
  std::string path_now, path_repaired;
  std::vector<LibraryReport> libraries;
  std::vector<ExportReport> exports;
  std::vector<std::string> assertions;
  bool all_bound = true;
};

std::string SearchPath() {
  std::uint32_t size = platform::GetSearchPath(nullptr, 0);
  std::string value(size, '\0');
  std::uint32_t copied = size > 0 ? platform::GetSearchPath(value.data(), size) : 0;
  value.resize(copied < size ? copied : 0);
  return value;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// What one child said of one library.
struct Attempt {
  bool loaded = false, ended = false;
  std::string code, path, reason, version;
  std::vector<ExportReport> exports;
};

Attempt RunAttempt(Report& report, const std::string& file, const std::string& exact, const std::string& candidate) {
  std::vector<std::string> arguments{"--load-in-child", file, report.dornquil.Loaded() ? report.dornquil.path : ""};
  if (!exact.empty()) arguments.push_back(exact);
  if (!exact.empty() && !report.options.host.empty()) arguments.push_back(report.searcher.directory);
  Child child = RunProbeChild(arguments, report.options.timeout);
  for (const std::string& line : Lines(child.err)) {
    if (report.options.json && line.rfind("Assertion '", 0) == 0) report.assertions.push_back(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
  }
  Attempt attempt;
  attempt.path = exact.empty() ? candidate : exact;
  for (const std::string& line : Lines(child.out)) {
    std::string verb = line.substr(0, line.find(' '));
    std::string rest = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (verb == "loaded") {
      attempt.loaded = true;
      attempt.path = Unhex(rest);
    } else if (verb == "failed") {
      attempt.reason = Unhex(rest);
    } else if (verb == "version") {
      attempt.version = Unhex(rest);
    } else if (verb == "export") {
      std::string name = rest.substr(0, rest.find(' '));
      rest = rest.substr(rest.find(' ') + 1);
      for (const Row& row : kRows) {
        if (name == row.name) {
          attempt.exports.push_back({&row, file, rest.substr(0, rest.find(' ')), Unhex(rest.substr(rest.find(' ') + 1))});
        }
      }
    } else if (verb == "done") {
      attempt.ended = true;
    }
  }
  if (child.end == Child::End::timed_out) {
    attempt.code = "hung_while_loading";
    attempt.reason = "did not finish loading in " + std::to_string(report.options.timeout) + " s";
  } else if (child.end == Child::End::crashed || (child.end == Child::End::exited && !attempt.ended)) {
    attempt.code = "crashed_while_loading";
    attempt.reason = child.end == Child::End::crashed ? child.cause : "ended with exit status " + std::to_string(child.code);
    attempt.loaded = false;
  } else if (child.end == Child::End::not_started) {
    attempt.code = "not_loadable";
    attempt.reason = "the probe could not start a child process to load it";
  }
  return attempt;
}

// The first file of this name in the platform's search places.
std::string FirstCandidate(const std::string& file, const std::vector<std::string>& places) {
  for (const std::string& place : places) {
    std::string candidate = place == kLoaderCache ? CacheHolds(file) : JoinPath(place, file);
    if (candidate.empty()) continue;
    if (FileKind(candidate) != "missing") return candidate;
  }
  return "";
}

// One load of a library as the bridge makes it, with PATH as it is now.
// Anything but a regular file is refused before a load could open it.
// For a host elsewhere the probe's own loader would search from the
// probe's directory: the file the host's search finds is loaded exactly,
// and none is none.
Attempt LoadOnce(Report& report, const std::string& file, std::vector<std::string>& looked_in) {
  looked_in = SearchPlaces(report.searcher, true);
  std::string candidate = FirstCandidate(file, looked_in);
  bool for_host = !report.options.host.empty();
  if (for_host && candidate.empty()) return Attempt{};
  if (!candidate.empty()) {
    std::string kind = FileKind(candidate);
    if (!kind.empty()) {
      Attempt refused;
      refused.code = "not_loadable";
      refused.path = candidate;
      refused.reason = "not a regular file (" + kind + "): the probe does not load it";
      return refused;
    }
  }
  return RunAttempt(report, file, for_host ? candidate : "", candidate);
}

// What the loader said of exactly this file, with what the file is when
// it is no library of this platform, or else the dependency that is
// missing or no library of this platform, and which library needs it.
void Diagnose(LibraryReport& library, const std::string& file, const Attempt& exact) {
  library.code = exact.code.empty() ? "not_loadable" : exact.code;
  library.path = file;
  library.reason = exact.reason;
  std::string kind = WrongKind(file);
  if (!kind.empty()) {
    library.reason += " [" + kind + "]";
    return;
  }
  std::string broken = BrokenDependency(file, library.looked_in);
  if (!broken.empty()) library.reason += ": it needs " + broken;
}

// A load that failed: the file the search finds, if any, and the
// loader's own answer for exactly that file.
void Explain(Report& report, LibraryReport& library, const Attempt& bare) {
  if (!bare.code.empty()) {
    library.code = bare.code;
    library.path = bare.path;
    library.reason = bare.reason;
    return;
  }
  // For a host elsewhere the load was of exactly the file its search
  // found, and what the loader said of it stands.
  bool exact = !report.options.host.empty();
  std::string candidate = exact ? bare.path : FirstCandidate(library.file, library.looked_in);
  if (candidate.empty()) {
    library.code = "not_found";
    return;
  }
  Diagnose(library, candidate, exact ? bare : RunAttempt(report, library.file, candidate, candidate));
}

void Take(LibraryReport& library, const Attempt& attempt, const char* code, std::vector<ExportReport>& exports) {
  library.code = code;
  library.path = attempt.path;
  library.version = attempt.version;
  for (const ExportReport& entry : attempt.exports) exports.push_back(entry);
}

// A library that the host's loader finds nowhere: a file of its name
// where the loader looks, which it passed over, is not loadable for what
// it is (a 32-bit one, say); with none it is not found.  A library's own
// directory comes first for what it needs, as the bridge's run path has it.
LibraryReport PassedOver(Report& report, LibraryReport& module) {
  std::vector<std::string> places = module.looked_in;
  if (!report.searcher.bridge.empty()) places.insert(places.begin(), DirectoryOf(report.searcher.bridge));
  std::string candidate = FirstCandidate(module.file, places);
  Attempt exact;
  if (!candidate.empty() && FileKind(candidate).empty()) exact = RunAttempt(report, module.file, candidate, candidate);
  if (candidate.empty() || exact.loaded) {
    module.code = "not_found";
    module.reason = "the host's loader finds no " + module.file;
    return module;
  }
  Diagnose(module, candidate, exact);
  module.reason = "the host's loader passes over it: " + module.reason;
  return module;
}

// dornquil.dll and the bridge as a host loads them: found by the host's
// loader where it says, else in the platform's places; loaded exactly.
LibraryReport LocateModule(Report& report, const std::string& file) {
  LibraryReport module;
  module.file = file;
  module.looked_in = SearchPlaces(report.searcher, false);
  std::string candidate = report.options.host.empty() ? "" : HostResolves(report.options.host, file);
  if (candidate == "not found") return PassedOver(report, module);
  if (candidate.empty()) candidate = FirstCandidate(file, module.looked_in);
  if (candidate.empty()) {
    module.code = "not_found";
    return module;
  }
  module.path = candidate;
  std::string kind = FileKind(candidate);
  if (!kind.empty()) {
    module.code = "not_loadable";
    module.reason = "not a regular file (" + kind + "): the probe does not load it";
    return module;
  }
  Attempt attempt = RunAttempt(report, file, candidate, candidate);
  if (attempt.loaded && attempt.code.empty()) {
    std::vector<ExportReport> none;
    Take(module, attempt, "found_at_once", none);
  } else {
    Diagnose(module, candidate, attempt);
  }
  return module;
}

const char* Describe(InstallValue value) {
  switch (value) {
    case InstallValue::found: return "found";
    case InstallValue::no_key: return "missing: no key";
    case InstallValue::no_value: return "missing: no value";
    case InstallValue::too_long: return "missing: too long (over 251 characters)";
    case InstallValue::no_terminator: return "missing: no terminator";
  }
  return "";
}

const char* Code(InstallValue value) {
  switch (value) {
    case InstallValue::found: return "found";
    case InstallValue::no_key: return "no_key";
    case InstallValue::no_value: return "no_value";
    case InstallValue::too_long: return "too_long";
    case InstallValue::no_terminator: return "no_terminator";
  }
  return "";
}

void ReadInstallation(Report& report) {
  char directory[kInstallDirectorySize];
  InstallValue value = ReadInstallDirectory(directory);
  report.keltop = directory;
  report.keltop_code = Code(value);
  report.keltop_text = Describe(value);
  report.repair_directory = report.keltop + "bin";
  if (!IsAbsolute(report.keltop)) {
    report.warnings.push_back({"relative_repair_directory",
                               "the repair directory is relative: it adds " + report.repair_directory +
                                   " under whatever the current directory is, so a library planted there would "
                                   "be loaded; set KELTOP"});
  }
  char last = report.keltop.empty() ? '\0' : report.keltop.back();
  if (!report.keltop.empty() && last != '/' && last != '\\') {
    report.warnings.push_back(
        {"no_trailing_separator", "KELTOP lacks its trailing separator: the repair adds " + report.repair_directory});
  }
  // A KELTOP that names no directory: every library missing from the
  // search is missing for that one reason, said here once.
  std::string top = report.keltop;
  while (top.size() > 1 && (top.back() == '/' || top.back() == '\\')) top.pop_back();
  const std::string kind = value == InstallValue::found && !top.empty() ? FileKind(top) : "a directory";
  if (kind == "missing") {
    report.warnings.push_back({"keltop_missing", "KELTOP names " + report.keltop +
                                                     ", which does not exist: the repair adds a directory that is "
                                                     "not there; set KELTOP to the installation's directory"});
  } else if (kind != "a directory") {
    report.warnings.push_back({"keltop_not_a_directory",
                               "KELTOP names " + report.keltop + ", which is " + (kind.empty() ? "a file" : kind) +
                                   ", not a directory: set KELTOP to the installation's directory"});
  }
}

// PATH as it is, and as the bridge's repair leaves it.
void RepairPath(Report& report) {
  report.path_now = SearchPath();
  FixSearchPath();
  report.path_repaired = SearchPath();
}

// Each library as the bridge loads it: once, then after one repair.
void LoadLibraries(Report& report) {
  std::vector<Attempt> first;
  for (LibrarySlot* slot : kLibraries) {
    if (!report.options.only.empty() && !SameName(report.options.only, slot->file_name)) continue;
    LibraryReport library;
    library.file = slot->file_name;
    library.slot = slot;
    first.push_back(LoadOnce(report, library.file, library.looked_in));
    if (first.back().loaded && first.back().code.empty()) Take(library, first.back(), "found_at_once", report.exports);
    report.libraries.push_back(library);
  }
  RepairPath(report);
  for (std::size_t i = 0; i < report.libraries.size(); ++i) {
    LibraryReport& library = report.libraries[i];
    if (library.Loaded()) continue;
    bool stop = first[i].code == "crashed_while_loading" || first[i].code == "hung_while_loading";
    Attempt again = stop ? first[i] : LoadOnce(report, library.file, library.looked_in);
    if (again.loaded && again.code.empty()) Take(library, again, "found_after_repair", report.exports);
    else Explain(report, library, again);
  }
}

void CountExports(Report& report) {
  std::vector<ExportReport> ordered;
  for (const Row& row : kRows) {
    for (LibraryReport& library : report.libraries) {
      if (library.slot != row.entry->library) continue;
      ExportReport entry{&row, library.file, library.Loaded() ? "not_checked" : "library_missing", ""};
      for (const ExportReport& seen : report.exports) {
        if (seen.row == &row) entry = seen;
      }
      ++library.exports;
      if (entry.code == "bound") ++library.bound;
      else if (entry.code == "routine_missing") ++library.missing;
      else if (entry.code == "no_mapping") ++library.unnamed;
      if (entry.code != "bound") report.all_bound = false;
      ordered.push_back(entry);
    }
  }
  report.exports = ordered;
  if (!report.dornquil.Loaded()) report.all_bound = false;
}

// ---- what the report says ---------------------------------------------

// A place of a search as the list shows it: one that is no directory, or
// the current directory (which follows the user, not the installation),
// says so.
std::string PlaceText(const std::string& place) {
  if (place == kLoaderCache) return place;
  std::string kind = FileKind(place);
  if (kind == "missing") return place + " (does not exist)";
  if (kind != "a directory") return place + " (not a directory)";
  if (IsCurrentDirectory(place)) return place + " (the current directory)";
  return place;
}

std::string StateText(const LibraryReport& library) {
  const std::string& c = library.code;
  if (c == "found_at_once") return "found at once: " + library.path;
  if (c == "found_after_repair") return "found after the repair: " + library.path;
  std::string where = library.path.empty() ? "(found by the loader's own search)" : library.path;
  if (c == "not_loadable") return "present but not loadable: " + where + ": " + library.reason;
  if (c == "crashed_while_loading") return "crashed in its initialiser: " + where + ": " + library.reason;
  if (c == "hung_while_loading") return library.reason + ": " + where;
  std::string looked;
  for (const std::string& place : library.looked_in) looked += (looked.empty() ? "" : ", ") + PlaceText(place);
  return "not found: looked in " + looked;
}

const char kNoNamesText[] = "dornquil.dll gives none of them a name to look up";

// The rows dornquil gave no name to, when they are every row it was asked
// to name (every row of a library that loaded); else 0, and each such row
// has a line of its own.
int UnnamedRows(const Report& report) {
  int unnamed = 0, asked = 0;
  for (const ExportReport& entry : report.exports) {
    unnamed += entry.code == "no_mapping";
    asked += entry.code == "bound" || entry.code == "routine_missing" || entry.code == "no_mapping";
  }
  return unnamed == asked ? unnamed : 0;
}

// Whether the export's state may be its library's, the same for all its
// rows: said once when all of them share it.
bool LibraryWide(const ExportReport& entry) {
  return entry.code == "library_missing" || entry.code == "not_checked" || entry.code == "no_mapping";
}

std::string LibraryWideText(const ExportReport& entry) {
  if (entry.code == "not_checked") return "not checked, dornquil.dll is not loadable (" + entry.library + ")";
  if (entry.code == "no_mapping") return kNoNamesText + (" (" + entry.library + ")");
  return "library missing (" + entry.library + ")";
}

// What the summary adds for a library that was not loaded.
std::string UnloadedText(const LibraryReport& library) {
  if (library.code == "not_loadable") return "library not loadable";
  if (library.code == "crashed_while_loading") return "library crashed in its initialiser";
  if (library.code == "hung_while_loading") return "library did not finish loading";
  return "library not found";
}

std::string ExportText(const ExportReport& entry) {
  const std::string decorated = entry.row->entry->decorated_name;
  if (entry.code == "bound") return "bound, as " + entry.mapped;
  if (entry.code == "routine_missing") return decorated + " -> " + entry.mapped + ": no such routine in " + entry.library;
  if (entry.code == "no_mapping") return decorated + " -> (no name): dornquil.dll gives no name to look up";
  if (entry.code == "not_checked") return decorated + ": not checked, dornquil.dll is not loadable";
  return decorated + ": library missing (" + entry.library + ")";
}

std::string HostText(const Report& report) {
  const std::string& host = report.options.host;
  if (report.host_state == "unreadable") return host + ": the probe cannot read it: " + report.host_reason;
  if (report.host_state == "not_a_program") return host + ": the system cannot start it: " + report.host_reason;
  if (report.host_imports.empty()) return host + ", its imports found";
  return host + ": it needs " + report.host_imports;
}

const char* HostState(const Report& report) {
  if (!report.host_state.empty()) return report.host_state.c_str();
  return report.host_imports.empty() ? "imports_found" : "import_missing";
}

std::string HostReason(const Report& report) {
  return report.host_state.empty() ? report.host_imports : report.host_reason;
}

// A host the probe cannot read hides the search that decides which
// dornquil.dll, bridge and libraries it loads.
bool HostUnread(const Report& report) { return report.host_state == "unreadable"; }

// A host the system cannot start loads nothing: the report ends with it,
// and says nothing of a search that no process of that file would make.
bool HostCannotStart(const Report& report) { return report.host_state == "not_a_program"; }

// Whether the host's state leaves dornquil.dll, the bridge and the
// libraries unprobed.
bool HostStops(const Report& report) { return HostUnread(report) || HostCannotStart(report); }

const char kUnreadText[] = "dornquil.dll, the bridge, the libraries: the host's file decides which it loads";

// A version's numbers, 38.0.0.380 as {38, 0, 0, 380}; none when the text
// is not of that form.
std::vector<unsigned long> VersionNumbers(const std::string& version) {
  std::vector<unsigned long> numbers;
  for (std::size_t at = 0; at <= version.size();) {
    std::size_t end = std::min(version.find('.', at), version.size());
    if (end == at || end - at > 9 || version.find_first_not_of("0123456789", at) < end) return {};
    numbers.push_back(std::strtoul(version.substr(at, end - at).c_str(), nullptr, 10));
    at = end + 1;
  }
  return numbers;
}

// The probe checks the exports of its own release's tables: a bridge of
// another release is not the one the report describes, and a host would
// load it.  None when the bridge is the probe's own, or was not loaded.
Warning VersionWarning(const Report& report) {
  const std::string& version = report.bridge.version;
  const std::string own = KELBRIDGE_VERSION;
  if (!report.bridge.Loaded() || version == own) return {};
  std::vector<unsigned long> numbers = VersionNumbers(version);
  if (numbers.empty()) {
    return {"unversioned_bridge",
            "the bridge carries no version that the probe can read: it is older than the probe (" + own +
                "), or not kelbridge's"};
  }
  const std::string told = "the bridge is " + version + ", the probe is of " + own;
  if (numbers < VersionNumbers(own)) return {"older_bridge", told + ": an older bridge comes first in the search; replace it"};
  return {"newer_bridge", told + ": the bridge is newer than the tables the probe checks; run its release's probe"};
}

// dornquil.dll, the bridge (with its version) and the host.
void PrintModules(const Report& report) {
  std::printf("%-14s %s\n", kDornquilFile, StateText(report.dornquil).c_str());
  if (report.bridge.Loaded()) {
    std::string version = report.bridge.version.empty() ? "" : ", version " + report.bridge.version;
    std::printf("%-14s %s%s\n", "bridge", report.bridge.path.c_str(), version.c_str());
  } else {
    std::printf("%-14s %s\n", "bridge", StateText(report.bridge).c_str());
  }
  Warning version_warning = VersionWarning(report);
  if (!version_warning.text.empty()) std::printf("  warning: %s\n", version_warning.text.c_str());
  if (!report.options.host.empty()) std::printf("%-14s %s\n", "host", HostText(report).c_str());
}

void PrintText(const Report& report) {
  std::printf("kelbridge-probe %s\n", KELBRIDGE_VERSION);
  std::string privileged = PrivilegedSearchNote();
  if (!privileged.empty()) std::printf("note: %s\n", privileged.c_str());
  if (HostCannotStart(report)) {
    std::printf("%-14s %s\n", "host", HostText(report).c_str());
    return;
  }
  if (HostUnread(report)) {
    std::printf("%-14s %s\n", "host", HostText(report).c_str());
    std::printf("%-14s %s\n", "not probed", kUnreadText);
  } else {
    PrintModules(report);
  }
  std::printf("KELTOP         %s\n", report.keltop_code == "found" ? report.keltop.c_str() : report.keltop_text.c_str());
  std::printf("  read from    %s\n", RegistryPlace().c_str());
  std::printf("  repair adds  %s\n", report.repair_directory.c_str());
  for (const Warning& warning : report.warnings) std::printf("  warning: %s\n", warning.text.c_str());
  std::printf("PATH           %s\n", report.path_now.c_str());
  std::printf("  repaired     %s\n", report.path_repaired.c_str());
  for (const LibraryReport& library : report.libraries) {
    std::printf("%-14s %s\n", library.file.c_str(), StateText(library).c_str());
  }
  // A state that all the rows of a library share is said once, where its
  // first row stands; a row with a fault of its own has a line of its own.
  // A dornquil that names none of the rows it was asked for is the one
  // cause of them all, said once with their count.
  std::vector<std::string> said;
  const int unnamed = UnnamedRows(report);
  for (const ExportReport& entry : report.exports) {
    if (entry.code == "no_mapping" && unnamed > 1) {
      if (std::find(said.begin(), said.end(), kDornquilFile) != said.end()) continue;
      said.push_back(kDornquilFile);
      std::printf("  %-16s %s\n", (std::to_string(unnamed) + " exports").c_str(), kNoNamesText);
      continue;
    }
    int sharing = 0;
    for (const ExportReport& other : report.exports) sharing += other.library == entry.library && other.code == entry.code;
    const LibraryReport* library = nullptr;
    for (const LibraryReport& candidate : report.libraries) {
      if (candidate.file == entry.library) library = &candidate;
    }
    if (LibraryWide(entry) && library != nullptr && sharing == library->exports && sharing > 1) {
      if (std::find(said.begin(), said.end(), entry.library) != said.end()) continue;
      said.push_back(entry.library);
      std::printf("  %-16s %s\n", (std::to_string(sharing) + " exports").c_str(), LibraryWideText(entry).c_str());
      continue;
    }
    // A bound export needs no look: the summary counts it.
    if (entry.code == "bound" && !report.options.all) continue;
    std::printf("  %-16s %s\n", entry.row->name, ExportText(entry).c_str());
  }
  for (const LibraryReport& library : report.libraries) {
    std::printf("%s: %d of %d exports bound", library.file.c_str(), library.bound, library.exports);
    if (!library.Loaded()) std::printf(", %s", UnloadedText(library).c_str());
    else if (!report.dornquil.Loaded()) std::printf(", not checked: dornquil.dll is not loadable");
    if (library.missing > 0) std::printf(", %d routine%s missing", library.missing, library.missing == 1 ? "" : "s");
    if (library.unnamed == library.exports) std::printf(", dornquil.dll names none");
    else if (library.unnamed > 0) std::printf(", %d not named by dornquil.dll", library.unnamed);
    std::printf("\n");
  }
}

Json LibraryJson(const LibraryReport& library) {
  Json out;
  out["file"] = library.file;
  out["state"] = library.code;
  out["text"] = StateText(library);
  out["path"] = library.path.empty() ? Json(nullptr) : Json(library.path);
  out["reason"] = library.reason.empty() ? Json(nullptr) : Json(library.reason);
  out["looked_in"] = library.looked_in;
  return out;
}

void PrintJson(const Report& report) {
  Json doc;
  doc["schema"] = kSchema;
  doc["probe"] = {{"version", KELBRIDGE_VERSION}, {"secure_execution", !PrivilegedSearchNote().empty()}};
  Json bridge = LibraryJson(report.bridge);
  Warning version_warning = VersionWarning(report);
  bridge["version"] = report.bridge.version.empty() ? Json(nullptr) : Json(report.bridge.version);
  bridge["version_warning"] = version_warning.text.empty() ? Json(nullptr) : Json(version_warning.text);
  bridge["version_code"] = version_warning.code.empty() ? Json(nullptr) : Json(version_warning.code);
  doc["dornquil"] = HostStops(report) ? Json(nullptr) : LibraryJson(report.dornquil);
  doc["bridge"] = HostStops(report) ? Json(nullptr) : bridge;
  std::string host_reason = HostReason(report);
  doc["host"] = report.options.host.empty()
                    ? Json(nullptr)
                    : Json{{"path", report.options.host},
                           {"state", HostState(report)},
                           {"text", HostText(report)},
                           {"reason", host_reason.empty() ? Json(nullptr) : Json(host_reason)}};
  Json warnings = Json::array();
  for (const Warning& warning : report.warnings) warnings.push_back({{"code", warning.code}, {"text", warning.text}});
  doc["keltop"] = {{"state", report.keltop_code},   {"text", report.keltop_text},
                   {"value", report.keltop},        {"value_hex", Hex(report.keltop)},
                   {"registry", RegistryPlace()},   {"repair_directory", report.repair_directory},
                   {"warnings", warnings}};
  doc["path"] = {{"now", report.path_now}, {"repaired", report.path_repaired}};
  Json libraries = Json::array();
  for (const LibraryReport& library : report.libraries) {
    Json entry = LibraryJson(library);
    entry["exports"] = library.exports;
    entry["bound"] = library.bound;
    libraries.push_back(entry);
  }
  doc["libraries"] = libraries;
  Json exports = Json::array();
  for (const ExportReport& entry : report.exports) {
    exports.push_back({{"name", entry.row->name},
                       {"decorated", entry.row->entry->decorated_name},
                       {"library", entry.library},
                       {"state", entry.code},
                       {"text", ExportText(entry)},
                       {"mapped", entry.code == "bound" || entry.code == "routine_missing" ? Json(entry.mapped) : Json(nullptr)}});
  }
  doc["exports"] = exports;
  doc["assertions"] = report.assertions;
  doc["all_bound"] = report.all_bound;
  // Bytes that are not UTF-8 (a KELTOP or PATH in another code page)
  // become U+FFFD; keltop.value_hex keeps the value's bytes exactly.
  std::printf("%s\n", doc.dump(1, ' ', false, Json::error_handler_t::replace).c_str());
}

// What the host is: a file the probe can read (it follows the host's
// search from the file's run paths and imports), and a program the system
// would start for its user.
void CheckHost(Report& report) {
  const std::string& host = report.options.host;
  std::string reason = CannotRead(host);
  if (!reason.empty()) {
    report.host_state = "unreadable";
    report.host_reason = reason;
    return;
  }
  reason = NotAProgram(host);
  if (reason.empty()) reason = CannotRun(host);
  if (!reason.empty()) {
    report.host_state = "not_a_program";
    report.host_reason = reason;
  }
}

// dornquil.dll and the bridge that the host loads, and the host's own
// imports.  The bridge the host's loader names is where dornquil.dll is
// looked for first, as the bridge's run path has it.
void ProbeModules(Report& report) {
  const std::string& host = report.options.host;
  std::string bridge = host.empty() ? "" : HostResolves(host, kBridgeFile);
  if (bridge != "not found") report.searcher.bridge = bridge;
  report.dornquil = LocateModule(report, kDornquilFile);
  report.bridge = LocateModule(report, kBridgeFile);
  report.searcher.bridge = report.bridge.path;
  if (!host.empty()) report.host_imports = BrokenDependency(host, SearchPlaces(report.searcher, false));
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "kelbridge-probe: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int Run(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--load-in-child" && i + 2 < argc) {
      return RunChild(argv[i + 1], argv[i + 2], i + 3 < argc ? argv[i + 3] : "", i + 4 < argc ? argv[i + 4] : "");
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("kelbridge-probe %s\n", KELBRIDGE_VERSION);
      return 0;
    }
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--all") {
      options.all = true;
    } else if (arg == "--library" || arg == "--host" || arg == "--timeout") {
      if (i + 1 == argc) return Usage(arg + " needs a value");
      std::string value = argv[++i];
      if (arg == "--library") {
        if (SlotOf(value) == nullptr) return Usage("unknown library '" + value + "'");
        options.only = value;
      } else if (arg == "--host") {
        if (FileKind(value) != "") return Usage("no host program at '" + value + "'");
        options.host = value;
      } else {
        char* end = nullptr;
        long seconds = std::strtol(value.c_str(), &end, 10);
        if (end == value.c_str() || *end != '\0' || seconds < 1 || seconds > 3600) {
          return Usage("--timeout needs a whole number of seconds from 1 to 3600, not '" + value + "'");
        }
        options.timeout = static_cast<int>(seconds);
      }
    } else {
      return Usage("unknown option '" + arg + "'");
    }
  }
  Report report;
  report.options = options;
  report.searcher = {options.host, options.host.empty() ? ProbeDirectory() : DirectoryOf(options.host), ""};
  if (!options.host.empty()) CheckHost(report);
  ReadInstallation(report);
  if (HostStops(report)) {
    RepairPath(report);
    report.all_bound = false;
  } else {
    ProbeModules(report);
    LoadLibraries(report);
    CountExports(report);
  }
  std::fflush(stderr);
  if (options.json) PrintJson(report);
  else PrintText(report);
  if (HostUnread(report)) return 3;
  bool whole = report.all_bound && report.host_state.empty() && report.host_imports.empty();
  return whole && VersionWarning(report).code.empty() ? 0 : 1;
}

}  // namespace kelbridge::probe

int main(int argc, char** argv) { return kelbridge::probe::Run(argc, argv); }
