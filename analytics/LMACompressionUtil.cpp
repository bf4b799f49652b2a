/*
 * Wraps zlib so each call compresses or inflates a whole buffer, draining output through a
 * 1024-byte stack chunk. Every public entry forwards to one of two workers, which pick the zlib
 * window bits for the wrapping and loop, feeding input and draining output, until zlib reports the
 * end of the stream.
 */
#include "analytics/LMACompressionUtil.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "platform/core/Log.h"

namespace fv {

using platform::Bytes;
using platform::ByteView;

namespace {

constexpr std::size_t kChunk = 1024;

// Per zlib, 31 is a 15-bit window plus 16 for a gzip wrapper, a negative value means raw deflate
// with no wrapper, and plain 15 gives the zlib wrapper.
int windowBits(LMACompressionUtil::Mode mode) {
  switch (mode) {
    case LMACompressionUtil::Mode::Gzip: return 31;
    case LMACompressionUtil::Mode::Raw: return -15;
    case LMACompressionUtil::Mode::Zlib: break;
  }
  return 15;
}

// zlib counts input in 32-bit units; larger input is fed in turns.
void feed(z_stream& stream, const std::uint8_t*& next, std::size_t& left) {
  // Refills only once zlib has taken all of the previous slice, so no input byte is skipped or
  // handed over twice.
  if (stream.avail_in != 0 || left == 0) return;
  const auto take = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
  stream.next_in = const_cast<Bytef*>(next);
  stream.avail_in = take;
  next += take;
  left -= take;
}

}  // namespace

std::optional<Bytes> LMACompressionUtil::dataByGzipping(ByteView data, int level) {
  return dataByCompressing(data, level, Mode::Gzip);
}

std::optional<Bytes> LMACompressionUtil::dataByDeflating(ByteView data, int level) {
  return dataByCompressing(data, level, Mode::Zlib);
}

std::optional<Bytes> LMACompressionUtil::dataByRawDeflating(ByteView data, int level) {
  return dataByCompressing(data, level, Mode::Raw);
}

std::optional<Bytes> LMACompressionUtil::dataByCompressing(ByteView data, int level, Mode mode) {
  if (data.empty()) return std::nullopt;
  // kDefaultLevel passes through as zlib's own default; 0, which zlib would store uncompressed,
  // becomes 1, and 42 becomes 9.
  if (level != kDefaultLevel) level = std::clamp(level, 1, 9);

  z_stream stream{};
  int status = deflateInit2(&stream, level, Z_DEFLATED, windowBits(mode), 8, Z_DEFAULT_STRATEGY);
  if (status != Z_OK) {
    platform::logf("Failed to init for deflate w/ level %d, error %d", level, status);
    return std::nullopt;
  }
  Bytes out;
  out.reserve(data.size() / 4);
  const std::uint8_t* next = data.data();
  std::size_t left = data.size();
  std::uint8_t chunk[kChunk];
  do {
    feed(stream, next, left);
    stream.next_out = chunk;
    stream.avail_out = kChunk;
    // Z_FINISH is asked for only once every input byte is in the stream. Until then deflate
    // answers Z_OK and the loop goes on; after finishing it answers Z_STREAM_END, which ends the
    // loop.
    status = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (kChunk - stream.avail_out));
  } while (status == Z_OK);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    platform::logf("Error trying to deflate some of the payload, error %d", status);
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> LMACompressionUtil::dataByInflating(ByteView data, std::size_t limit) {
  return dataByInflating(data, Wrapping::ZlibOrGzip, limit);
}

std::optional<Bytes> LMACompressionUtil::dataByRawInflating(ByteView data, std::size_t limit) {
  return dataByInflating(data, Wrapping::Raw, limit);
}

std::optional<Bytes> LMACompressionUtil::dataByInflating(ByteView data, Wrapping wrapping, std::size_t limit) {
  if (data.empty()) return std::nullopt;

  z_stream stream{};
  // 47: a zlib or a gzip header, told apart by zlib.
  int status = inflateInit2(&stream, wrapping == Wrapping::Raw ? -15 : 47);
  if (status != Z_OK) {
    platform::logf("Failed to init for inflate, error %d", status);
    return std::nullopt;
  }
  Bytes out;
  // Reserves four times the input, capped at the limit; with a limit of 100 and 30 input bytes, 30
  // is more than 25, so 100 is reserved.
  out.reserve(std::min(limit, data.size() <= limit / 4 ? data.size() * 4 : limit));
  const std::uint8_t* next = data.data();
  std::size_t left = data.size();
  std::uint8_t chunk[kChunk];
  bool overLimit = false;
  do {
    feed(stream, next, left);
    stream.next_out = chunk;
    stream.avail_out = kChunk;
    status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = kChunk - stream.avail_out;
    // out.size() never passes limit, so the subtraction cannot wrap. With limit 1048575, after
    // 1023 full chunks (1047552 bytes) only 1023 bytes remain, and a full 1024-byte chunk trips
    // the limit.
    if (produced > limit - out.size()) {
      overLimit = true;
      break;
    }
    out.insert(out.end(), chunk, chunk + produced);
  } while (status == Z_OK);
  // Bytes still in the stream plus bytes never fed are what follows the end of the stream; the
  // message is read before inflateEnd ends the stream.
  const std::size_t unused = stream.avail_in + left;
  const char* message = stream.msg;
  inflateEnd(&stream);

  if (overLimit) {
    platform::logf("Inflated payload would exceed the limit of %llu bytes", static_cast<unsigned long long>(limit));
    return std::nullopt;
  }
  if (status != Z_STREAM_END) {
    platform::logf("Error trying to inflate some of the payload, error %d: %s", status, message);
    return std::nullopt;
  }
  if (unused != 0) {
    platform::logf("tfinished inflate w/o using all input, %u bytes left", unused);
    return std::nullopt;
  }
  return out;
}

}  // namespace fv
