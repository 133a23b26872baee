// The part of OutputFile that is the same on every system: the choice of the
// temporary file's name.
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/temporary_files.h"

namespace colbin::platform {

std::optional<IoError> OutputFile::create(const std::string& path) {
  discard();
  if (auto refused = detail::refusesReplacement(path)) return refused;
  const std::string prefix = detail::temporaryPrefix(path);
  slot_ = detail::claimTemporarySlot();
  // Outputs in progress at once hold different slots; numbering each one's
  // names from its slot keeps them from trying the same names.
  for (unsigned n = slot_ < 0 ? 0 : static_cast<unsigned>(slot_);; n += kMostTemporaries) {
    std::string tempPth = prefix + std::to_string(n) + ".tmp";
    detail::NewTemporary made = detail::createTemporary(tempPth, slot_);
    if (made.file != kNoFile) {
      file_ = made.file;
      path_ = path;
      tempPth_ = std::move(tempPth);
      return std::nullopt;
    }
    // A name left by an earlier process of the same id: take the next one.
    if (!made.nameTaken) {
      detail::releaseTemporarySlot(slot_);
      return made.error;
    }
  }
}

}  // namespace colbin::platform
