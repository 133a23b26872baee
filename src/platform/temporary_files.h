// What each platform gives OutputFile::create, whose loop of temporary names
// is written once (output_file.cpp) over these primitives. Every name is
// taken in the output's folder, as `openFolder` reaches it.
#pragma once

#include <optional>
#include <string>

#include "binning/io_error.h"
#include "platform/files.h"

namespace colbin::platform::detail {

// The start of every temporary name: ".colbin-", this process's id and "-".
// The name holds nothing of the output's own, so it stays far within the
// longest name a folder takes, whatever the output's name.
std::string temporaryPrefix();

// Reaches the folder of the output `outputPath` for the calls below (POSIX:
// opens it), and gives the output's name in it; operation "open".
std::optional<IoError> openFolder(const std::string& outputPath, NativeFolder& folder, std::string& name);

// Lets `folder` go (POSIX: closes it) and makes it kNoFolder.
void closeFolder(NativeFolder& folder);

// Why the entry `name` in `folder` may not be replaced (operation "open"): a
// regular file that this user may not write (its permission bits on POSIX,
// the read-only attribute on Windows) is not replaced by a new file either.
// None when it may be, or when there is no entry.
std::optional<IoError> refusesReplacement(const NativeFolder& folder, const std::string& name);

// A slot of the interruption handler's for one output in progress, or -1
// when every slot is in use (the output is then unknown to the handler).
int claimTemporarySlot();

// Gives `slot` back (see TemporarySlots::release), and makes it -1. False
// when the handler has taken it: it may still be using the folder it holds.
bool releaseTemporarySlot(int& slot);

// What one attempt at a temporary name came to.
struct NewTemporary {
  NativeFile file = kNoFile;     // the file made, open for writing
  bool nameTaken = false;        // an entry has the name already
  std::optional<IoError> error;  // neither: why not (operation "open")
  // The error says the folder takes no new file from this user (its
  // permissions), which a file already in it may still be written despite:
  // not a read-only file system, where no file is written.
  bool folderRefuses = false;
  // How the file goes when its last handle closes, however the process
  // ends (Windows).
  DeletionMark mark = DeletionMark::None;
};

// Makes `tempName` in `folder` known to the handler through `slot`, then
// creates it, new and empty, for writing; never opens an entry already there.
// On Windows it is made to go when its handle closes (see DeletionMark).
NewTemporary createTemporary(const NativeFolder& folder, const std::string& tempName, int slot);

// A new, empty file without a name in `folder`, open for writing, where the
// system and the file system have such files (Linux, O_TMPFILE): no end of
// the process leaves it behind. Neither a file nor an error where there are
// none: a named one is made instead.
NewTemporary createUnnamedTemporary(const NativeFolder& folder);

// Makes `tempName` in `folder` known to the handler through `slot`, then
// gives the unnamed file `file` that name; never replaces an entry already
// there. The file stays open; on success it is `file`. Operation "rename".
NewTemporary linkTemporary(NativeFile file, const NativeFolder& folder, const std::string& tempName, int slot);

// The entry `name` in `folder` opened for writing where it stands, without
// emptying it, when it is a regular file this user may write that has no
// other name and is no link; kNoFile otherwise (and always on Windows).
NativeFile openForRewrite(const NativeFolder& folder, const std::string& name);

}  // namespace colbin::platform::detail
