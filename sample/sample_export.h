/* How the sample installation's libraries export their routines. */
#pragma once

#if defined(_WIN32)
#  define SAMPLE_EXPORT __declspec(dllexport)
#else
#  define SAMPLE_EXPORT __attribute__((visibility("default")))
#endif
