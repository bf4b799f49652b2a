/*
 * Opens a local video file with FFmpeg, picks its best video stream and sets up a decoder, then
 * turns decoded frames into upright RGBA Bitmaps. VideoReader holds the demuxer, decoder and
 * chosen stream, and probeVideo, videoFrameAtTime and VideoFrameReader each drive one of its own.
 * open must succeed before info, frameRate, next or frameAt is called, because they all read the
 * stream and decoder that open sets. Frames pass from the decoder through swscale into a Bitmap
 * and are then turned by the stream's display matrix. A process-wide counter lets tests make frame
 * allocations fail.
 */
#include "platform/media/VideoFrame.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>

#include "platform/core/Try.h"
#include "platform/media/Ffmpeg.h"
#include "platform/media/MediaError.h"
#include "platform/storage/FileError.h"

namespace platform {

namespace {

// Demuxers a phone's or camera's video may need; anything else (playlists,
// concatenation lists, image sequences, ...) could reach other files.
constexpr const char* kContainers = "mov,mp4,m4a,3gp,3g2,mj2,avi,matroska,webm,mpeg,mpegts,flv,asf";
// Packets read while looking for the wanted frame, at most.
constexpr int kMaxPackets = 100000;

// The libraries' functions, once VideoReader::open has loaded them (every
// FFmpeg object below was made through them).
const ffmpeg::Video& av() { return *ffmpeg::video(); }

// Frame allocations still to fail (VideoFrameReader::failFrameAllocationsForTesting).
std::atomic<int> gFailingFrameAllocations{0};

// Takes one pending failure if any is left. compare_exchange_weak reloads `left` when another
// thread got there first, so the counter never drops below zero: with the counter at 1, exactly
// one caller sees true and later callers see false.
bool takeFailingFrameAllocation() {
  int left = gFailingFrameAllocations.load();
  while (left > 0 && !gFailingFrameAllocations.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

// A fresh frame; null when memory runs out.
AVFrame* allocateFrame() { return takeFailingFrameAllocation() ? nullptr : av().av_frame_alloc(); }

// The FFmpeg free functions take a pointer to the pointer and null it, so each deleter hands over
// the address of its own copy.
struct FormatCloser {
  void operator()(AVFormatContext* f) const { av().avformat_close_input(&f); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
struct ScalerFreer {
  void operator()(SwsContext* s) const { av().scaler->sws_freeContext(s); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// The buffer starts zeroed, so the returned text is terminated even if av_strerror writes nothing
// into it.
std::string describe(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av().av_strerror(averror, text, sizeof text);
  return text;
}

void quietLibraries() {
  static std::once_flag once;
  // Failures reach callers as errors; the libraries' own chatter would only
  // repeat them on standard error.
  std::call_once(once, [] { av().av_log_set_level(AV_LOG_FATAL); });
}

// The side data must hold a full 3x3 matrix of int32 (36 bytes); if it is missing or shorter, the
// video is taken as upright.
ImageOrientation orientationOf(const AVStream* stream) {
  std::size_t size = 0;
  const uint8_t* matrix = av().av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size < 9 * sizeof(int32_t)) return ImageOrientation::Up;
  // The matrix turns counter-clockwise; what the viewer must do is the
  // clockwise turn, rounded to a quarter.
  double clockwise = -std::round(av().av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix)));
  // Brings the angle into [0, 360). For example, a counter-clockwise 90 becomes -90, and -90 - 360
  // * floor(-0.25 + 0.0025) = 270, which gives Left.
  clockwise -= 360 * std::floor(clockwise / 360 + 0.9 / 360);
  // A one-degree tolerance; any angle not near a quarter turn falls through to Up.
  if (std::fabs(clockwise - 90) < 1) return ImageOrientation::Right;
  if (std::fabs(clockwise - 180) < 1) return ImageOrientation::Down;
  if (std::fabs(clockwise - 270) < 1) return ImageOrientation::Left;
  return ImageOrientation::Up;
}

// The YUVJ formats imply full range whatever color_range says; for other formats the frame's own
// range flag decides. The result tells the scaler how to read the source levels.
bool isFullRange(const AVFrame& frame) {
  switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return frame.color_range == AVCOL_RANGE_JPEG;
  }
}

// stream_ points into format_, so it is valid only while format_ is held.
class VideoReader {
 public:
  Status open(const std::string& path) {
    path_ = path;
    if (!ffmpeg::video()) return corrupt("no video decoder: the FFmpeg libraries cannot be loaded");
    quietLibraries();
    // Only the file protocol and the listed demuxers are allowed, so playlists, concatenation
    // lists and URLs are refused at open.
    AVDictionary* options = nullptr;
    av().av_dict_set(&options, "protocol_whitelist", "file", 0);
    av().av_dict_set(&options, "format_whitelist", kContainers, 0);
    AVFormatContext* raw = nullptr;
    // "file:" keeps a name with a colon from being read as a protocol.
    int r = av().avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
    av().av_dict_free(&options);
    // ENOENT, EACCES and EISDIR become file errors carrying the positive errno; any other failure
    // is reported as corrupt.
    if (r < 0) {
      if (r == AVERROR(ENOENT) || r == AVERROR(EACCES) || r == AVERROR(EISDIR))
        return fileError(AVUNERROR(r), FileAccess::Reading, path);
      return corrupt("not a readable video: " + describe(r));
    }
    // The context is owned only once opening has succeeded.
    format_.reset(raw);
    if ((r = av().avformat_find_stream_info(format_.get(), nullptr)) < 0)
      return corrupt("unreadable video streams: " + describe(r));
    const AVCodec* decoder = nullptr;
    // Returns a stream index, or a negative error, and sets the decoder.
    index_ = av().av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (index_ < 0 || !decoder) return corrupt("no decodable video stream");
    stream_ = format_->streams[index_];
    const AVCodecParameters* par = stream_->codecpar;
    // The header's frame size is checked before any frame is decoded.
    if (!Bitmap::isAcceptableSize(par->width, par->height))
      return mediaError(cocoa_error::kFileReadTooLarge,
                        "video frame size " + std::to_string(par->width) + "x" + std::to_string(par->height) +
                            " is empty or too large",
                        path);
    codec_.reset(av().avcodec_alloc_context3(decoder));
    if (!codec_ || av().avcodec_parameters_to_context(codec_.get(), par) < 0)
      return corrupt("video decoder cannot be set up");
    // Makes the decoder refuse a frame larger than the Bitmap limit, even if a later frame differs
    // from the header's size.
    codec_->max_pixels = kMaxBitmapPixels;
    if ((r = av().avcodec_open2(codec_.get(), decoder, nullptr)) < 0)
      return corrupt("video decoder cannot be opened: " + describe(r));
    return {};
  }

  double frameRate() const {
    // avg_frame_rate is preferred and r_frame_rate is the fallback; a non-positive part gives 0.
    // For example, 30000/1001 gives 29.97.
    const AVRational rate = stream_->avg_frame_rate.num ? stream_->avg_frame_rate : stream_->r_frame_rate;
    return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
  }

  // The next frame in the stream's order; none at its end, an error when a
  // frame cannot be converted or there is no memory to decode it into.
  Result<std::optional<Bitmap>> next() {
    std::unique_ptr<AVPacket, PacketFreer> packet(av().av_packet_alloc());
    FramePtr frame(allocateFrame());
    // Allocation failure is an error rather than the end, and it happens before any packet is
    // read, so no frame is lost.
    if (!packet || !frame) return mediaError(cocoa_error::kFileReadUnknown, "no memory for a video frame", path_);
    // What the decoder holds goes out first; only then is more read, so
    // that no packet meets a full decoder.
    for (int read = 0; read < kMaxPackets; ++read) {
      const int r = av().avcodec_receive_frame(codec_.get(), frame.get());
      if (r == 0) {
        auto bitmap = FERRO_TRY(toBitmap(*frame));
        return std::optional<Bitmap>(bitmap.oriented(orientationOf(stream_)));
      }
      // EAGAIN means the decoder wants input. Any other code, or EAGAIN once flushed, ends the
      // stream.
      if (r != AVERROR(EAGAIN) || flushed_) return std::optional<Bitmap>();  // the end
      // At end of file a null packet puts the decoder into draining, and the loop goes back to
      // collect the frames still held.
      if (av().av_read_frame(format_.get(), packet.get()) < 0) {
        flushed_ = true;
        av().avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      // Packets of other streams are dropped unread.
      if (packet->stream_index == index_) av().avcodec_send_packet(codec_.get(), packet.get());
      av().av_packet_unref(packet.get());
    }
    // If kMaxPackets reads yield no frame, the stream is treated as ended.
    return std::optional<Bitmap>();
  }

  VideoInfo info() const {
    VideoInfo info;
    info.orientation = orientationOf(stream_);
    info.pixelSize = {stream_->codecpar->width, stream_->codecpar->height};
    if (swapsAxes(info.orientation)) std::swap(info.pixelSize.width, info.pixelSize.height);
    // duration is in AV_TIME_BASE units (microseconds), so 3000000 gives 3.0 seconds.
    if (format_->duration > 0) info.duration = double(format_->duration) / AV_TIME_BASE;
    return info;
  }

  Result<Bitmap> frameAt(double seconds) {
    const std::int64_t start = stream_->start_time == AV_NOPTS_VALUE ? 0 : stream_->start_time;
    std::int64_t target = start;
    if (seconds > 0) {
      // Converts seconds to stream ticks. For example, 1.0 s with a time base of 1/12800 and a
      // start of 0 gives 12800. The backward seek lands on a keyframe at or before that tick.
      target += av().av_rescale_q(static_cast<std::int64_t>(seconds * AV_TIME_BASE), AV_TIME_BASE_Q, stream_->time_base);
      // The decoder is flushed only after a successful seek; if the seek fails, decoding goes on
      // from the current position.
      if (av().av_seek_frame(format_.get(), index_, target, AVSEEK_FLAG_BACKWARD) >= 0)
        av().avcodec_flush_buffers(codec_.get());
    }
    // For 0 seconds or less there is no seek and no target, so the first frame is returned.
    FramePtr frame = decodeUntil(seconds > 0 ? target : AV_NOPTS_VALUE);
    if (!frame) return corrupt("no video frame could be decoded");
    auto bitmap = FERRO_TRY(toBitmap(*frame));
    return bitmap.oriented(orientationOf(stream_));
  }

 private:
  // The frame on screen at `target`: the last one that starts at or before
  // it (the first frame for AV_NOPTS_VALUE, or when all start later).
  FramePtr decodeUntil(std::int64_t target) {
    std::unique_ptr<AVPacket, PacketFreer> packet(av().av_packet_alloc());
    FramePtr frame(allocateFrame()), shown;
    if (!packet || !frame) return nullptr;
    bool draining = false;
    for (int read = 0; read < kMaxPackets; ++read) {
      if (!draining) {
        if (av().av_read_frame(format_.get(), packet.get()) < 0) {
          draining = true;
          av().avcodec_send_packet(codec_.get(), nullptr);
        } else {
          const bool ours = packet->stream_index == index_;
          if (ours) av().avcodec_send_packet(codec_.get(), packet.get());
          av().av_packet_unref(packet.get());
          // A packet of another stream skips the receive step.
          if (!ours) continue;
        }
      }
      // Drains every frame the decoder has ready before more is read.
      for (;;) {
        if (av().avcodec_receive_frame(codec_.get(), frame.get()) < 0) break;  // needs more input, or the end
        const std::int64_t at = frame->best_effort_timestamp;
        if (target == AV_NOPTS_VALUE || at == AV_NOPTS_VALUE) return frame;
        // With frames at 0, 12800 and 25600 and a target of 15000, the frame at 12800 is returned
        // when 25600 arrives.
        if (at > target) return shown ? std::move(shown) : std::move(frame);
        // The current frame becomes the candidate. On the first pass `frame` is then null and is
        // given a fresh allocation.
        shown.swap(frame);
        if (!frame) frame.reset(allocateFrame());
        // If allocation fails, the best frame so far is returned.
        if (!frame) return shown;
        av().av_frame_unref(frame.get());
      }
      if (draining) break;
    }
    // Reached when every frame starts at or before the target, which returns the last one, or when
    // nothing decoded, which returns null and the caller reports as corrupt.
    return shown;
  }

  // Converts the frame's native pixel format to RGBA at the same size.
  Result<Bitmap> toBitmap(const AVFrame& frame) {
    auto bitmap = FERRO_TRY(Bitmap::create(frame.width, frame.height));
    std::unique_ptr<SwsContext, ScalerFreer> scaler(
        av().scaler->sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
                       frame.height, AV_PIX_FMT_RGBA, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                       nullptr, nullptr));
    if (!scaler) return corrupt("video pixel format cannot be converted");
    const int* coefficients = av().scaler->sws_getCoefficients(frame.colorspace);
    // Source matrix and range come from the frame; the output is the default matrix at full range.
    // Brightness is 0, and contrast and saturation are 1.0 in 16.16 fixed point.
    av().scaler->sws_setColorspaceDetails(scaler.get(), coefficients, isFullRange(frame) ? 1 : 0,
                             av().scaler->sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    // RGBA has a single plane, written using the bitmap's own row stride.
    std::uint8_t* dst[1] = {bitmap.data()};
    const int dstStride[1] = {static_cast<int>(bitmap.bytesPerRow())};
    av().scaler->sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, dst, dstStride);
    return bitmap;
  }

  Error corrupt(std::string what) const {
    return mediaError(cocoa_error::kFileReadCorruptFile, std::move(what), path_);
  }

  std::string path_;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVCodecContext, CodecFreer> codec_;
  AVStream* stream_ = nullptr;
  int index_ = -1;
  bool flushed_ = false;  // the end of the file was reached and the decoder told
};

}  // namespace

// Each call opens the file anew and releases everything on return.
Result<VideoInfo> probeVideo(const std::string& path) {
  VideoReader reader;
  FERRO_TRY(reader.open(path));
  return reader.info();
}

Result<Bitmap> videoFrameAtTime(const std::string& path, double seconds) {
  VideoReader reader;
  FERRO_TRY(reader.open(path));
  return reader.frameAt(seconds);
}

// Keeps VideoReader out of the header.
struct VideoFrameReader::Impl {
  VideoReader reader;
};

// info and frameRate are computed once here, after open has succeeded.
VideoFrameReader::VideoFrameReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  info_ = impl_->reader.info();
  frameRate_ = impl_->reader.frameRate();
}

VideoFrameReader::~VideoFrameReader() = default;

Result<std::unique_ptr<VideoFrameReader>> VideoFrameReader::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  // The reader object is built only after open succeeds, so its constructor always sees an opened
  // stream.
  FERRO_TRY(impl->reader.open(path));
  return std::unique_ptr<VideoFrameReader>(new VideoFrameReader(std::move(impl)));
}

Result<std::optional<Bitmap>> VideoFrameReader::nextFrame() { return impl_->reader.next(); }

// A negative count is stored as 0.
void VideoFrameReader::failFrameAllocationsForTesting(int times) { gFailingFrameAllocations.store(times > 0 ? times : 0); }

Result<Bitmap> thumbnailOfVideoFile(const std::string& path, PixelSize size) {
  // Time 0 selects the first frame.
  auto frame = FERRO_TRY(videoFrameAtTime(path, 0));
  return frame.scaledToFill(size);
}

}  // namespace platform
