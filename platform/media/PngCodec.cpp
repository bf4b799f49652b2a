// PNG through libpng's simplified interface, which converts every kind of
// PNG (palette, grey, 16-bit, gamma) to 8-bit RGBA and handles libpng's
// errors itself, answering them in the image record.

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/media/ImageCodecs.h"
#include "platform/core/Try.h"
#include "platform/media/MediaError.h"
#include "platform/storage/FileError.h"

#include <png.h>

namespace platform::image_codec {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A png_image that is released however the reading ends.
class PngReader {
 public:
  explicit PngReader(const EncodedSource& source) : source_(source) {
    image_.version = PNG_IMAGE_VERSION;
  }
  ~PngReader() { png_image_free(&image_); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  Status begin() {
    int ok;
    if (source_.path) {
      // stdio reads in buffered pieces; the file is never held whole.
      file_.reset(std::fopen(source_.path->c_str(), "rbe"));
      if (!file_) return fileError(errno, FileAccess::Reading, *source_.path);
      ok = png_image_begin_read_from_stdio(&image_, file_.get());
    } else {
      ok = png_image_begin_read_from_memory(&image_, source_.bytes.data(), source_.bytes.size());
    }
    if (!ok) return failure();
    return {};
  }

  ImageInfo info() const {
    ImageInfo info;
    info.format = ImageFormat::Png;
    info.pixelSize = {static_cast<int>(std::min<png_uint_32>(image_.width, INT32_MAX)),
                      static_cast<int>(std::min<png_uint_32>(image_.height, INT32_MAX))};
    return info;
  }

  Result<Image> decode() {
    auto bitmap = FERRO_TRY(bitmapFor(source_, info().pixelSize));
    image_.format = PNG_FORMAT_RGBA;
    if (!png_image_finish_read(&image_, nullptr, bitmap.data(), static_cast<png_int_32>(bitmap.bytesPerRow()),
                               nullptr)) {
      return failure();
    }
    return Image(std::move(bitmap));
  }

 private:
  Error failure() const {
    return mediaError(cocoa_error::kFileReadCorruptFile, std::string("PNG: ") + image_.message, source_.name());
  }

  const EncodedSource& source_;
  png_image image_{};
  std::unique_ptr<std::FILE, FileCloser> file_;
};

}  // namespace

Result<ImageInfo> pngInfo(const EncodedSource& source) {
  PngReader reader(source);
  FERRO_TRY(reader.begin());
  return reader.info();
}

Result<Image> decodePng(const EncodedSource& source) {
  PngReader reader(source);
  FERRO_TRY(reader.begin());
  return reader.decode();
}

Result<Bytes> encodePng(const Bitmap& bitmap) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(bitmap.width());
  image.height = static_cast<png_uint_32>(bitmap.height());
  image.format = PNG_FORMAT_RGBA;
  const auto stride = static_cast<png_int_32>(bitmap.bytesPerRow());
  // The worst case first (the pixels stored uncompressed), then cut to size.
  Bytes out(PNG_IMAGE_PNG_SIZE_MAX(image));
  png_alloc_size_t size = out.size();
  const bool ok = png_image_write_to_memory(&image, out.data(), &size, 0, bitmap.data(), stride, nullptr);
  png_image_free(&image);
  if (!ok) return mediaError(cocoa_error::kFileWriteUnknown, std::string("PNG: ") + image.message);
  out.resize(size);
  return out;
}

}  // namespace platform::image_codec
