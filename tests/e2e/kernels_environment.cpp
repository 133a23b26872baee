// Registers the check that skips the end-to-end suite when COLBIN_KERNELS
// names a kernel set this CPU cannot run.
#include "support/kernels.h"

namespace {

// GoogleTest owns the environment once it is added.
[[maybe_unused]] const ::testing::Environment* const kKernels =
    ::testing::AddGlobalTestEnvironment(new colbin::testing::KernelsEnvironment);

}  // namespace
