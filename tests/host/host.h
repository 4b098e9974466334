// What the scenario host needs of its platform: loading the bridge and
// looking into it the way a debugger or a profiler would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct Counts {
  long loads = 0;     // load calls by bare name of one of the three libraries
  long lookups = 0;   // lookups of a mapped name in a loaded library
  long attempts = 0;  // every load call, by bare name or by full path
};

// Loads the bridge beside the host executable; null when it fails.
void* LoadBridge();
void UnloadBridge(void* bridge);
// Whether the bridge is still mapped into the process.
bool BridgeIsLoaded();
void* BridgeExport(void* bridge, const char* name);
// The byte of a flag of the bridge, found in the module's symbol table.
unsigned char* BridgeFlag(void* bridge, const char* name, std::size_t bytes = 1);
// Starts counting the bridge's loads and lookups.
void InstallCounters(void* bridge);
Counts TakeCounts();
bool IsLoaded(const char* file_name);
void* LoadedLibraryExport(const char* file_name, const char* name);
std::string CurrentSearchPath();
void SetSearchPath(const std::string& value);
// The end of the exported routine that starts at `start`, from the
// module's own records of its routines' extents.
std::uintptr_t RoutineEnd(void* start);
// Walks the calling thread's stack with the platform's unwinder, as a
// debugger would: true when, from here, it passes through the bridge and
// goes on into the host executable's own frames.
bool StackWalkReachesHost(void* bridge);
// Runs kelbridge-trace from the host's own directory with `arguments`,
// after `--pid <this process>` when `on_self`, passes its report on to
// standard output, and waits for it: its exit status, or kCollecting for
// a tool that goes on collecting this host's lines, which is then left to
// run and named by its pid in the file $KBT_COLLECTORS, for the test
// driver to wait for.
inline constexpr int kCollecting = -2;
int RunTraceTool(const std::vector<std::string>& arguments, bool on_self);
// Interrupts the last tool that went on collecting, as Ctrl-C does, and
// waits for it: its exit status.
int StopCollector();
// This process's id as the platform names it (the Windows pid under Wine).
unsigned long ProcessId();
// The bytes of memory this process holds as its system counts them for a
// person: its working set on Windows, its resident set elsewhere.
std::uint64_t MemoryInUse();
// The writable memory of every copy of the bridge in this process, each
// part with the load base of its copy.
struct Part {
  std::uintptr_t base = 0, start = 0;
  std::vector<unsigned char> bytes;
};
std::vector<Part> SnapshotBridges();
// Loads another copy of the bridge from `path`; false when it fails.
void* LoadBridgeCopy(const std::string& path);
// Replaces the file of the bridge beside the host with the file at `path`
// (renaming it over the bridge's, or the loaded one aside where the
// platform keeps a loaded library's file).
bool ReplaceBridgeFile(const std::string& path);
// Maps the bridge's file into memory for reading, as a host may do to look
// at it; false when it cannot (or where the platform has no such mapping
// that a tool could take for the bridge).
bool MapBridgeFile();
// Stops the parent process (SIGSTOP), or lets it go on (SIGCONT); false
// where the platform has no such thing.
bool SignalParent(bool stop);
// Holds a shared lock over the whole of the file `path`, opened for
// reading, as a reader of it may; an empty path lets the lock go.
bool LockShared(const std::string& path);
// Closes every descriptor above standard error, as some hosts do at start.
void CloseInheritedDescriptors();

// Standard output made nothing, as a daemon's or a desktop program's: with
// `data` empty it goes to the null device; else it is closed and the file
// `data` opened after it, which then takes its place (descriptor 1, or the
// C runtime's stream 1), as a daemon's own data file does.
bool ReplaceStandardOutput(const std::string& data);
// Runs this host's program again with `steps` and waits: its exit status.
int RunChildHost(const std::vector<std::string>& steps);
// Starts a process that outlives this one by `seconds`, holding every
// descriptor this one inherited; its pid.
long StartOrphan(int seconds);
// Counts breakpoint traps and lets the thread go on after each.
void InstallTrapHandler();
long TrapCount();
// Ends the process at once, as a host that is killed does (`crash` false)
// or as one that dies of an access violation or SIGSEGV: no exit routine,
// no flush of the C runtime's buffers.
[[noreturn]] void DieAbruptly(bool crash);
std::uintptr_t LastTrapAddress();

// Maps the trace buffer that a tool named `name` for reading and writing,
// as the host's own code may; null when it cannot.  Its size in *size.
void* MapTraceBuffer(const char* name, std::size_t* size);
// Executes this host again in this very process with `steps` (POSIX);
// returns only when it cannot.
void ExecuteSelf(const std::vector<std::string>& steps);
// Cuts the trace buffer named `name` to nothing (POSIX); false when it
// cannot.
bool TruncateTraceBuffer(const char* name);
// The calling thread's id as the system numbers it.
std::uint64_t ThreadId();
// Takes the user and group `id` for the rest of the process (POSIX);
// false when it cannot.
bool ChangeUser(unsigned id);
// Whether a debugger is attached to this process now, as the process
// itself asks; and the heap-checking flags a debugger's start gave it
// (Windows: the process's global flags 0x70, else 0).
bool DebuggerPresent();
unsigned HeapCheckFlags();
// Faults with the process's own unhandled-exception filter set, which
// says "filter CODE" and ends the process with `status` (Windows; false
// elsewhere, at once).
bool CrashIntoFilter(int status);
// One line of debug output, for a debugger (Windows; nothing elsewhere).
void DebugOutput(const char* line);

}  // namespace host
