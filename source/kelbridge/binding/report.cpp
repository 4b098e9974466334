#include "kelbridge/binding/c_runtime.h"

#include "kelbridge/binding/binding.h"

namespace kelbridge {

void ReportAssertion(const char* message, const char* file, int line) {
  KELBRIDGE_FPRINTF(stderr, "Assertion '%s' failed in %s:%d\n", message, file, line);
}

}  // namespace kelbridge
