// What the input file does alike on POSIX and Windows: its rest taken in
// place through a mapping of the file.
#include "platform/files.h"
#include "platform/mapping.h"

namespace colbin::platform {

InputFile::InputFile() = default;

InputFile::~InputFile() { close(); }

std::optional<MappedRest> InputFile::mappedRest(std::size_t atLeast) {
  if (awaitingWriter_ || mapping_) return std::nullopt;
  if (const std::optional<std::uint64_t> bytes = size(); !bytes || *bytes > kMostMapped) return std::nullopt;
  mapping_ = FileMapping::map(file_, atLeast);
  if (!mapping_) return std::nullopt;
  return mapping_->rest();
}

std::optional<PositionalRest> InputFile::positionalRest() {
  if (awaitingWriter_ || mapping_ || !size()) return std::nullopt;
  const std::optional<std::uint64_t> at = position();
  if (!at) return std::nullopt;
  return PositionalRest{*at, this};
}

}  // namespace colbin::platform
