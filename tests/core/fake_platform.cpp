/*
 * Answers the platform operations from one in-memory Platform object, so that a test decides what
 * the binding core sees. A test calls Reset, sets state and faults through Current, runs the core,
 * then reads the call counts and the key and block balances from the same object. The operations
 * that can fail ask Fails before they look at anything else, so a call is counted even when the
 * state would have refused it anyway. Reset replaces the whole object, counters included.
 */
#include "fake_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../golden/installation.h"
#include "kelbridge/platform/platform.h"

namespace fake {

namespace {
Platform platform;
// Stands for the routines' entry points: one distinct address per name.
char routine_code[64];
}  // namespace

Platform& Current() { return platform; }
void Reset() { platform = Platform{}; }

bool Platform::Fails(Op op) {
  int call = ++calls[static_cast<int>(op)];
  return faults.count({op, call}) != 0 || faults.count({op, 0}) != 0;
}

}  // namespace fake

namespace kelbridge::platform {

using fake::Op;

void* LoadLibraryByName(const char*) {
  fake::Platform& p = fake::Current();
  if (p.Fails(Op::load)) return nullptr;
  bool on_path = p.library_directory.empty() ||
                 (p.path && p.path->find(p.library_directory) != std::string::npos);
  return on_path ? fake::kLibraryHandle : nullptr;
}

void* FindRoutine(void* library, const char* name) {
  fake::Platform& p = fake::Current();
  if (p.Fails(Op::lookup) || library != fake::kLibraryHandle) return nullptr;
  p.last_lookup = name;
  auto found = p.routines.find(name);
  if (found == p.routines.end()) return nullptr;
  // The offset is the name's rank in the sorted set, so an address holds good only while the set
  // is unchanged. The modulo keeps it inside the array: a 65th name would share the first one's
  // address.
  return fake::routine_code + std::distance(p.routines.begin(), found) % sizeof fake::routine_code;
}

bool OpenMachineKey(const char* path, RegistryKey* key) {
  fake::Platform& p = fake::Current();
  if (p.Fails(Op::open_key) || !p.key_exists) return false;
  if (std::strcmp(path, GOLDEN_INSTALL_KEY) != 0) return false;
  ++p.keys_open;
  *key = 0x4b45;
  return true;
}

bool QueryKeyValue(RegistryKey key, const char* value, char* buffer, std::uint32_t* size) {
  fake::Platform& p = fake::Current();
  if (p.Fails(Op::query_value) || key != 0x4b45 || std::strcmp(value, "KELTOP") != 0 || !p.keltop) {
    return false;
  }
  std::uint32_t have = static_cast<std::uint32_t>(p.keltop->size());
  bool fits = have <= *size;
  // A short buffer gets what fits, the full size and a failure: with 10 bytes stored and room for
  // 4, four are copied, *size becomes 10 and the result is false.
  std::memcpy(buffer, p.keltop->data(), fits ? have : *size);
  *size = have;
  return fits;
}

void CloseKey(RegistryKey) { --fake::Current().keys_open; }

std::uint32_t GetSearchPath(char* buffer, std::uint32_t size) {
  fake::Platform& p = fake::Current();
  if (p.Fails(buffer == nullptr ? Op::path_size : Op::path_copy) || !p.path) return 0;
  std::uint32_t needed = static_cast<std::uint32_t>(p.path->size() + 1);
  if (buffer == nullptr) {
    // The growth comes after the size was taken, so a copy into a buffer of that size finds the
    // path too long. Clearing the text makes it happen once.
    std::string grown = p.grow_path_by + *p.path;
    p.grow_path_by.clear();
    std::swap(*p.path, grown);
    return needed;
  }
  if (needed > size) return needed;
  std::memcpy(buffer, p.path->c_str(), needed);
  // Success leaves the terminator out of the count, while the size answers include it: a path of 4
  // characters gives 5 for the size and 4 once copied.
  return needed - 1;
}

void SetSearchPath(const char* value) {
  fake::Platform& p = fake::Current();
  if (!p.Fails(Op::set_path)) p.path = value;
}

void WriteErrorLine(const char* line) { std::fputs(line, stderr); }

void* AllocateBlock(std::size_t size) {
  fake::Platform& p = fake::Current();
  if (p.Fails(Op::allocate)) return nullptr;
  ++p.blocks_live;
  return std::malloc(size);
}

void FreeBlock(void* block) {
  if (block != nullptr) --fake::Current().blocks_live;
  std::free(block);
}

}  // namespace kelbridge::platform
