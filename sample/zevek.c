/* The sample installation's VEK library: every routine the bridge
 * forwards, under the names the sample's dornquil maps to.  A few do what
 * the sample host shows (text lengths, upper case, numbers from text); the
 * rest return 0.  SAMPLE_LEAVE_OUT_VEK_UPPER leaves one out, for the broken
 * copy of the installation. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "sample_export.h"
#include "word_bytes.h"

#define SAMPLE_JOIN(name, bytes) kbt_##name##_##bytes
#define SAMPLE_NAME_OF(name, bytes) SAMPLE_JOIN(name, bytes)
#define SAMPLE_NAME(name, words) SAMPLE_NAME_OF(name, SAMPLE_BYTES_##words)

/* VEK_STRLEN(text, length): the length without trailing blanks. */
SAMPLE_EXPORT int64_t kbt_VEK_STRLEN_8(const char* text, const int* length) {
  int64_t n = *length;
  while (n > 0 && text[n - 1] == ' ') --n;
  return n;
}

/* VEK_UPPER(text, length, result, result length): the text in upper case.
 * Left out of the broken copy. */
#if !defined(SAMPLE_LEAVE_OUT_VEK_UPPER)
SAMPLE_EXPORT void kbt_VEK_UPPER_16(const char* text, const int* length, char* result, const int* result_length) {
  for (int i = 0; i < *result_length; ++i) {
    char c = i < *length ? text[i] : ' ';
    result[i] = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
  }
}
#endif

/* VEK_ATOD(text, length): the number the text spells. */
SAMPLE_EXPORT double kbt_VEK_ATOD_8(const char* text, const int* length) {
  char buffer[64] = {0};
  memcpy(buffer, text, *length < 63 ? (size_t)*length : 63);
  return strtod(buffer, NULL);
}

/* The other rows get a stub each, expanded from the bridge's table.  A row
 * named in SAMPLE_OWN_<name> (those above) gets none; the dispatch picks
 * SAMPLE_ROW_1 for them and SAMPLE_ROW_0 for every other name. */
#define SAMPLE_OWN_VEK_STRLEN ~, 1
#define SAMPLE_OWN_VEK_UPPER ~, 1
#define SAMPLE_OWN_VEK_ATOD ~, 1
#define SAMPLE_SECOND(a, b, ...) b
#define SAMPLE_OWN_EXPAND(...) SAMPLE_SECOND(__VA_ARGS__, 0, ~)
#define SAMPLE_OWN(name) SAMPLE_OWN_EXPAND(SAMPLE_OWN_##name)
#define SAMPLE_DISPATCH_OF(own, name, words, result) SAMPLE_ROW_##own(name, words, result)
#define SAMPLE_DISPATCH(own, name, words, result) SAMPLE_DISPATCH_OF(own, name, words, result)

#define SAMPLE_STUB_integer(name, words) SAMPLE_EXPORT int64_t SAMPLE_NAME(name, words)(void) { return 0; }
#define SAMPLE_STUB_floating(name, words) SAMPLE_EXPORT double SAMPLE_NAME(name, words)(void) { return 0.0; }
#define SAMPLE_STUB_none(name, words) SAMPLE_EXPORT void SAMPLE_NAME(name, words)(void) {}
#define SAMPLE_ROW_0(name, words, result) SAMPLE_STUB_##result(name, words)
#define SAMPLE_ROW_1(name, words, result)
#define KELBRIDGE_ROW(name, words, result, message) SAMPLE_DISPATCH(SAMPLE_OWN(name), name, words, result)

#include "kelbridge/exports/vek_routines.inc"
#include "kelbridge/exports/get_set.inc"
