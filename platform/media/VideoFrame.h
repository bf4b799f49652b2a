#pragma once
// Still frames out of video files, for thumbnails of videos, through
// FFmpeg's demuxers and decoders. Frames come back upright when the video
// says it is to be shown turned (a rotation in its display matrix, as phones
// record it); mirroring is not applied.
//
// Easy to get wrong: a video file comes from outside. Only local files are
// opened, only through the common video containers (MP4/MOV/3GP, AVI,
// Matroska/WebM, MPEG program and transport streams, FLV, ASF), so a file
// cannot make the demuxer fetch a URL or open other files; frame sizes are
// checked against the Bitmap limits before a frame is decoded. Functions
// keep no state and are safe from any thread.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/media/Bitmap.h"

namespace platform {

struct VideoInfo {
  PixelSize pixelSize;   // upright
  double duration = 0;   // seconds; 0 when the container does not say
  ImageOrientation orientation = ImageOrientation::Up;
};

// The video stream's facts, from the headers. Errors: the file error when
// the file is missing; kFileReadCorruptFile when it is not a readable video
// (no video stream, no decoder, a refused container); kFileReadTooLarge for
// a frame size beyond the Bitmap limits.
Result<VideoInfo> probeVideo(const std::string& path);

// The frame shown at `seconds` from the start (the first frame for 0 or
// less; the last one when the video is shorter), upright. Errors as
// probeVideo.
Result<Bitmap> videoFrameAtTime(const std::string& path, double seconds);

// The first frame, filled into `size` as Bitmap::scaledToFill does.
Result<Bitmap> thumbnailOfVideoFile(const std::string& path, PixelSize size);

// The frames of a video one after another, upright, each checked against
// the Bitmap limits before it is decoded into one. One reader belongs to
// one thread at a time.
class VideoFrameReader {
 public:
  // Errors as probeVideo.
  static Result<std::unique_ptr<VideoFrameReader>> open(const std::string& path);
  ~VideoFrameReader();
  VideoFrameReader(const VideoFrameReader&) = delete;
  VideoFrameReader& operator=(const VideoFrameReader&) = delete;

  const VideoInfo& info() const { return info_; }
  // Frames a second as the stream declares them; 0 when it does not say.
  double frameRate() const { return frameRate_; }
  // The next frame; none at the end, an error when it cannot be decoded
  // (or memory for it runs out).
  Result<std::optional<Bitmap>> nextFrame();

  // For tests: the next `times` frame allocations (of any reader) fail, as
  // when memory runs out. 0 ends it.
  static void failFrameAllocationsForTesting(int times);

 private:
  struct Impl;
  explicit VideoFrameReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  VideoInfo info_;
  double frameRate_ = 0;
};

}  // namespace platform
