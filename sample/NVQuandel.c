/* The sample installation's sparse library: MC21AL, which the sample
 * host does not call; it returns at once. */
#include "sample_export.h"

SAMPLE_EXPORT void SAMPLE_ROUTINE(MC21AL, 32)(void) {}
