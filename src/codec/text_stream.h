// The text of an input as the matrix reader takes it, whichever program
// wrote it: UTF-16 with a byte-order mark (Excel's "Unicode Text", Notepad's
// "UTF-16") is decoded to UTF-8, and lone-CR line ends (Excel for Mac's "Tab
// Delimited Text") are turned into line feeds. The rows are written back in
// the input's encoding, with LF line ends as always.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "binning/byte_io.h"
#include "binning/line_reader.h"
#include "codec/utf16.h"

namespace colbin::codec {

enum class TextEncoding { Bytes, Utf16LE, Utf16BE };

// The encoding the first bytes of a text announce: UTF-16 for its mark
// (FF FE little-endian, FE FF big-endian), else bytes as they are (UTF-8 or
// ASCII; a UTF-8 mark is data like any other bytes).
TextEncoding encodingOf(const char* head, std::size_t size);

// Whether a text read with LF line ends should be read with CR ones instead:
// its first line ends with a CR that no LF follows, and `block` (the first
// `blockSize` bytes of the text, and the byte after them when there is one)
// holds no LF.
bool hasCrLineEnds(const char* block, std::size_t size, std::size_t blockSize);

// Swaps the bytes CR and LF, so that a CR ends a line and an LF is data inside
// one, as a CR is in an LF file.
void swapCrLf(char* data, std::size_t size);

// `raw` as UTF-8 text with LF line ends: the encoding is told from the first
// two bytes, the line ends from the first block of the decoded text, both
// read ahead when it is made. A failed read within them comes after the bytes
// before it, as from `raw`. `raw` must outlive it.
class TextInput final : public ByteSource {
 public:
  static constexpr std::size_t kFirstBlockSize = LineReader::kDefaultBlockSize;

  explicit TextInput(ByteSource& raw, std::size_t firstBlockSize = kFirstBlockSize);

  ReadResult read(char* dst, std::size_t capacity) override;

  TextEncoding encoding() const { return encoding_; }
  bool crLineEnds() const { return crLineEnds_; }
  // UTF-16 units read as U+FFFD so far, and the file offset (from 0) of the
  // first.
  std::int64_t invalidUnits() const { return utf16_ ? utf16_->invalidUnits() : 0; }
  std::uint64_t firstInvalidOffset() const { return utf16_ ? utf16_->firstInvalidOffset() : 0; }

 private:
  // Appends to head_ from `from` until it holds `limit` bytes or the input
  // stops (then ending_ says how).
  void fill(ByteSource& from, std::size_t limit);

  std::unique_ptr<Utf16Source> utf16_;
  ByteSource* text_;
  TextEncoding encoding_ = TextEncoding::Bytes;
  bool crLineEnds_ = false;
  std::string head_;  // the text read ahead, handed out first
  std::size_t taken_ = 0;
  std::optional<ReadResult> ending_;
};

// Writes the UTF-8 rows given to `inner` in `encoding`: UTF-16 with its mark
// first, or as they are. `inner` must outlive it.
class TextOutput final : public ByteSink {
 public:
  TextOutput(ByteSink& inner, TextEncoding encoding);

  std::optional<IoError> write(const char* data, std::size_t size) override;
  // Hands everything held to `inner` (a UTF-16 output gets its mark even with
  // no rows). Call once, last.
  std::optional<IoError> finish();

 private:
  ByteSink& inner_;
  std::unique_ptr<Utf16Sink> utf16_;
};

}  // namespace colbin::codec
