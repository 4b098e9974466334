/* A host built in MSVC mode (clang for x86_64-pc-windows-msvc) without an
 * SDK or a C runtime: its own entry point, kernel32 for its output, and
 * kelbridge.lib for the bridge.  DDOT and DASUM through the bridge, then a
 * traced VEK_STRLEN; the exit status says whether the results were right.
 *
 * Started with the argument "debugged", it first prints its process id
 * and the address of `debugger_ready`, and waits until a debugger has
 * attached and set that word (exit status 2 if none comes within a
 * minute); after VEK_STRLEN it calls the breakpoint hook VEK_EXITCOCKUP. */
#include <stdint.h>

#include <kelbridge.h>

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size, unsigned long* written,
                                              void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);

/* The compiler's mark that floating point is used, which a C runtime would
 * define. */
int _fltused;

#define WORD(p) ((kelbridge_word)(p))

static void Say(const char* label, int64_t value) {
  char line[64];
  unsigned long length = 0, written = 0;
  while (label[length] != '\0') {
    line[length] = label[length];
    ++length;
  }
  char digits[24];
  int count = 0;
  int negative = value < 0;
  uint64_t magnitude = negative ? 0 - (uint64_t)value : (uint64_t)value;
  do {
    digits[count++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) line[length++] = '-';
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\n';
  WriteFile(GetStdHandle((unsigned long)-11), line, length, &written, 0);
}

/* Set by the debugger once it has attached and set the bridge's switches. */
static volatile int debugger_ready;

/* Whether the command line ends in " debugged". */
static int Debugged(void) {
  static const char flag[] = " debugged";
  const char* line = GetCommandLineA();
  unsigned long length = 0, flag_length = sizeof flag - 1;
  while (line[length] != '\0') ++length;
  if (length < flag_length) return 0;
  for (unsigned long i = 0; i < flag_length; ++i) {
    if (line[length - flag_length + i] != flag[i]) return 0;
  }
  return 1;
}

void mainCRTStartup(void) {
  int n = 3, one = 1, size = 11;
  int debugged = Debugged();
  if (debugged) {
    Say("pid = ", (int64_t)GetCurrentProcessId());
    Say("ready at = ", (int64_t)(intptr_t)&debugger_ready);
    /* A minute at most: a test whose debugger never came ends. */
    for (int waited = 0; !debugger_ready; waited += 10) {
      if (waited >= 60000) ExitProcess(2);
      Sleep(10);
    }
  }
  double x[] = {1.0, 2.0, 3.0};
  double y[] = {4.0, -5.0, 6.0};
  double dot = DDOT(WORD(&n), WORD(x), WORD(&one), WORD(y), WORD(&one));
  double asum = DASUM(WORD(&n), WORD(y), WORD(&one));
  int64_t length = VEK_STRLEN(WORD("kelbridge  "), WORD(&size));
  if (debugged) VEK_EXITCOCKUP();
  Say("DDOT = ", (int64_t)dot);
  Say("DASUM = ", (int64_t)asum);
  Say("VEK_STRLEN = ", length);
  ExitProcess(dot == 12.0 && asum == 15.0 && length == 9 ? 0 : 1);
}
