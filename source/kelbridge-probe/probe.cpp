// kelbridge-probe: the installation as the bridge sees it, in the probe's
// own process, through the bridge's own tables and binding code: the
// registry value, the search path and its repair, the three libraries,
// and the binding of every forwarding export.  No target routine is
// called; the bridge's assertion lines go to standard error as ever.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelbridge/binding/binding.h"
#include "kelbridge/binding/dornquil.h"
#include "kelbridge/exports/names.h"
#include "kelbridge/platform/platform.h"
#include "probe_platform.h"

namespace kelbridge::probe {

namespace rows {
// The probe's own entry slots, expanded from the bridge's tables.
#define KELBRIDGE_TAIL_ROW(name, library, words, result, message) \
  KELBRIDGE_DEFINE_ENTRY(name##_entry, name, words, library, message)
#include "kelbridge/exports/blas_sparse.inc"
#undef KELBRIDGE_TAIL_ROW
#define KELBRIDGE_ROW(name, words, result, message) KELBRIDGE_DEFINE_ENTRY(name##_entry, name, words, VEK, message)
#include "kelbridge/exports/vek_routines.inc"
#include "kelbridge/exports/get_set.inc"
#undef KELBRIDGE_ROW
}  // namespace rows

namespace {

struct Row {
  const char* name;
  EntrySlot* entry;
};

#define KELBRIDGE_TAIL_ROW(name, library, words, result, message) {#name, &rows::name##_entry},
#define KELBRIDGE_ROW(name, words, result, message) {#name, &rows::name##_entry},
const Row kRows[] = {
#include "kelbridge/exports/blas_sparse.inc"
#include "kelbridge/exports/vek_routines.inc"
#include "kelbridge/exports/get_set.inc"
};
#undef KELBRIDGE_TAIL_ROW
#undef KELBRIDGE_ROW

LibrarySlot* const kLibraries[] = {&exports::VEK_library, &exports::BLAS_library, &exports::SPARSE_library};

const char kUsage[] =
    "usage: kelbridge-probe [--json] [--library FILE]\n"
    "Reports the kelbridge installation as the bridge sees it: KELTOP, PATH and its repair,\n"
    "the target libraries and the binding of every export.  Exit status 0 when every export\n"
    "binds, 1 when one does not, 2 for a usage error.  FILE is zevek.dll, vekblas.dll or\n"
    "NVQuandel.dll.\n";

struct Library {
  LibrarySlot* slot;
  std::string state;  // "found at once", "found after the repair", "not found"
  std::string detail;  // the file loaded, or the platform's reason
  int exports = 0, bound = 0, missing = 0;
};

struct Export {
  const Row* row;
  Library* library;
  std::string state;  // "bound", "routine missing", "library missing"
  std::string mapped;
};

struct Report {
  std::string keltop, keltop_state, repair_directory;
  std::vector<std::string> warnings;
  std::string path_now, path_repaired;
  std::vector<Library> libraries;
  std::vector<Export> exports;
  bool all_bound = true;
};

std::string SearchPath() {
  std::uint32_t size = platform::GetSearchPath(nullptr, 0);
  std::string value(size, '\0');
  std::uint32_t copied = size > 0 ? platform::GetSearchPath(value.data(), size) : 0;
  value.resize(copied < size ? copied : 0);
  return value;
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

void ReadInstallation(Report& report) {
  char directory[kInstallDirectorySize];
  InstallValue value = ReadInstallDirectory(directory);
  report.keltop = directory;
  report.keltop_state = Describe(value);
  report.repair_directory = report.keltop + "bin";
  if (!IsAbsolute(report.keltop)) {
    report.warnings.push_back("the repair directory is relative: it adds " + report.repair_directory +
                              " under whatever the current directory is");
  }
  char last = report.keltop.empty() ? '\0' : report.keltop.back();
  if (!report.keltop.empty() && last != '/' && last != '\\') {
    report.warnings.push_back("KELTOP lacks its trailing separator: the repair adds " + report.repair_directory);
  }
}

// Loads each library as the bridge does: once, then after one repair.
void LoadLibraries(Report& report, const char* only) {
  for (LibrarySlot* slot : kLibraries) {
    if (only != nullptr && std::strcmp(only, slot->file_name) != 0) continue;
    Library library{slot, "found at once", ""};
    void* handle = platform::LoadLibraryByName(slot->file_name);
    if (handle == nullptr) library.state = "not found";
    slot->handle.store(handle);
    report.libraries.push_back(library);
  }
  report.path_now = SearchPath();
  FixSearchPath();
  report.path_repaired = SearchPath();
  for (Library& library : report.libraries) {
    if (library.slot->handle.load() == nullptr) {
      void* handle = platform::LoadLibraryByName(library.slot->file_name);
      if (handle != nullptr) library.state = "found after the repair";
      else library.detail = LastLoadError();
      library.slot->handle.store(handle);
    }
    if (void* handle = library.slot->handle.load()) library.detail = LoadedFrom(handle);
  }
}

void BindExports(Report& report) {
  for (const Row& row : kRows) {
    Library* library = nullptr;
    for (Library& candidate : report.libraries) {
      if (candidate.slot == row.entry->library) library = &candidate;
    }
    if (library == nullptr) continue;
    Export entry{&row, library, "library missing", ""};
    ++library->exports;
    if (library->slot->handle.load() != nullptr) {
      const char* mapped = cf_DllFcn(row.entry->decorated_name);
      entry.mapped = IsLookupName(mapped) ? mapped : "(no name)";
      std::fflush(stdout);
      bool bound = ResolveEntry(*row.entry) != nullptr;
      entry.state = bound ? "bound" : "routine missing";
      ++(bound ? library->bound : library->missing);
    }
    if (entry.state != "bound") report.all_bound = false;
    report.exports.push_back(entry);
  }
}

void PrintText(const Report& report) {
  std::printf("kelbridge-probe 38.0.0.380\n");
  std::string privileged = PrivilegedSearchNote();
  if (!privileged.empty()) std::printf("note: %s\n", privileged.c_str());
  std::printf("KELTOP         %s\n", report.keltop_state == "found" ? report.keltop.c_str() : report.keltop_state.c_str());
  std::printf("  read from    %s\n", RegistryPlace().c_str());
  std::printf("  repair adds  %s\n", report.repair_directory.c_str());
  for (const std::string& warning : report.warnings) std::printf("  warning: %s\n", warning.c_str());
  std::printf("PATH           %s\n", report.path_now.c_str());
  std::printf("  repaired     %s\n", report.path_repaired.c_str());
  for (const Library& library : report.libraries) {
    std::printf("%-14s %s: %s\n", library.slot->file_name, library.state.c_str(), library.detail.c_str());
  }
  for (const Export& entry : report.exports) {
    if (entry.state == "bound") {
      std::printf("  %-16s bound, as %s\n", entry.row->name, entry.mapped.c_str());
    } else {
      std::printf("  %-16s %s (%s)\n", entry.row->name, entry.state.c_str(), entry.library->slot->file_name);
    }
  }
  for (const Library& library : report.libraries) {
    std::printf("%s: %d of %d exports bound", library.slot->file_name, library.bound, library.exports);
    if (library.slot->handle.load() == nullptr) std::printf(", library not found");
    else if (library.missing > 0) std::printf(", %d routine%s missing", library.missing, library.missing == 1 ? "" : "s");
    std::printf("\n");
  }
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void PrintJson(const Report& report) {
  std::printf("{\"version\": \"38.0.0.380\",\n");
  std::printf(" \"secure_execution\": %s,\n", PrivilegedSearchNote().empty() ? "false" : "true");
  std::printf(" \"keltop\": {\"value\": %s, \"state\": %s, \"registry\": %s, \"repair_directory\": %s, \"warnings\": [",
              Json(report.keltop).c_str(), Json(report.keltop_state).c_str(), Json(RegistryPlace()).c_str(),
              Json(report.repair_directory).c_str());
  for (std::size_t i = 0; i < report.warnings.size(); ++i) {
    std::printf("%s%s", i ? ", " : "", Json(report.warnings[i]).c_str());
  }
  std::printf("]},\n \"path\": {\"now\": %s, \"repaired\": %s},\n \"libraries\": [",
              Json(report.path_now).c_str(), Json(report.path_repaired).c_str());
  for (std::size_t i = 0; i < report.libraries.size(); ++i) {
    const Library& library = report.libraries[i];
    bool loaded = library.slot->handle.load() != nullptr;
    std::printf("%s\n  {\"file\": %s, \"state\": %s, \"%s\": %s, \"exports\": %d, \"bound\": %d}", i ? "," : "",
                Json(library.slot->file_name).c_str(), Json(library.state).c_str(), loaded ? "loaded_from" : "reason",
                Json(library.detail).c_str(), library.exports, library.bound);
  }
  std::printf("],\n \"exports\": [");
  for (std::size_t i = 0; i < report.exports.size(); ++i) {
    const Export& entry = report.exports[i];
    std::printf("%s\n  {\"name\": %s, \"library\": %s, \"state\": %s, \"mapped\": %s}", i ? "," : "",
                Json(entry.row->name).c_str(), Json(entry.library->slot->file_name).c_str(), Json(entry.state).c_str(),
                Json(entry.mapped).c_str());
  }
  std::printf("],\n \"all_bound\": %s}\n", report.all_bound ? "true" : "false");
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "kelbridge-probe: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int Run(int argc, char** argv) {
  bool json = false;
  const char* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts("kelbridge-probe 38.0.0.380");
      return 0;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg == "--library") {
      if (i + 1 == argc) return Usage("--library needs a file name");
      only = argv[++i];
      bool known = false;
      for (LibrarySlot* slot : kLibraries) known = known || std::strcmp(only, slot->file_name) == 0;
      if (!known) return Usage(std::string("unknown library '") + only + "'");
    } else {
      return Usage("unknown option '" + arg + "'");
    }
  }
  Report report;
  ReadInstallation(report);
  LoadLibraries(report, only);
  BindExports(report);
  std::fflush(stderr);
  if (json) PrintJson(report);
  else PrintText(report);
  return report.all_bound ? 0 : 1;
}

}  // namespace kelbridge::probe

int main(int argc, char** argv) { return kelbridge::probe::Run(argc, argv); }
