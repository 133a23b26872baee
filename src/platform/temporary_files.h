// What each platform gives OutputFile::create, whose loop of temporary names
// is written once (output_file.cpp) over these primitives.
#pragma once

#include <optional>
#include <string>

#include "binning/io_error.h"
#include "platform/files.h"

namespace colbin::platform::detail {

// The start of every temporary name for the output `outputPath`: its
// directory part, ".colbin-", this process's id and "-".
std::string temporaryPrefix(const std::string& outputPath);

// Why the entry at `outputPath` may not be replaced (operation "open"): a
// regular file that this user may not write (its permission bits on POSIX,
// the read-only attribute on Windows) is not replaced by a new file either.
// None when it may be, or when there is no entry.
std::optional<IoError> refusesReplacement(const std::string& outputPath);

// A slot of the interruption handler's for one output in progress, or -1
// when every slot is in use (the output is then unknown to the handler).
int claimTemporarySlot();

// Gives `slot` back (see TemporarySlots::release), and makes it -1.
void releaseTemporarySlot(int& slot);

// What one attempt at a temporary name came to.
struct NewTemporary {
  NativeFile file = kNoFile;     // the file made, open for writing
  bool nameTaken = false;        // an entry has the name already
  std::optional<IoError> error;  // neither: why not (operation "open")
  // The file is marked to go when its last handle closes, however the
  // process ends, until putInPlace clears the mark (Windows).
  bool deleteOnClose = false;
};

// Makes `tempPth` known to the handler through `slot`, then creates it, new
// and empty, for writing; never opens an entry already there. On Windows it
// is marked for deletion at once where the file system allows.
NewTemporary createTemporary(const std::string& tempPth, int slot);

// A new, empty file without a name in the directory of `outputPath`, open
// for writing, where the system and the file system have such files (Linux,
// O_TMPFILE): no end of the process leaves it behind. Neither a file nor an
// error where there are none: a named one is made instead.
NewTemporary createUnnamedTemporary(const std::string& outputPath);

// Makes `tempPth` known to the handler through `slot`, then gives the
// unnamed file `file` that name; never replaces an entry already there.
// The file stays open; on success it is `file`. Operation "rename".
NewTemporary linkTemporary(NativeFile file, const std::string& tempPth, int slot);

}  // namespace colbin::platform::detail
