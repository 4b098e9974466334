// Reading another process's memory, or the process's own, on Linux: a
// read of memory that is not mapped fails instead of faulting.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace kelbridge::trace_tool {

inline bool ReadMemoryOf(pid_t pid, std::uint64_t address, void* out, std::size_t size) {
  iovec local{out, size}, remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

}  // namespace kelbridge::trace_tool
