#include "codec/formats.h"

#include <array>
#include <utility>

#include "codec/bgzf.h"
#include "codec/gzip_stream.h"
#include "codec/text_stream.h"
#include "codec/utf16.h"

namespace colbin::codec {

namespace {

// A coder that reads from a source it is given by reference, as the
// decoder of a stack: it keeps that source alive.
template <class Coder>
class Owning final : public DecoderSource {
 public:
  template <class... Args>
  explicit Owning(std::shared_ptr<ByteSource> below, Args&&... args)
      : below_(std::move(below)), coder_(*below_, std::forward<Args>(args)...) {}

  ReadResult read(char* dst, std::size_t capacity) override { return coder_.read(dst, capacity); }
  std::int64_t invalidUnits() const override {
    if constexpr (requires { coder_.invalidUnits(); }) return coder_.invalidUnits();
    return 0;
  }
  std::uint64_t firstInvalidOffset() const override {
    if constexpr (requires { coder_.firstInvalidOffset(); }) return coder_.firstInvalidOffset();
    return 0;
  }

 private:
  std::shared_ptr<ByteSource> below_;  // first: made before the coder, gone after it
  Coder coder_;
};

// The length of a UTF-16 byte-order mark: the text starts after it.
constexpr std::uint64_t kUtf16MarkSize = 2;

const std::array<Format, 5> kFormats{{
    // BGZF first: a gzip stream whose first member says it is BGZF has its
    // members decoded on the run's threads, the reading one too while it
    // waits for the next member. Its output is BGZF, as every gzip output
    // is.
    {"bgzf", Layer::Compression, "\x1f\x8b", kBgzfHeaderSize, looksBgzf, true, false,
     [](std::shared_ptr<ByteSource> below, WorkerPool& pool) -> std::shared_ptr<DecoderSource> {
       return std::make_shared<BgzfSource>(std::move(below), pool);
     },
     [](ByteSink& below, WorkerPool& pool) -> std::unique_ptr<EncoderSink> {
       return std::make_unique<GzipSink>(below, defaultBackend(), pool);
     }},
    {"gzip", Layer::Compression, "\x1f\x8b", 0, nullptr, true, true,
     [](std::shared_ptr<ByteSource> below, WorkerPool& /*pool*/) -> std::shared_ptr<DecoderSource> {
       return std::make_shared<Owning<GzipSource>>(std::move(below));
     },
     [](ByteSink& below, WorkerPool& pool) -> std::unique_ptr<EncoderSink> {
       return std::make_unique<GzipSink>(below, defaultBackend(), pool);
     }},
    {"utf-16le", Layer::Encoding, "\xFF\xFE", 0, nullptr, false, false,
     [](std::shared_ptr<ByteSource> below, WorkerPool& /*pool*/) -> std::shared_ptr<DecoderSource> {
       return std::make_shared<Owning<Utf16Source>>(std::move(below), ByteOrder::Little, kUtf16MarkSize);
     },
     [](ByteSink& below, WorkerPool& /*pool*/) -> std::unique_ptr<EncoderSink> {
       return std::make_unique<Utf16Sink>(below, ByteOrder::Little);
     }},
    {"utf-16be", Layer::Encoding, "\xFE\xFF", 0, nullptr, false, false,
     [](std::shared_ptr<ByteSource> below, WorkerPool& /*pool*/) -> std::shared_ptr<DecoderSource> {
       return std::make_shared<Owning<Utf16Source>>(std::move(below), ByteOrder::Big, kUtf16MarkSize);
     },
     [](ByteSink& below, WorkerPool& /*pool*/) -> std::unique_ptr<EncoderSink> {
       return std::make_unique<Utf16Sink>(below, ByteOrder::Big);
     }},
    {"cr", Layer::LineEnds, "", 0, nullptr, false, false,
     [](std::shared_ptr<ByteSource> below, WorkerPool& /*pool*/) -> std::shared_ptr<DecoderSource> {
       return std::make_shared<CrTextSource>(std::move(below));
     },
     nullptr},
}};

}  // namespace

std::span<const Format> formats() { return kFormats; }

}  // namespace colbin::codec
