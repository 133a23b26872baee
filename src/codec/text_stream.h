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

// Swaps the bytes CR and LF, so that a CR ends a line and an LF is data inside
// one, as a CR is in an LF file.
void swapCrLf(char* data, std::size_t size);

// The text of `text` with LF line ends. Its line ends are told from its
// first line's end, however long the line: the text has CR line ends when
// that end is a CR that no LF follows and no LF comes before the next
// line's end (the next CR, or the end of the text); CR and LF are then
// swapped. Otherwise it passes through unchanged, and a lone CR in the
// first line is data, as in any LF text. Only what lies between the first
// line's end and the next is held to tell: memory is bounded by the
// longest line. A failed read before the choice is made comes after the
// bytes before it, the choice made on them.
class CrTextSource final : public DecoderSource {
 public:
  explicit CrTextSource(std::shared_ptr<ByteSource> text) : text_(std::move(text)) {}

  ReadResult read(char* dst, std::size_t capacity) override;
  // The mapped text once it is known to have LF line ends: it is then
  // the bytes below as they stand.
  std::optional<MappedRest> mappedRest(std::size_t atLeast) override;
  // Read by offset on the same terms.
  std::optional<PositionalRest> positionalRest() override;
  bool found() const override { return crLineEnds_; }

 private:
  // With the first line's end first among the bytes held: reads ahead to
  // the next line's end and decides.
  void decide();

  PeekSource text_;
  bool decided_ = false;
  bool crLineEnds_ = false;
};

}  // namespace colbin::codec
