#include "codec/gzip.h"

#include <algorithm>
#include <cstring>

#include "codec/gzip_backend.h"

namespace colbin::codec {

namespace {

// Header flags (RFC 1952).
constexpr unsigned kFlagHeaderCrc = 0x02;
constexpr unsigned kFlagExtra = 0x04;
constexpr unsigned kFlagName = 0x08;
constexpr unsigned kFlagComment = 0x10;
constexpr unsigned kFlagsReserved = 0xe0;

}  // namespace

const Backend& defaultBackend() { return *availableBackends().front(); }

std::vector<const Backend*> availableBackends() {
  std::vector<const Backend*> all;
#if defined(COLBIN_HAVE_ISAL)
  all.push_back(&kIsalBackend);
#endif
#if defined(COLBIN_HAVE_ZLIB)
  all.push_back(&kZlibBackend);
#endif
  return all;
}

// The parts of a member, in the order they come. A header has the fixed part
// and then only the optional fields its flags announce. Padding: zero bytes
// after the last member (tape and block padding), which gzip -d accepts; only
// zeros may follow.
enum class GzipDecoder::State {
  Padding,
  Magic1,
  Magic2,
  Method,
  Flags,
  Fixed,
  ExtraLength,
  Extra,
  Name,
  Comment,
  HeaderCrc,
  Body
};

GzipDecoder::GzipDecoder(const Backend& backend)
    : backend_(backend), inflater_(backend.newInflater()), state_(State::Magic1) {}

GzipDecoder::~GzipDecoder() = default;

bool GzipDecoder::fail(std::string what) {
  failed_ = true;
  error_ = std::move(what);
  return false;
}

// Reads header bytes from the front of [in, in + size); returns how many it
// took. Stops at the start of the body, at the end of the input, or on a
// fault. The header CRC (FHCRC) covers every header byte before it.
std::size_t GzipDecoder::parseHeader(const unsigned char* in, std::size_t size) {
  std::size_t i = 0;
  std::size_t crcFrom = 0;  // header bytes from here on are not yet in headerCrc_
  auto addToCrc = [&] {
    headerCrc_ = backend_.crc32(headerCrc_, in + crcFrom, i - crcFrom);
    crcFrom = i;
  };
  // The next part after the current one: the optional fields the flags name,
  // then the body.
  auto next = [&](State after) {
    State s = after;
    if (s == State::ExtraLength && !(flags_ & kFlagExtra)) s = State::Name;
    if (s == State::Name && !(flags_ & kFlagName)) s = State::Comment;
    if (s == State::Comment && !(flags_ & kFlagComment)) s = State::HeaderCrc;
    if (s == State::HeaderCrc && !(flags_ & kFlagHeaderCrc)) s = State::Body;
    if (s == State::HeaderCrc) {
      addToCrc();
      fieldLeft_ = 2;
      fieldValue_ = 0;
    }
    if (s == State::ExtraLength) {
      fieldLeft_ = 2;
      fieldValue_ = 0;
    }
    if (s == State::Body) inflater_->reset();
    state_ = s;
  };

  while (i < size && state_ != State::Body && !failed_) {
    const unsigned char b = in[i];
    switch (state_) {
      case State::Padding: {
        const auto* end = in + size;
        const auto* nonZero = std::find_if(in + i, end, [](unsigned char c) { return c != 0; });
        if (nonZero != end) {
          fail("trailing garbage after the last gzip member");
          break;
        }
        i = size;
        break;
      }
      case State::Magic1:
        if (b == 0 && anyMember_) {
          state_ = State::Padding;
          break;
        }
        [[fallthrough]];
      case State::Magic2:
        if (b != (state_ == State::Magic1 ? 0x1f : 0x8b)) {
          fail(anyMember_ ? "trailing garbage after the last gzip member" : "not in gzip format");
          break;
        }
        if (state_ == State::Magic1) {
          headerCrc_ = 0;
          crcFrom = i;
        }
        ++i;
        state_ = state_ == State::Magic1 ? State::Magic2 : State::Method;
        break;
      case State::Method:
        if (b != 8) {
          fail("unknown compression method " + std::to_string(b) + " in the gzip header");
          break;
        }
        ++i;
        state_ = State::Flags;
        break;
      case State::Flags:
        if (b & kFlagsReserved) {
          fail("reserved flags set in the gzip header");
          break;
        }
        flags_ = b;
        ++i;
        fieldLeft_ = 6;  // modification time, extra flags, operating system
        state_ = State::Fixed;
        break;
      case State::Fixed:
      case State::Extra: {
        const std::size_t n = std::min(fieldLeft_, size - i);
        i += n;
        fieldLeft_ -= n;
        if (fieldLeft_ == 0) next(state_ == State::Fixed ? State::ExtraLength : State::Name);
        break;
      }
      case State::ExtraLength:
        fieldValue_ |= std::uint32_t{b} << (8 * (2 - fieldLeft_));
        ++i;
        if (--fieldLeft_ == 0) {
          fieldLeft_ = fieldValue_;
          state_ = State::Extra;
          if (fieldLeft_ == 0) next(State::Name);
        }
        break;
      case State::Name:
      case State::Comment: {
        // Zero-terminated.
        const void* zero = std::memchr(in + i, 0, size - i);
        if (zero == nullptr) {
          i = size;
          break;
        }
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - in) + 1;
        next(state_ == State::Name ? State::Comment : State::HeaderCrc);
        break;
      }
      case State::HeaderCrc:
        fieldValue_ |= std::uint32_t{b} << (8 * (2 - fieldLeft_));
        ++i;
        crcFrom = i;
        if (--fieldLeft_ == 0) {
          if (fieldValue_ != (headerCrc_ & 0xffff)) {
            fail("gzip header CRC mismatch");
            break;
          }
          next(State::Body);
        }
        break;
      case State::Body:
        break;
    }
  }
  if (!failed_ && state_ != State::Body && state_ != State::HeaderCrc && state_ != State::Padding) addToCrc();
  return i;
}

GzipDecoder::Step GzipDecoder::decode(const char* in, std::size_t inSize, char* out, std::size_t outSize) {
  Step s;
  const auto* ip = reinterpret_cast<const unsigned char*>(in);
  auto* op = reinterpret_cast<unsigned char*>(out);
  while (!failed_) {
    if (state_ != State::Body) {
      if (s.consumed == inSize) break;
      s.consumed += parseHeader(ip + s.consumed, inSize - s.consumed);
      continue;
    }
    if (s.produced == outSize && outSize != 0) break;  // the trailer waits for the next call
    const MemberInflater::Step r = inflater_->inflate(ip + s.consumed, std::min(inSize - s.consumed, kMaxStep),
                                                      op + s.produced, std::min(outSize - s.produced, kMaxStep));
    s.consumed += r.consumed;
    s.produced += r.produced;
    if (r.state == MemberInflater::State::Failed) {
      fail(inflater_->error());
    } else if (r.state == MemberInflater::State::MemberEnd) {
      anyMember_ = true;
      state_ = State::Magic1;
    } else if (r.consumed == 0 && r.produced == 0) {
      break;  // it needs more input or more room
    }
  }
  s.failed = failed_;
  return s;
}

bool GzipDecoder::finish() {
  if (failed_) return false;
  if (state_ == State::Magic1 || state_ == State::Padding) return anyMember_ || fail("no gzip data");
  return fail("unexpected end of compressed data (the gzip file is truncated)");
}

GzipEncoder::GzipEncoder(const Backend& backend) : backend_(backend), deflater_(backend.newDeflater()) {
  // The member header: no name, no time (so equal data gives equal files),
  // extra flags 4 (fastest compression), operating system 255 (unknown).
  const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 255};
  std::memcpy(pending_, header, sizeof header);
  pendingEnd_ = sizeof header;
}

GzipEncoder::~GzipEncoder() = default;

GzipEncoder::Step GzipEncoder::encode(const char* in, std::size_t inSize, char* out, std::size_t outSize, bool last) {
  Step s;
  const auto* ip = reinterpret_cast<const unsigned char*>(in);
  auto* op = reinterpret_cast<unsigned char*>(out);
  for (;;) {
    const std::size_t n = std::min(pendingEnd_ - pendingBegin_, outSize - s.produced);
    std::memcpy(op + s.produced, pending_ + pendingBegin_, n);
    pendingBegin_ += n;
    s.produced += n;
    if (pendingBegin_ < pendingEnd_) break;  // no room left
    if (bodyDone_) {
      done_ = true;
      break;
    }
    const std::size_t inLeft = inSize - s.consumed;
    const RawDeflater::Step r =
        deflater_->deflate(ip + s.consumed, std::min(inLeft, kMaxStep), op + s.produced,
                           std::min(outSize - s.produced, kMaxStep), last && inLeft <= kMaxStep);
    crc_ = backend_.crc32(crc_, ip + s.consumed, r.consumed);
    size_ += static_cast<std::uint32_t>(r.consumed);  // modulo 2^32
    s.consumed += r.consumed;
    s.produced += r.produced;
    if (r.done) {
      bodyDone_ = true;
      // The trailer: CRC-32 and length, little-endian.
      for (int k = 0; k < 4; ++k) {
        pending_[k] = static_cast<unsigned char>(crc_ >> (8 * k));
        pending_[4 + k] = static_cast<unsigned char>(size_ >> (8 * k));
      }
      pendingBegin_ = 0;
      pendingEnd_ = 8;
      continue;
    }
    if (r.consumed == 0 && r.produced == 0) break;
  }
  s.done = done_;
  return s;
}

BgzfBlockEncoder::BgzfBlockEncoder(const Backend& backend) : backend_(backend), deflater_(backend.newDeflater()) {}

BgzfBlockEncoder::~BgzfBlockEncoder() = default;

namespace {

void putLittleEndian(unsigned char* p, std::uint32_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) p[k] = static_cast<unsigned char>(value >> (8 * k));
}

}  // namespace

std::size_t BgzfBlockEncoder::encode(const char* in, std::size_t size, char* out) {
  const auto* ip = reinterpret_cast<const unsigned char*>(in);
  auto* op = reinterpret_cast<unsigned char*>(out);
  // The header: no time (equal text gives equal bytes), no extra flags,
  // operating system 255 (unknown), as bgzip writes it; then the extra
  // field of 6 bytes, the BC subfield of 2.
  const unsigned char header[kBgzfHeaderSize - 2] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 0x42, 0x43, 2, 0};
  std::memcpy(op, header, sizeof header);
  unsigned char* body = op + kBgzfHeaderSize;
  const std::size_t room = kBgzfMaxBlock - kBgzfHeaderSize - kBgzfTrailerSize;
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool done = false;
  deflater_->reset();
  while (!done) {
    const RawDeflater::Step r =
        deflater_->deflate(ip + consumed, size - consumed, body + produced, room - produced, true);
    consumed += r.consumed;
    produced += r.produced;
    done = r.done;
    if (!done && r.consumed == 0 && r.produced == 0) break;  // no room left: the text does not shrink
  }
  if (!done) {
    // A stored block: the text as it is, after the final-block bit, its
    // length and that length's complement.
    body[0] = 1;
    putLittleEndian(body + 1, static_cast<std::uint32_t>(size), 2);
    putLittleEndian(body + 3, static_cast<std::uint32_t>(~size & 0xffff), 2);
    std::memcpy(body + 5, ip, size);
    produced = 5 + size;
  }
  unsigned char* trailer = body + produced;
  putLittleEndian(trailer, backend_.crc32(0, ip, size), 4);
  putLittleEndian(trailer + 4, static_cast<std::uint32_t>(size), 4);
  const std::size_t total = kBgzfHeaderSize + produced + kBgzfTrailerSize;
  putLittleEndian(op + kBgzfHeaderSize - 2, static_cast<std::uint32_t>(total - 1), 2);
  return total;
}

}  // namespace colbin::codec
