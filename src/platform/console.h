// The standard streams behind the core's Console: the running account on
// standard output, usage and diagnostics on standard error. Text is UTF-8; on
// a Windows console it is shown as Unicode whatever the code page.
#pragma once

#include <memory>

#include "binning/console.h"

namespace colbin::platform {

std::unique_ptr<Console> standardOutput();
std::unique_ptr<Console> standardError();

// Makes a write to a standard stream whose reader has gone away fail, so the
// console can report it, rather than end the process (SIGPIPE on POSIX).
void surviveClosedOutput();

}  // namespace colbin::platform
