/* A GUI host of the tests' own (built with -mwindows): no console, one
 * DDOT and one VEK_STRLEN through the bridge, whose target libraries are
 * nowhere to be found.  With KBT_GUI_SINK set, it first has the trace tool
 * beside it switch its VEK trace on into that file (the pid form), and
 * waits until the tool collects its lines, which it goes on doing until
 * this host ends. */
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
  /* The tool's report comes through a pipe; its last line says that it
   * collects. */
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE read_end = NULL, write_end = NULL;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return 0;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  PROCESS_INFORMATION process;
  BOOL started = CreateProcessA(NULL, command, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &startup, &process);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return 0;
  }
  char report[4096] = {0};
  DWORD used = 0, got = 0;
  int collecting = 0;
  while (!collecting && used < sizeof report - 1 && ReadFile(read_end, report + used, 1, &got, NULL) && got == 1) {
    used += got;
    collecting = strstr(report, "\ncollecting ") != NULL || strncmp(report, "collecting ", 11) == 0;
  }
  CloseHandle(read_end);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return collecting;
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
