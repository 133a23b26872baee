// The line ends of a text, whichever program wrote it: lone-CR line ends
// (Excel for Mac's "Tab Delimited Text") are turned into line feeds, so the
// matrix reader sees LF lines either way. The rows are written with LF line
// ends as always.
#pragma once

#include <cstddef>
#include <memory>

#include "binning/byte_io.h"
#include "codec/formats.h"
#include "codec/peek_source.h"

namespace colbin::codec {

// Whether a text read with LF line ends should be read with CR ones instead:
// its first line ends with a CR that no LF follows, and `block` (the first
// `blockSize` bytes of the text, and the byte after them when there is one)
// holds no LF.
bool hasCrLineEnds(const char* block, std::size_t size, std::size_t blockSize);

// Swaps the bytes CR and LF, so that a CR ends a line and an LF is data inside
// one, as a CR is in an LF file.
void swapCrLf(char* data, std::size_t size);

// The text of `text` with LF line ends: when its line ends are CR, told
// from its first `window` bytes (read ahead when it is made), CR and LF are
// swapped; other text passes through unchanged. A failed read within the
// window comes after the bytes before it, as from `text`.
class CrTextSource final : public DecoderSource {
 public:
  // How much of the text the line ends are told from.
  static constexpr std::size_t kWindow = std::size_t{1} << 18;

  explicit CrTextSource(std::shared_ptr<ByteSource> text, std::size_t window = kWindow);

  ReadResult read(char* dst, std::size_t capacity) override;
  bool found() const override { return crLineEnds_; }
  bool crLineEnds() const { return crLineEnds_; }

 private:
  PeekSource text_;
  bool crLineEnds_ = false;
};

}  // namespace colbin::codec
