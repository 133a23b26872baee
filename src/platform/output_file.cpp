// The part of OutputFile that is the same on every system: the choice of the
// temporary file's name, for a file made under it or given it once complete.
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
template <class Make>
std::optional<IoError> underFirstFreeName(const std::string& prefix, int slot, std::string& named, Make make) {
  for (unsigned n = slot < 0 ? 0 : static_cast<unsigned>(slot);; n += kMostTemporaries) {
    std::string tempPth = prefix + std::to_string(n) + ".tmp";
    const detail::NewTemporary made = make(tempPth);
    if (made.file != kNoFile) {
      named = std::move(tempPth);
      return std::nullopt;
    }
    // A name left by an earlier process of the same id: take the next one.
    if (!made.nameTaken) return made.error;
  }
}

}  // namespace

std::optional<IoError> OutputFile::create(const std::string& path) {
  discard();
  if (auto refused = detail::refusesReplacement(path)) return refused;
  slot_ = detail::claimTemporarySlot();
  // Where the system can, a file without a name, which nothing outlives.
  const detail::NewTemporary unnamed = detail::createUnnamedTemporary(path);
  if (unnamed.file != kNoFile) {
    file_ = unnamed.file;
    path_ = path;
    unnamed_ = true;
    return std::nullopt;
  }
  std::optional<IoError> failed = unnamed.error;
  if (!failed) {
    failed = underFirstFreeName(detail::temporaryPrefix(path), slot_, tempPth_, [&](const std::string& name) {
      detail::NewTemporary made = detail::createTemporary(name, slot_);
      file_ = made.file;
      deleteOnClose_ = made.deleteOnClose;
      return made;
    });
  }
  if (failed) {
    detail::releaseTemporarySlot(slot_);
    return failed;
  }
  path_ = path;
  return std::nullopt;
}

std::optional<IoError> OutputFile::giveName() {
  if (!unnamed_ || file_ == kNoFile) return std::nullopt;
  std::optional<IoError> failed =
      underFirstFreeName(detail::temporaryPrefix(path_), slot_, tempPth_,
                         [&](const std::string& name) { return detail::linkTemporary(file_, name, slot_); });
  if (!failed) unnamed_ = false;
  return failed;
}

}  // namespace colbin::platform
