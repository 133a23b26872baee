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

// Holds the numbers of the standard streams before any file is opened: a
// stream closed when the process started (colbin DIR >&-) is opened on the
// null device the wrong way round (standard input for writing, standard
// output and error for reading), so that no file of the run takes its place
// and receives text meant for it, while every use of it still fails as it
// would on the closed stream. First thing in main. Windows gives a file no
// standard handle's place: there it does nothing.
void holdStandardStreams();

// Makes a write to a standard stream whose reader has gone away fail, so the
// console can report it, rather than end the process (SIGPIPE on POSIX).
void surviveClosedOutput();

// The width of the line drawn on the terminal of standard error (the
// progress line), 0 when none is: the process ended by an interruption
// (SIGINT, SIGTERM, SIGHUP; Ctrl+C) clears it, as the run would have, so
// that no "waiting for a writer" stays on the terminal.
void setTerminalLineWidth(std::size_t width);
// Clears that line from standard error; safe in a signal handler.
void clearTerminalLine();

}  // namespace colbin::platform
