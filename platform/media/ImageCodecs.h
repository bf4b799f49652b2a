#pragma once
// The JPEG and PNG codecs behind Image (internal to platform/media). Each
// reads from one encoded source: a file, read in pieces, or bytes in memory.

#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/media/Image.h"

namespace platform::image_codec {

struct EncodedSource {
  const std::string* path = nullptr;  // a file, when set
  ByteView bytes;                     // otherwise these bytes

  // For messages: the path, or empty for memory.
  const std::string& name() const;
};

// The bitmap that decoded pixels go into; a size Bitmap refuses is reported
// with the source named.
Result<Bitmap> bitmapFor(const EncodedSource& source, PixelSize size);

Result<ImageInfo> jpegInfo(const EncodedSource& source);
Result<Image> decodeJpeg(const EncodedSource& source, const ImageDecodeOptions& options);
// `quality` from 1 to 100.
Result<Bytes> encodeJpeg(const Bitmap& bitmap, int quality);

Result<ImageInfo> pngInfo(const EncodedSource& source);
Result<Image> decodePng(const EncodedSource& source);
Result<Bytes> encodePng(const Bitmap& bitmap);

}  // namespace platform::image_codec
