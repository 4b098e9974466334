/* The sample installation's VEK library: every routine the bridge
 * forwards, under the names the sample's dornquil maps to.  A few do what
 * the sample host shows (text lengths, upper case, numbers from text),
 * here; the rest return 0, written by vek_stubs.cmake from the public
 * header.  SAMPLE_LEAVE_OUT_VEK_UPPER leaves one out, for the broken
 * copy of the installation. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "sample_export.h"

/* VEK_STRLEN(text, length): the length without trailing blanks. */
SAMPLE_EXPORT int64_t SAMPLE_ROUTINE(VEK_STRLEN, 8)(const char* text, const int* length) {
  int64_t n = *length;
  while (n > 0 && text[n - 1] == ' ') --n;
  return n;
}

/* VEK_UPPER(text, length, result, result length): the text in upper case.
 * Left out of the broken copy. */
#if !defined(SAMPLE_LEAVE_OUT_VEK_UPPER)
SAMPLE_EXPORT void SAMPLE_ROUTINE(VEK_UPPER, 16)(const char* text, const int* length, char* result, const int* result_length) {
  for (int i = 0; i < *result_length; ++i) {
    char c = i < *length ? text[i] : ' ';
    result[i] = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
  }
}
#endif

/* VEK_ATOD(text, length): the number the text spells. */
SAMPLE_EXPORT double SAMPLE_ROUTINE(VEK_ATOD, 8)(const char* text, const int* length) {
  char buffer[64] = {0};
  memcpy(buffer, text, *length < 63 ? (size_t)*length : 63);
  return strtod(buffer, NULL);
}
