#pragma once
// Compression and inflation of analytics request bodies: gzip, the zlib
// wrapper ("deflate" in HTTP) and raw deflate. Class operations only; any
// thread. Every operation answers new bytes or nothing, and logs why it
// failed to the platform log (not the analytics logger).
//
// Easy to get wrong: inflation is bounded. A few kilobytes can inflate to
// gigabytes, so inflating stops with nothing once the output would pass the
// limit (64 MiB unless the caller gives another).

#include <cstddef>
#include <optional>

#include "platform/core/Data.h"

namespace fv {

class LMACompressionUtil {
 public:
  enum class Mode { Zlib = 0, Gzip = 1, Raw = 2 };
  enum class Wrapping { ZlibOrGzip, Raw };

  // zlib's default level; any other level is clamped into 1...9.
  static constexpr int kDefaultLevel = -1;
  static constexpr std::size_t kDefaultInflateLimit = std::size_t{64} << 20;

  LMACompressionUtil() = delete;

  // Nothing for empty input.
  static std::optional<platform::Bytes> dataByGzipping(platform::ByteView data, int level = kDefaultLevel);
  static std::optional<platform::Bytes> dataByDeflating(platform::ByteView data, int level = kDefaultLevel);
  static std::optional<platform::Bytes> dataByRawDeflating(platform::ByteView data, int level = kDefaultLevel);
  static std::optional<platform::Bytes> dataByCompressing(platform::ByteView data, int level, Mode mode);

  // Nothing for empty input, a damaged or cut stream, bytes after the end
  // of the stream, or output beyond `limit`.
  static std::optional<platform::Bytes> dataByInflating(platform::ByteView data,
                                                        std::size_t limit = kDefaultInflateLimit);
  static std::optional<platform::Bytes> dataByRawInflating(platform::ByteView data,
                                                           std::size_t limit = kDefaultInflateLimit);
  static std::optional<platform::Bytes> dataByInflating(platform::ByteView data, Wrapping wrapping,
                                                        std::size_t limit);
};

}  // namespace fv
