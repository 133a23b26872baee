// The standard streams behind the core's Console: the running account on
// standard output, usage and diagnostics on standard error. Text is UTF-8; on
// a Windows console it is shown as Unicode whatever the code page.
#pragma once

#include <cstddef>
#include <memory>

#include "binning/console.h"

namespace colbin::platform {

std::unique_ptr<Console> standardOutput();
std::unique_ptr<Console> standardError();

// The width in columns of the terminal (console window) standard error
// shows on; 0 when it is not a terminal or does not say.
std::size_t standardErrorColumns();

// Makes a write to a standard stream whose reader has gone away fail, so the
// console can report it, rather than end the process (SIGPIPE on POSIX).
void surviveClosedOutput();

}  // namespace colbin::platform
