// The module shell.  Loading the bridge runs none of its logic: the entry
// routine reports success for every notification and touches nothing, and
// all state is constant-initialised static data.
#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
