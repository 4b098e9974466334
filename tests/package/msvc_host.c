/* A host built in MSVC mode (clang for x86_64-pc-windows-msvc) without an
 * SDK or a C runtime: its own entry point, kernel32 for its output, and
 * kelbridge.lib for the bridge.  DDOT and DASUM through the bridge, then a
 * traced VEK_STRLEN; the exit status says whether the results were right. */
#include <stdint.h>

#include <kelbridge.h>

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size, unsigned long* written,
                                              void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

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

void mainCRTStartup(void) {
  int n = 3, one = 1, size = 11;
  double x[] = {1.0, 2.0, 3.0};
  double y[] = {4.0, -5.0, 6.0};
  double dot = DDOT(WORD(&n), WORD(x), WORD(&one), WORD(y), WORD(&one));
  double asum = DASUM(WORD(&n), WORD(y), WORD(&one));
  int64_t length = VEK_STRLEN(WORD("kelbridge  "), WORD(&size));
  Say("DDOT = ", (int64_t)dot);
  Say("DASUM = ", (int64_t)asum);
  Say("VEK_STRLEN = ", length);
  ExitProcess(dot == 12.0 && asum == 15.0 && length == 9 ? 0 : 1);
}
