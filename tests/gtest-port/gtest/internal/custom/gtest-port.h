// GoogleTest's port hooks, found before its own placeholder.
//
// The Windows test programs run single-threaded GoogleTest
// (GTEST_IS_THREADSAFE=0, set by tests/CMakeLists.txt).  The thread-safe
// build keeps, for every thread that touches GoogleTest's per-thread
// state, a thread that waits for it to end; the main thread has one for
// the whole run, so every test program ends with a second thread alive.
// Under Wine such an exit races that thread's own end: glibc loads
// libgcc_s.so.1 for the thread's pthread_exit while the main thread's
// exit walks the loaded libraries, and at times the program that passed
// ends with the loader's "_dl_fini: Assertion ... i == nloaded" and its
// status (docs/testing.md).
//
// The single-threaded build leaves out AutoHandle, which the Windows death
// tests use all the same; it is given here.
#ifndef KELBRIDGE_TESTS_GTEST_CUSTOM_PORT_H_
#define KELBRIDGE_TESTS_GTEST_CUSTOM_PORT_H_

#if defined(_WIN32) && defined(GTEST_IS_THREADSAFE) && !GTEST_IS_THREADSAFE

// Declared here: this header must not bring <windows.h> into every test.
extern "C" __declspec(dllimport) int __stdcall CloseHandle(void* handle);

namespace testing {
namespace internal {

// A Windows handle closed when it is let go of.
class AutoHandle {
 public:
  typedef void* Handle;
  AutoHandle() : handle_(Invalid()) {}
  explicit AutoHandle(Handle handle) : handle_(handle) {}
  ~AutoHandle() { Reset(); }
  AutoHandle(const AutoHandle&) = delete;
  AutoHandle& operator=(const AutoHandle&) = delete;

  Handle Get() const { return handle_; }
  void Reset() { Reset(Invalid()); }
  void Reset(Handle handle) {
    if (handle_ != handle && IsCloseable()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  static Handle Invalid() { return reinterpret_cast<Handle>(static_cast<long long>(-1)); }
  bool IsCloseable() const { return handle_ != nullptr && handle_ != Invalid(); }

  Handle handle_;
};

}  // namespace internal
}  // namespace testing

#endif

#endif  // KELBRIDGE_TESTS_GTEST_CUSTOM_PORT_H_
