/* A GUI host of the tests' own (built with -mwindows): no console, one
 * DDOT through the bridge, whose target library is nowhere to be found. */
#include <windows.h>

#include <kelbridge.h>

#define WORD(p) ((kelbridge_word)(p))

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
  (void)instance;
  (void)previous;
  (void)command_line;
  (void)show;
  int n = 1, one = 1;
  double x[] = {2.0}, y[] = {3.0};
  double dot = DDOT(WORD(&n), WORD(x), WORD(&one), WORD(y), WORD(&one));
  return dot == 0.0 ? 0 : 1;
}
