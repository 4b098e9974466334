/* A host of one runtime for the trace's place among the host's own lines:
 * it writes a line, calls a traced routine, writes a line and flushes what
 * it wrote, then returns from main, or with "crash" faults at once, so
 * that nothing its runtime or the bridge's still holds is written.  It
 * writes through its C runtime's standard output (flushed with fflush
 * after each line), or with RAW_WRITES through the system's own write
 * (write(2), WriteFile), which nothing buffers.  Built against the
 * installed package. */
#include <stdio.h>
#include <string.h>

#include <kelbridge.h>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#  include <windows.h>
#else
#  include <signal.h>
#  include <unistd.h>
#endif

static void say(const char* line) {
#if defined(RAW_WRITES) && defined(_WIN32)
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)strlen(line), &done, NULL);
#elif defined(RAW_WRITES)
  if (write(1, line, strlen(line)) < 0) return;
#else
  fputs(line, stdout);
  fflush(stdout);
#endif
}

#if defined(_WIN32)
/* The fault ends the process as one that nobody handles, without the
 * system's debugger. */
static LONG WINAPI end_on_fault(EXCEPTION_POINTERS* fault) {
  (void)fault;
  return EXCEPTION_EXECUTE_HANDLER;
}
#endif

static void crash(void) {
#if defined(_WIN32)
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_on_fault);
#else
  signal(SIGSEGV, SIG_DFL);
#endif
  /* A store to an address never mapped, through a pointer the compiler
   * cannot see through. */
  static int* volatile nowhere = (int*)16;
  *nowhere = 1;
}

/* "data": the host's standard output is its data, 1 MiB of binary
 * doubles, with a traced call after each 64 KiB of it. */
static int write_data(void) {
  static double block[8192];
  char text[] = "kel     ";
  int length = (int)strlen(text);
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  for (int part = 0; part < 16; ++part) {
    for (int i = 0; i < 8192; ++i) block[i] = (part * 8192 + i) * 0.1;
    if (fwrite(block, sizeof block, 1, stdout) != 1) return 1;
    fflush(stdout);
    VEK_STRLEN((kelbridge_word)text, (kelbridge_word)&length);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "data") == 0) return write_data();
  char text[] = "kel     ";
  int length = (int)strlen(text);
  char line[64];
  say("host: before\n");
  long long n = (long long)VEK_STRLEN((kelbridge_word)text, (kelbridge_word)&length);
  snprintf(line, sizeof line, "host: after, VEK_STRLEN = %lld\n", n);
  say(line);
  if (argc > 1 && strcmp(argv[1], "crash") == 0) crash();
  return 0;
}
