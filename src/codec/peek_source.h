// A source whose first bytes can be looked at before they are read: the
// stacks read a format's magic this way at each layer, and the text layer
// the first line's end. What was looked at is handed out first, then the
// rest of the source, as if nothing had been looked at.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "binning/byte_io.h"

namespace colbin::codec {

class PeekSource final : public ByteSource {
 public:
  explicit PeekSource(std::shared_ptr<ByteSource> inner) : inner_(std::move(inner)) {}

  // Reads ahead until `size` bytes are held or the source stops; the bytes
  // held. An end or failure met is handed out after the bytes before it.
  std::string_view peek(std::size_t size);
  // Reads ahead once more, asking for `size` bytes (at least one): adds at
  // least one byte unless the source stopped; false once it has stopped.
  bool peekMore(std::size_t size);
  // The bytes read ahead and not yet handed out.
  std::string_view held() const { return std::string_view(held_).substr(taken_); }
  // Takes the first `size` held bytes off, unread (a mark that is no data).
  void drop(std::size_t size);

  ReadResult read(char* dst, std::size_t capacity) override;
  // The source's mapped rest, the bytes held first: they are in memory
  // just before it, as the last it handed out. None once the source has
  // stopped (its end or failure is handed out by read).
  std::optional<MappedRest> mappedRest(std::size_t atLeast) override;
  // The source's rest read by offset, from the first byte held: the bytes
  // held are the source's own, read again there.
  std::optional<PositionalRest> positionalRest() override;

 private:
  // Reads once, appending at most `most` bytes to held_.
  void readAhead(std::size_t most);

  std::shared_ptr<ByteSource> inner_;
  std::string held_;
  std::size_t taken_ = 0;  // held_[0, taken_) is handed out
  std::optional<ReadResult> ending_;
};

}  // namespace colbin::codec
