/* How the sample installation's libraries export their routines. */
#pragma once

#if defined(_WIN32)
#  define SAMPLE_EXPORT __declspec(dllexport)
#else
#  define SAMPLE_EXPORT __attribute__((visibility("default")))
#endif

/* The sample's mapping rule: the decorated entry name "_VEK_UPPER@16" is
 * exported as kbt_VEK_UPPER_16, the prefix, the name without its "_", and
 * the "@" turned into "_".  dornquil.c maps by the prefix, the libraries
 * name their routines by SAMPLE_ROUTINE(VEK_UPPER, 16). */
#define SAMPLE_ROUTINE_PREFIX "kbt_"
#define SAMPLE_ROUTINE(name, bytes) kbt_##name##_##bytes
