/*
 * Builds the media test fixtures at run time: bitmaps of solid colour regions, JPEG bytes carrying
 * an EXIF orientation, and MP4 videos encoded with the FFmpeg libraries. check turns a failed step
 * into a thrown std::runtime_error that names the step. writeVideo sets up the muxer and encoder
 * first, then opens the file and writes the header. It then converts, encodes and drains each
 * frame, flushes the encoder and writes the trailer; that is the order libavformat requires.
 */
#include "platform/media/MediaFixtures.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "platform/media/Image.h"
#include "platform/storage/FileManager.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libexif/exif-data.h>
#include <libswscale/swscale.h>
}

namespace platform::media_fixtures {

namespace {

// The message is prefixed with "fixture: " so the test output names the fixture step that failed.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fixture: ") + what);
}

}  // namespace

bool near(Rgba a, Rgba b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
         std::abs(a.a - b.a) <= tolerance;
}

Bitmap quarters(int width, int height, Rgba topLeft, Rgba topRight, Rgba bottomLeft, Rgba bottomRight) {
  auto b = Bitmap::create(width, height);
  check(b.ok(), "bitmap size");
  // Odd sizes give the extra column and row to the right and bottom quarters: width 5 makes the
  // left quarters 2 wide and the right ones 3.
  const int hw = width / 2, hh = height / 2;
  b->fillRect(0, 0, hw, hh, topLeft);
  b->fillRect(hw, 0, width - hw, hh, topRight);
  b->fillRect(0, hh, hw, height - hh, bottomLeft);
  b->fillRect(hw, hh, width - hw, height - hh, bottomRight);
  return std::move(*b);
}

Bitmap bands(int width, int height, const std::vector<Rgba>& colours) {
  auto b = Bitmap::create(width, height);
  check(b.ok() && !colours.empty(), "bitmap size");
  const int n = static_cast<int>(colours.size());
  // Band edges are width*i/n rounded down, so the widths always add up to width exactly: width 10
  // with three colours gives bands 3, 3 and 4 wide.
  for (int i = 0; i < n; ++i) b->fillRect(width * i / n, 0, width * (i + 1) / n - width * i / n, height, colours[i]);
  return std::move(*b);
}

Bytes jpegWithExifOrientation(const Bitmap& bitmap, int exifOrientation) {
  auto jpeg = Image(bitmap).jpegData(0.95);
  check(jpeg.ok(), "JPEG encoding");

  ExifData* exif = exif_data_new();
  check(exif != nullptr, "EXIF data");
  exif_data_set_byte_order(exif, EXIF_BYTE_ORDER_INTEL);
  // The entry is added to IFD 0 before it is initialized for the orientation tag; the content
  // keeps its own reference, so ours is released right after.
  ExifEntry* entry = exif_entry_new();
  exif_content_add_entry(exif->ifd[EXIF_IFD_0], entry);
  exif_entry_initialize(entry, EXIF_TAG_ORIENTATION);
  // Written as a SHORT in Intel byte order, the same byte order set on the data, so the saved
  // block reads back consistently.
  exif_set_short(entry->data, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(exifOrientation));
  exif_entry_unref(entry);
  unsigned char* block = nullptr;
  unsigned int length = 0;
  exif_data_save_data(exif, &block, &length);
  exif_data_unref(exif);
  // A JPEG segment's 16-bit length counts its own two length bytes, so length + 2 must fit in
  // 0xFFFF.
  check(block != nullptr && length > 6 && length + 2 <= 0xFFFF, "EXIF block");

  // An APP1 segment right after the start-of-image marker.
  Bytes segment{0xFF, 0xE1, static_cast<std::uint8_t>((length + 2) >> 8), static_cast<std::uint8_t>(length + 2)};
  // The marker FF E1 is followed by the big-endian length, and the casts keep the high and low
  // byte: a 100-byte block gives the length 102, bytes 0x00 0x66.
  segment.insert(segment.end(), block, block + length);
  // exif_data_save_data allocates the block with malloc, so it is released with free once it has
  // been copied into the segment.
  std::free(block);
  // The first two bytes of JPEG data are the start-of-image marker, so the APP1 segment goes in at
  // offset 2.
  jpeg->insert(jpeg->begin() + 2, segment.begin(), segment.end());
  return std::move(*jpeg);
}

void writeFile(const std::string& path, ByteView bytes) {
  check(FileManager::writeAtomically(path, std::span(bytes.data(), bytes.size())).ok(), "file write");
}

void writeVideo(const std::string& path, const std::vector<Bitmap>& frames, int clockwiseRotation) {
  check(!frames.empty(), "frames");
  const int width = frames[0].width(), height = frames[0].height();
  AVFormatContext* out = nullptr;
  check(avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()) >= 0, "MP4 muxer");
  // Closes the output file only if avio_open got that far, then frees the context. Declared first,
  // it is destroyed after the encoder, packet and scaler guards.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> outGuard(out, [](AVFormatContext* f) {
    if (f->pb) avio_closep(&f->pb);
    avformat_free_context(f);
  });
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  check(codec != nullptr, "MPEG-4 encoder");
  AVStream* stream = avformat_new_stream(out, nullptr);
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> encGuard(enc, [](AVCodecContext* c) {
    avcodec_free_context(&c);
  });
  enc->width = width;
  enc->height = height;
  // One tick per second, so each frame's pts is its index and equals its time in seconds.
  enc->time_base = {1, 1};
  enc->framerate = {1, 1};
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  // Intra-only with no B-frames, so packets come out in the order the frames went in.
  enc->gop_size = 1;
  enc->max_b_frames = 0;
  // A fixed quantizer of 2 (global_quality is in lambda units) is used in place of a target
  // bitrate.
  enc->flags |= AV_CODEC_FLAG_QSCALE;
  enc->global_quality = FF_QP2LAMBDA * 2;
  // A muxer that wants codec headers in the container gets them as extradata, which must be
  // requested before the encoder opens.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(enc, codec, nullptr) >= 0, "encoder open");
  // Copied after avcodec_open2 so the stream parameters include the extradata the encoder
  // produced.
  check(avcodec_parameters_from_context(stream->codecpar, enc) >= 0, "stream parameters");
  stream->time_base = enc->time_base;
  if (clockwiseRotation != 0) {
    auto* matrix = reinterpret_cast<int32_t*>(
        av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    check(matrix != nullptr, "display matrix");
    // The matrix a phone writes when it recorded turned: [cos sin; -sin cos]
    // of the clockwise turn, in 16.16 fixed point (the last entry 2.30).
    const int quarter = (clockwiseRotation / 90) % 4;
    // Example: 90 gives quarter 1 and the matrix {0, 65536, 0, -65536, 0, 0, 0, 0, 1<<30}. A
    // positive turn that is not a multiple of 90 rounds down, so 135 is written as 90.
    const int32_t cosines[4] = {1, 0, -1, 0}, sines[4] = {0, 1, 0, -1};
    const int32_t one = 1 << 16;
    const int32_t m[9] = {cosines[quarter] * one, sines[quarter] * one, 0, -sines[quarter] * one,
                          cosines[quarter] * one, 0, 0, 0, 1 << 30};
    std::copy(m, m + 9, matrix);
  }
  // The file is opened only once the stream is fully described, because avformat_write_header
  // writes what the context holds at that moment.
  check(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0, "output file");
  check(avformat_write_header(out, nullptr) >= 0, "header");

  AVPacket* packet = av_packet_alloc();
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packetGuard(packet, [](AVPacket* p) { av_packet_free(&p); });
  auto drain = [&] {
    // Pulls packets until the encoder needs more input or has finished; both come back as a
    // nonzero code and end the loop.
    while (avcodec_receive_packet(enc, packet) == 0) {
      packet->duration = 1;  // each frame stays a second, the last one too
      // Duration and pts are in the encoder's one-second ticks and are rescaled to the time base
      // the muxer gave the stream when the header was written.
      av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(out, packet) >= 0, "packet write");
    }
  };
  SwsContext* toYuv = sws_getContext(width, height, AV_PIX_FMT_RGBA, width, height, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
  std::unique_ptr<SwsContext, void (*)(SwsContext*)> swsGuard(toYuv, sws_freeContext);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Bitmap& picture = frames[i];
    // Every frame must have the first frame's size, which the encoder and the scaler were set up
    // for.
    check(picture.size() == frames[0].size(), "frame size");
    AVFrame* frame = av_frame_alloc();
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frameGuard(frame, [](AVFrame* f) { av_frame_free(&f); });
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    check(av_frame_get_buffer(frame, 0) >= 0, "frame buffer");
    const std::uint8_t* src[1] = {picture.data()};
    const int srcStride[1] = {static_cast<int>(picture.bytesPerRow())};
    // The bitmap bytes are read as packed RGBA with the bitmap's own row stride and converted into
    // the frame's YUV planes.
    sws_scale(toYuv, src, srcStride, 0, height, frame->data, frame->linesize);
    frame->pts = static_cast<std::int64_t>(i);
    check(avcodec_send_frame(enc, frame) >= 0, "frame encode");
    drain();
  }
  // A null frame puts the encoder into draining, and the drain that follows writes the packets it
  // still held.
  avcodec_send_frame(enc, nullptr);
  drain();
  // The MP4 file is incomplete until the trailer is written.
  check(av_write_trailer(out) >= 0, "trailer");
}

}  // namespace platform::media_fixtures
