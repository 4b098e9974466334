/* The stack protector's guard and its failure routine for the Windows
 * programs and libraries of this build, which -fstack-protector-strong
 * asks for.  GCC's libssp would bring a DLL of its own, or, linked
 * statically, a start-up routine and imports of ADVAPI32's random
 * number routines into the bridge, whose start-up and imports are fixed:
 * these two stand in for it.
 *
 * The guard is a terminator canary, constant from the load on, since the
 * bridge runs no code of its own at load: its zero byte, line feed,
 * carriage return and 0xff end every string copy and read that would
 * overwrite it.  A mismatch ends the process at once, as the platform's
 * own stack cookie check does, through the fail-fast interrupt, with no
 * handler of the host's run on a stack that is no longer whole. */
#include <stdint.h>

uintptr_t __stack_chk_guard = 0x000aff0d00ff0a00u;

__attribute__((noreturn)) void __stack_chk_fail(void) {
  /* FAST_FAIL_STACK_COOKIE_CHECK_FAILURE */
  __asm__ volatile("int $0x29" : : "c"(2));
  __builtin_unreachable();
}
