// Scenarios on Linux: a child process by posix_spawn, the registry
// stand-in in a directory of the scenario's own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../golden/installation.h"
#include "harness.h"

extern char** environ;

namespace harness {

namespace {

namespace fs = std::filesystem;

// The link names the running test binary, so fixtures are found whatever the current directory is.
fs::path ExecutableDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A registry key as the POSIX stand-in's directories under its root.
fs::path KeyPath(std::string key) {
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

void WriteRegistry(const fs::path& root, const Scenario& scenario) {
  // Three states differ on disk: no key directory at all, a key directory without KELTOP, and a
  // key directory holding the value.
  if (scenario.no_key) return;
  fs::path key = root / "HKEY_LOCAL_MACHINE" / KeyPath(GOLDEN_INSTALL_KEY);
  fs::create_directories(key);
  if (!scenario.install_top) return;
  if (scenario.form == ValueForm::fifo) {
    // Nothing here opens the FIFO for writing, so a plain blocking open for reading would wait
    // until the host is killed.
    mkfifo((key / "KELTOP").c_str(), 0600);
    return;
  }
  std::ofstream value(key / "KELTOP", std::ios::binary);
  value << *scenario.install_top;
  // Only the text form ends in a NUL byte; `no_terminator` leaves the bare bytes of the value.
  if (scenario.form == ValueForm::text) value.put('\0');
}

// A host that hangs is killed after two minutes, so that one scenario's
// hang fails that scenario and not the whole run.
int WaitOrKill(pid_t pid) {
  // 120,000 polls with a sleep of one millisecond each make the two minutes, or slightly more.
  constexpr int kPolls = 120 * 1000;
  int status = 0;
  for (int poll = 0; poll < kPolls; ++poll) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A host ended by a signal reports 128 plus its number, as shells do: signal 11 gives 139.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(1000);
  }
  kill(pid, SIGKILL);
  // Waits without WNOHANG, so the killed host is reaped and has stopped writing before RunHost
  // reads its files.
  waitpid(pid, &status, 0);
  return kTimedOut;
}

// A trace tool that a host left collecting its lines ends once it has
// written them: it is waited for, as long as a host may run, before its
// FILE and what it said are read.
void WaitForCollectors(const fs::path& list) {
  std::ifstream pids(list);
  for (long pid = 0; pids >> pid;) {
    for (int poll = 0; poll < 120 * 1000; ++poll) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      std::size_t state = text.rfind(')');
      if (state == std::string::npos || state + 2 >= text.size() || text[state + 2] == 'Z' || text[state + 2] == 'X') {
        break;
      }
      usleep(1000);
    }
  }
}

}  // namespace

char DirectorySeparator() { return '/'; }
char Separator() { return ':'; }
std::string SystemSearchPath() { return "/usr/bin:/bin"; }

std::string FixtureTop(const std::string& variant) {
  // Goes from the directory of the test binary to its parent: "<build>/bin" leads to
  // "<build>/tests/fixtures/good/" for "good".
  return (ExecutableDirectory().parent_path() / "tests/fixtures" / variant).string() + "/";
}

std::string ProgramPath(const std::string& name) { return (ExecutableDirectory() / name).string(); }
std::string BinFile(const std::string& relative) { return (ExecutableDirectory() / relative).string(); }

std::string SampleTop() { return (ExecutableDirectory().parent_path() / "sample").string() + "/"; }

Outcome RunHost(const Scenario& scenario, const std::vector<std::string>& steps) {
  char pattern[] = "/tmp/kelbridge-scenario-XXXXXX";
  fs::path work = mkdtemp(pattern);
  fs::path registry = work / "registry";
  fs::create_directories(work / "cwd");
  WriteRegistry(registry, scenario);

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.rfind("PATH=", 0) == 0 || text.rfind("LD_LIBRARY_PATH=", 0) == 0 ||
        text.rfind("KELBRIDGE_REGISTRY=", 0) == 0) {
      continue;
    }
    env.push_back(text);
  }
  if (scenario.search_path) env.push_back("PATH=" + *scenario.search_path);
  env.push_back("KELBRIDGE_REGISTRY=" + registry.string());
  env.push_back("KBT_COLLECTORS=" + (work / "collectors").string());
  env.insert(env.end(), scenario.environment.begin(), scenario.environment.end());

  fs::path bin = scenario.program_directory.empty() ? ExecutableDirectory() : fs::path(scenario.program_directory);
  std::string host = (bin / scenario.program).string();
  if (scenario.without_dornquil) {
    fs::path alone = work / "alone";
    fs::create_directories(alone);
    fs::copy_file(host, alone / scenario.program);
    fs::copy_file(ExecutableDirectory() / "libkelbridge.so", alone / "libkelbridge.so");
    fs::create_symlink("libkelbridge.so", alone / GOLDEN_SONAME);
    if (!scenario.dornquil_stand_in.empty()) fs::copy_file(scenario.dornquil_stand_in, alone / "dornquil.dll");
    host = (alone / scenario.program).string();
  }
  std::vector<std::string> args{host};
  args.insert(args.end(), steps.begin(), steps.end());
  std::vector<char*> argv, envp;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  fs::path out = work / "out.txt", err = work / "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, (work / "cwd").c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (scenario.merged) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  Outcome outcome;
  if (int error = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), envp.data()); error != 0) {
    ADD_FAILURE() << "cannot start " << host << ": " << std::strerror(error);
  } else {
    outcome.exit_code = WaitOrKill(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  WaitForCollectors(work / "collectors");
  SortLines(outcome, ReadFile(out), scenario.merged ? "" : ReadFile(err), scenario.merged);
  fs::remove_all(work);
  return outcome;
}

}  // namespace harness
