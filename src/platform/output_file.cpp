// The part of OutputFile that is the same on every system: the choice of the
// temporary file's name, for a file made under it or given it once complete,
// and the fallback to rewriting the earlier output in its file.
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/temporary_files.h"

namespace colbin::platform {

namespace {

// Makes a file under the first free name of `prefix` + n + ".tmp" with
// `make` (which tells a name taken from another failure), and sets `named`
// to that name. Outputs in progress at once hold different slots; numbering
// each one's names from its slot keeps them from trying the same names.
// `refused` tells whether the last failure says the folder takes no new file.
template <class Make>
std::optional<IoError> underFirstFreeName(const std::string& prefix, int slot, std::string& named, bool& refused,
                                          Make make) {
  for (unsigned n = slot < 0 ? 0 : static_cast<unsigned>(slot);; n += kMostTemporaries) {
    std::string tempName = prefix + std::to_string(n) + ".tmp";
    const detail::NewTemporary made = make(tempName);
    refused = made.folderRefuses;
    if (made.file != kNoFile) {
      named = std::move(tempName);
      return std::nullopt;
    }
    // A name left by an earlier process of the same id: take the next one.
    if (!made.nameTaken) return made.error;
  }
}

}  // namespace

std::optional<IoError> OutputFile::create(const std::string& path, Rewrite rewrite) {
  discard();
  if (auto failed = detail::openFolder(path, folder_, name_)) return failed;
  if (auto refused = detail::refusesReplacement(folder_, name_)) {
    detail::closeFolder(folder_);
    return refused;
  }
  slot_ = detail::claimTemporarySlot();
  // Where the system can, a file without a name, which nothing outlives.
  const detail::NewTemporary unnamed = detail::createUnnamedTemporary(folder_);
  if (unnamed.file != kNoFile) {
    file_ = unnamed.file;
    unnamed_ = true;
    return std::nullopt;
  }
  std::optional<IoError> failed = unnamed.error;
  bool folderRefuses = unnamed.folderRefuses;
  if (!failed) {
    failed =
        underFirstFreeName(detail::temporaryPrefix(), slot_, tempName_, folderRefuses, [&](const std::string& name) {
          detail::NewTemporary made = detail::createTemporary(folder_, name, slot_);
          file_ = made.file;
          mark_ = made.mark;
          return made;
        });
  }
  if (!failed) return std::nullopt;
  // A folder that takes no new file from this user, holding an earlier
  // output that user may write: that file is written where it stands.
  if (folderRefuses && rewrite == Rewrite::WhenFolderRefuses) {
    file_ = detail::openForRewrite(folder_, name_);
    if (file_ != kNoFile) {
      rewriting_ = true;
      detail::releaseTemporarySlot(slot_);  // no temporary file to remove
      return std::nullopt;
    }
  }
  release();
  return failed;
}

std::optional<IoError> OutputFile::giveName() {
  if (!unnamed_ || file_ == kNoFile) return std::nullopt;
  bool folderRefuses = false;
  std::optional<IoError> failed =
      underFirstFreeName(detail::temporaryPrefix(), slot_, tempName_, folderRefuses,
                         [&](const std::string& name) { return detail::linkTemporary(file_, folder_, name, slot_); });
  if (!failed) unnamed_ = false;
  return failed;
}

void OutputFile::release() {
  if (detail::releaseTemporarySlot(slot_)) detail::closeFolder(folder_);
  folder_ = kNoFolder;
  name_.clear();
  rewriting_ = false;
  written_ = false;
}

}  // namespace colbin::platform
