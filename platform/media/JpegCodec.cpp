// JPEG through libjpeg(-turbo), EXIF orientation through libexif.
//
// libjpeg reports a fatal error by calling error_exit, which must not
// return; it jumps back (longjmp) to the guard that started the call. Every
// libjpeg call therefore runs inside guarded(), whose frame and the lambda's
// frame hold nothing with a destructor, and all C++ state lives in the
// Decoder/Encoder object, which outlives the jump.

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "platform/media/ImageCodecs.h"
#include "platform/core/Try.h"
#include "platform/media/MediaError.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileHandle.h"

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
}

namespace platform::image_codec {

namespace {

// The size of the file read buffer and of the encoder's write buffer; a file reaches libjpeg one
// chunk of this size at a time.
constexpr std::size_t kChunkSize = 64 * 1024;
// What libjpeg may allocate for one image (a progressive JPEG keeps all its
// coefficients); beyond it the decode fails instead of exhausting memory.
constexpr long kMaxDecoderMemory = 512L << 20;

// Holds the jump target and the formatted message beside libjpeg's manager; because mgr is the
// first member, libjpeg's err pointer can be cast back to the whole struct.
struct ErrorManager {
  jpeg_error_mgr mgr;  // first, so that libjpeg's pointer is also ours
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's error_exit. The message is formatted before the jump, because nothing runs
// after it. Control then returns to the setjmp in guarded().
void exitWithError(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorManager*>(c->err);
  c->err->format_message(c, e->message);
  std::longjmp(e->jump, 1);
}

void stayQuiet(j_common_ptr) {}

void installErrorManager(jpeg_common_struct& c, ErrorManager& e) {
  c.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = exitWithError;
  e.mgr.output_message = stayQuiet;
  e.message[0] = '\0';
}

// Runs `step` (libjpeg calls only) and answers false when libjpeg failed.
template <class Step>
bool guarded(ErrorManager& e, Step step) {
  // setjmp answers 0 on the first call and 1 when exitWithError jumps back, so false means step
  // failed. The jump lands in this frame, so only this frame and step's are abandoned.
  if (setjmp(e.jump)) return false;
  step();
  return true;
}

// The input side libjpeg reads through, cast back from cinfo->src like ErrorManager. Memory input
// leaves file null and is handed over whole; for a file, buffer holds the current chunk.
struct Source {
  jpeg_source_mgr mgr;  // first, as above
  FileHandle* file = nullptr;
  std::vector<std::uint8_t> buffer;
  bool ranOut = false;  // more was asked for after the last byte: truncated
  std::optional<Error> readError;
};

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

// Called by libjpeg when its buffer is empty. A file gets its next chunk. At end of file, on a
// read error, or for memory data, it supplies a two-byte end marker instead and sets ranOut. After
// that every call repeats the marker without reading.
boolean fillInput(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<Source*>(cinfo->src);
  if (s->file && !s->ranOut) {
    auto n = s->file->readInto(s->buffer.data(), s->buffer.size());
    if (n && *n > 0) {
      s->mgr.next_input_byte = s->buffer.data();
      s->mgr.bytes_in_buffer = *n;
      return TRUE;
    }
    // A zero-byte read is the end of the file; only a failed read records an error, which later
    // outranks every other failure.
    if (!n) s->readError = n.error();
  }
  // Out of data: hand libjpeg an end marker so that it stops, and remember
  // that the image was cut short.
  s->ranOut = true;
  s->mgr.next_input_byte = kEndOfImage;
  s->mgr.bytes_in_buffer = sizeof kEndOfImage;
  return TRUE;
}

// Skips count bytes, refilling as needed: with 100 bytes buffered and count 250, one refill leaves
// 150 to skip in the new chunk. If the data runs out, the rest of the skip is dropped and the end
// marker stays queued.
void skipInput(j_decompress_ptr cinfo, long count) {
  auto* s = reinterpret_cast<Source*>(cinfo->src);
  if (count <= 0) return;
  while (count > static_cast<long>(s->mgr.bytes_in_buffer)) {
    count -= static_cast<long>(s->mgr.bytes_in_buffer);
    fillInput(cinfo);
    if (s->ranOut) return;
  }
  s->mgr.next_input_byte += count;
  s->mgr.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void noOp(j_decompress_ptr) {}

// Reads the orientation tag with libexif, in the block's own byte order. It answers 1 when the
// block does not parse, the tag is absent, or the tag is not a SHORT with two data bytes.
int exifOrientationValue(const std::uint8_t* data, unsigned length) {
  ExifData* exif = exif_data_new_from_data(data, length);
  if (!exif) return 1;
  int value = 1;
  ExifEntry* entry = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION);
  if (entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->size >= 2)
    value = exif_get_short(entry->data, exif_data_get_byte_order(exif));
  exif_data_unref(exif);
  return value;
}

// Decodes one source; readHeader() must succeed before info() or decode(). The file, the source
// manager and the output bitmap pointer all live in members, so a jump out of libjpeg skips no
// destructor.
class Decoder {
 public:
  explicit Decoder(const EncodedSource& source) : source_(source) {
    std::memset(&cinfo_, 0, sizeof cinfo_);
    installErrorManager(*reinterpret_cast<jpeg_common_struct*>(&cinfo_), err_);
  }
  ~Decoder() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Opens the source and reads everything up to the first frame header.
  Status readHeader() {
    if (source_.path) {
      // The file is opened before libjpeg is created, so an open failure returns the storage error
      // and leaves nothing to destroy.
      file_ = FERRO_TRY(FileHandle::openForReading(*source_.path));
      src_.file = &*file_;
      src_.buffer.resize(kChunkSize);
    }
    if (!guarded(err_, [this] { jpeg_create_decompress(&cinfo_); })) return failure();
    created_ = true;
    // Caps libjpeg's own allocations; going past the cap fails with a code that failure() reports
    // as too large.
    cinfo_.mem->max_memory_to_use = kMaxDecoderMemory;
    src_.mgr.init_source = noOp;
    src_.mgr.fill_input_buffer = fillInput;
    src_.mgr.skip_input_data = skipInput;
    src_.mgr.resync_to_restart = jpeg_resync_to_restart;
    src_.mgr.term_source = noOp;
    // Memory data is handed over in one piece; a file starts empty, so the first read calls
    // fillInput.
    src_.mgr.next_input_byte = source_.path ? nullptr : source_.bytes.data();
    src_.mgr.bytes_in_buffer = source_.path ? 0 : source_.bytes.size();
    cinfo_.src = &src_.mgr;
    if (!guarded(err_, [this] {
          // APP1 markers are kept at up to the largest marker length so that info() can read EXIF
          // from them; this must come before jpeg_read_header, which reads past them.
          jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xFFFF);
          jpeg_read_header(&cinfo_, TRUE);
        }))
      return failure();
    return {};
  }

  ImageInfo info() const {
    ImageInfo info;
    info.format = ImageFormat::Jpeg;
    info.pixelSize = {static_cast<int>(cinfo_.image_width), static_cast<int>(cinfo_.image_height)};
    for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m; m = m->next) {
      if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
        // Only the first APP1 that starts with the EXIF identifier is used; without one the
        // orientation stays Up.
        info.orientation = fromExifOrientation(exifOrientationValue(m->data, m->data_length));
        break;
      }
    }
    return info;
  }

  Result<Image> decode(const ImageDecodeOptions& options) {
    const ImageInfo header = info();
    const std::int64_t w = header.pixelSize.width, h = header.pixelSize.height;
    // Checked in 64 bits before any reduction is chosen, so even a thumbnail decode of a
    // 60000x60000 header stops here.
    if (w * h > kMaxImageSourcePixels) {
      return mediaError(cocoa_error::kFileReadTooLarge,
                        "JPEG of " + std::to_string(w) + "x" + std::to_string(h) + " is too large", source_.name());
    }
    cinfo_.out_color_space = JCS_EXT_RGBA;
    cinfo_.scale_num = 1;
    cinfo_.scale_denom = reductionFor(header, options);
    // Computes the output size at the chosen reduction; this size is used to allocate the bitmap
    // before decompression starts.
    if (!guarded(err_, [this] { jpeg_calc_output_dimensions(&cinfo_); })) return failure();
    auto bitmap =
        FERRO_TRY(bitmapFor(source_, {static_cast<int>(cinfo_.output_width), static_cast<int>(cinfo_.output_height)}));
    // The lambda reaches the bitmap through a member and captures only this; the bitmap itself
    // lives in decode()'s frame, which the jump never leaves.
    bitmap_ = &bitmap;
    bool decoded = guarded(err_, [this] {
      jpeg_start_decompress(&cinfo_);
      // The output size libjpeg settled on is checked against the bitmap again, and a mismatch is
      // raised as a libjpeg error, so no row is written past the bitmap.
      if (cinfo_.output_width != static_cast<JDIMENSION>(bitmap_->width()) ||
          cinfo_.output_height != static_cast<JDIMENSION>(bitmap_->height()) || cinfo_.output_components != 4)
        ERREXIT(&cinfo_, JERR_BAD_IN_COLORSPACE);
      while (cinfo_.output_scanline < cinfo_.output_height) {
        JSAMPROW row = bitmap_->row(static_cast<int>(cinfo_.output_scanline));
        jpeg_read_scanlines(&cinfo_, &row, 1);
      }
      jpeg_finish_decompress(&cinfo_);
    });
    bitmap_ = nullptr;
    if (!decoded) return failure();
    // A read error outranks truncation, because both can end with libjpeg finishing normally on
    // the supplied end marker.
    if (src_.readError) return *src_.readError;
    if (src_.ranOut) return mediaError(cocoa_error::kFileReadCorruptFile, "JPEG data is truncated", source_.name());
    return Image(std::move(bitmap), 1.0, header.orientation);
  }

 private:
  // The largest DCT reduction (1/2, 1/4, 1/8) whose result still covers the
  // wanted size once upright; 1 when none is wanted.
  static unsigned reductionFor(const ImageInfo& header, const ImageDecodeOptions& options) {
    if (!options.minimumSize) return 1;
    PixelSize want = *options.minimumSize;
    // The wish is given upright; swapping it puts it into the stored axes that libjpeg scales.
    if (swapsAxes(header.orientation)) std::swap(want.width, want.height);
    // Tries 8, then 4, then 2 and keeps the first that covers, so the strongest reduction wins;
    // sides are rounded up.
    for (unsigned d : {8u, 4u, 2u}) {
      std::int64_t w = (std::int64_t{header.pixelSize.width} + d - 1) / d;
      std::int64_t h = (std::int64_t{header.pixelSize.height} + d - 1) / d;
      if (w >= want.width && h >= want.height) return d;
    }
    return 1;
  }

  // Why the library gave up: the file's read error when there was one.
  Error failure() const {
    if (src_.readError) return *src_.readError;
    // Reaching kMaxDecoderMemory shows up as one of these two codes, so it is reported as too
    // large rather than corrupt.
    const bool tooLarge = err_.mgr.msg_code == JERR_NO_BACKING_STORE || err_.mgr.msg_code == JERR_OUT_OF_MEMORY;
    return mediaError(tooLarge ? cocoa_error::kFileReadTooLarge : cocoa_error::kFileReadCorruptFile,
                      std::string("JPEG: ") + err_.message, source_.name());
  }

  const EncodedSource& source_;
  jpeg_decompress_struct cinfo_;
  ErrorManager err_;
  Source src_;
  std::optional<FileHandle> file_;
  Bitmap* bitmap_ = nullptr;
  bool created_ = false;
};

struct Destination {
  jpeg_destination_mgr mgr;  // first, as above
  Bytes* out = nullptr;
  std::vector<std::uint8_t> buffer;
};

void startOutput(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->mgr.next_output_byte = d->buffer.data();
  d->mgr.free_in_buffer = d->buffer.size();
}

// libjpeg calls this only when the buffer is full, so the whole buffer is appended before it is
// handed back empty.
boolean flushOutput(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->out->insert(d->out->end(), d->buffer.begin(), d->buffer.end());
  startOutput(cinfo);
  return TRUE;
}

void finishOutput(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  // Appends only the filled part: with a 65536-byte buffer and 1000 bytes still free, that is
  // 64536 bytes.
  d->out->insert(d->out->end(), d->buffer.begin(),
                 d->buffer.begin() + static_cast<std::ptrdiff_t>(d->buffer.size() - d->mgr.free_in_buffer));
}

// Encodes one bitmap. Like Decoder, it keeps everything libjpeg touches in members, so a jump
// skips no destructor.
class Encoder {
 public:
  Encoder() {
    std::memset(&cinfo_, 0, sizeof cinfo_);
    installErrorManager(*reinterpret_cast<jpeg_common_struct*>(&cinfo_), err_);
  }
  ~Encoder() {
    if (created_) jpeg_destroy_compress(&cinfo_);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  Result<Bytes> encode(const Bitmap& bitmap, int quality) {
    if (!guarded(err_, [this] { jpeg_create_compress(&cinfo_); })) return failure();
    created_ = true;
    dest_.out = &out_;
    dest_.buffer.resize(kChunkSize);
    dest_.mgr.init_destination = startOutput;
    dest_.mgr.empty_output_buffer = flushOutput;
    dest_.mgr.term_destination = finishOutput;
    cinfo_.dest = &dest_.mgr;
    cinfo_.image_width = static_cast<JDIMENSION>(bitmap.width());
    cinfo_.image_height = static_cast<JDIMENSION>(bitmap.height());
    // Four input bytes per pixel as RGBA; libjpeg-turbo ignores the alpha byte, so the JPEG
    // carries none.
    cinfo_.input_components = Bitmap::kBytesPerPixel;
    cinfo_.in_color_space = JCS_EXT_RGBA;
    bitmap_ = &bitmap;
    quality_ = quality;
    bool written = guarded(err_, [this] {
      jpeg_set_defaults(&cinfo_);
      jpeg_set_quality(&cinfo_, quality_, TRUE);
      jpeg_start_compress(&cinfo_, TRUE);
      while (cinfo_.next_scanline < cinfo_.image_height) {
        // libjpeg does not write through the row pointer.
        JSAMPROW row = const_cast<JSAMPROW>(bitmap_->row(static_cast<int>(cinfo_.next_scanline)));
        jpeg_write_scanlines(&cinfo_, &row, 1);
      }
      jpeg_finish_compress(&cinfo_);
    });
    if (!written) return failure();
    return std::move(out_);
  }

 private:
  // Encoding has no source, so no path is named, and every libjpeg failure is a write error.
  Error failure() const { return mediaError(cocoa_error::kFileWriteUnknown, std::string("JPEG: ") + err_.message); }

  jpeg_compress_struct cinfo_;
  ErrorManager err_;
  Destination dest_;
  Bytes out_;
  const Bitmap* bitmap_ = nullptr;
  int quality_ = 75;
  bool created_ = false;
};

}  // namespace

const std::string& EncodedSource::name() const {
  static const std::string kMemory;
  return path ? *path : kMemory;
}

Result<ImageInfo> jpegInfo(const EncodedSource& source) {
  Decoder decoder(source);
  FERRO_TRY(decoder.readHeader());
  return decoder.info();
}

Result<Image> decodeJpeg(const EncodedSource& source, const ImageDecodeOptions& options) {
  Decoder decoder(source);
  FERRO_TRY(decoder.readHeader());
  return decoder.decode(options);
}

Result<Bytes> encodeJpeg(const Bitmap& bitmap, int quality) {
  Encoder encoder;
  return encoder.encode(bitmap, quality);
}

}  // namespace platform::image_codec
