// libFuzzer's entry point for one target, chosen at build time with
// COLBIN_FUZZ_FUNCTION. A failed check prints what went wrong and aborts, which
// libFuzzer records as a crash together with the input.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"

#ifndef COLBIN_FUZZ_FUNCTION
#error "COLBIN_FUZZ_FUNCTION names the target function"
#endif

namespace colbin::fuzz {

void fail(const char* target, const std::string& what) {
  std::fprintf(stderr, "\n%s: check failed: %s\n", target, what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace colbin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return colbin::fuzz::COLBIN_FUZZ_FUNCTION(data, size);
}
