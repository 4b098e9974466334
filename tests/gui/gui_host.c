/* A GUI host of the tests' own (built with -mwindows): no console, one
 * DDOT and one VEK_STRLEN through the bridge, whose target libraries are
 * nowhere to be found.  With KBT_GUI_SINK set, it first has the trace tool
 * beside it switch its VEK trace on into that file (the pid form), and
 * waits for the tool. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <kelbridge.h>

#define WORD(p) ((kelbridge_word)(p))

static int TraceSelf(const char* sink) {
  char self[MAX_PATH] = {0}, command[3 * MAX_PATH] = {0};
  GetModuleFileNameA(NULL, self, sizeof self);
  char* slash = strrchr(self, '\\');
  if (slash != NULL) *slash = '\0';
  snprintf(command, sizeof command, "\"%s\\kelbridge-trace.exe\" --pid %lu --vek on -o \"%s\"", self,
           (unsigned long)GetCurrentProcessId(), sink);
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &startup, &process)) return 0;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code == 0;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
  (void)instance;
  (void)previous;
  (void)command_line;
  (void)show;
  const char* sink = getenv("KBT_GUI_SINK");
  if (sink != NULL && !TraceSelf(sink)) return 2;
  int n = 1, one = 1, length = 3;
  double x[] = {2.0}, y[] = {3.0};
  double dot = DDOT(WORD(&n), WORD(x), WORD(&one), WORD(y), WORD(&one));
  long long strlen_result = VEK_STRLEN(WORD("kel"), WORD(&length));
  return dot == 0.0 && strlen_result == 0 ? 0 : 1;
}
