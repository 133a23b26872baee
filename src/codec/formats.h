// The stream formats an input may come in, in one table: what announces
// each, the decoder that reads it and the encoder that writes an output the
// same way. The stacks of stream_stack.h are built from this table alone, so
// a new format is a new row here (and its coder).
//
// Formats come in layers, read from the file outwards: the compression
// (gzip), then the text's encoding (UTF-16), then its line ends (CR text).
// At each layer at most one format applies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "binning/byte_io.h"
#include "binning/ordered_pool.h"

namespace colbin::codec {

enum class Layer { Compression, Encoding, LineEnds };

// A decoder in a stack: it reads the stream of the layer below, which it
// keeps alive.
class DecoderSource : public ByteSource {
 public:
  // Units of its input it could not decode and read as U+FFFD, and the
  // offset (from 0) of the first in its layer's stream.
  virtual std::int64_t invalidUnits() const { return 0; }
  virtual std::uint64_t firstInvalidOffset() const { return 0; }
  // Whether its format is the stream's: true for a format told by its magic;
  // a format its decoder recognizes itself says so once it has.
  virtual bool found() const { return true; }
  // The threads of its own it keeps busy decoding (besides the one reading
  // it).
  virtual unsigned threads() const { return 0; }
};

// An encoder in a stack: it writes to the sink of the layer below.
class EncoderSink : public ByteSink {
 public:
  // Hands everything held to the sink below, completing the stream (a gzip
  // member's trailer, a UTF-16 mark for no rows); the failure of a write,
  // now or before. Call once, last.
  virtual std::optional<IoError> finish() = 0;
};

struct Format {
  const char* name;  // "gzip", "utf-16le", "utf-16be", "cr"
  Layer layer;
  // The bytes a stream of this format starts with, at its layer. Empty for
  // a format its decoder recognizes itself (CR text, from the text's first
  // line): that decoder is always stacked and passes other streams through.
  std::string_view magic;
  // When not null: the stream is of this format only if its first
  // `headSize` bytes (or all of a shorter stream) also pass this check (a
  // BGZF member header beyond the gzip magic).
  std::size_t headSize;
  bool (*announced)(std::string_view head);
  // Whether the magic is part of what the decoder reads (gzip's header),
  // or only a mark, taken off before it (UTF-16's byte-order mark).
  bool decoderReadsMagic;
  // Whether decoding is worth a thread of its own: the stack then reads the
  // decoder ahead of the reader on one (decompression).
  bool decoderThread;
  // The decoder over the stream `below`, which may hand work to the run's
  // threads, `pool` (a decoder that works on several: BGZF).
  std::shared_ptr<DecoderSource> (*decoder)(std::shared_ptr<ByteSource> below, WorkerPool& pool);
  // Null: outputs are written without this layer (the rows of CR text end
  // in LF, as every output's do). A format its decoder recognizes itself
  // has none: the output's stack is made before the input is read. The
  // encoder may hand work to the run's threads, `pool` (compression).
  std::unique_ptr<EncoderSink> (*encoder)(ByteSink& below, WorkerPool& pool);
};

// Every format, the layers in order from the file outwards.
std::span<const Format> formats();

}  // namespace colbin::codec
