// Formatted output straight from the platform's C runtime.  On Windows,
// MinGW's C++ headers turn printf into a formatter of MinGW's own, linked
// into the module; __ms_printf and __ms_fprintf are the C runtime DLL's
// printf and fprintf themselves, which write a line in one go under the
// stream's lock.
#pragma once

#include <cstdio>

#if defined(_WIN32)
#  define KELBRIDGE_PRINTF __ms_printf
#  define KELBRIDGE_FPRINTF __ms_fprintf
#else
#  define KELBRIDGE_PRINTF std::printf
#  define KELBRIDGE_FPRINTF std::fprintf
#endif
