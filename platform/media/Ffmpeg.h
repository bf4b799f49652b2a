#pragma once
// FFmpeg's functions for the video reader and the bitmap scaler (internal to
// platform/media), loaded from the shared libraries the first time one is
// asked for rather than linked. Linking them would load FFmpeg and the long
// chain of codec, hardware and X libraries behind it into every program that
// links platform/media, which is nearly all of them, though only a few ever
// scale a picture or read a video.
//
// Easy to get wrong: a table is null when its libraries cannot be loaded
// (not installed, or a function missing); callers report that as a failure
// of the operation, never call through a null table. The libraries loaded
// are those of the major version the headers describe, as the linker would
// have recorded; they stay loaded for the life of the process. Safe from any
// thread.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

namespace platform::ffmpeg {

// X(function) for each function of libswscale the scaler and the video
// reader call.
#define FV_FFMPEG_SCALER_FUNCTIONS(X) \
  X(sws_getContext)                   \
  X(sws_freeContext)                  \
  X(sws_scale)                        \
  X(sws_getCoefficients)              \
  X(sws_setColorspaceDetails)

// X(function) for each function of libavformat, libavcodec and libavutil
// the video reader calls.
#define FV_FFMPEG_VIDEO_FUNCTIONS(X) \
  X(av_log_set_level)                \
  X(av_strerror)                     \
  X(av_dict_set)                     \
  X(av_dict_free)                    \
  X(av_display_rotation_get)         \
  X(av_rescale_q)                    \
  X(av_frame_alloc)                  \
  X(av_frame_free)                   \
  X(av_frame_unref)                  \
  X(av_packet_alloc)                 \
  X(av_packet_free)                  \
  X(av_packet_unref)                 \
  X(av_read_frame)                   \
  X(av_seek_frame)                   \
  X(av_find_best_stream)             \
  X(av_stream_get_side_data)         \
  X(avformat_open_input)             \
  X(avformat_find_stream_info)       \
  X(avformat_close_input)            \
  X(avcodec_alloc_context3)          \
  X(avcodec_free_context)            \
  X(avcodec_parameters_to_context)   \
  X(avcodec_open2)                   \
  X(avcodec_send_packet)             \
  X(avcodec_receive_frame)           \
  X(avcodec_flush_buffers)

#define FV_FFMPEG_POINTER(name) decltype(&::name) name = nullptr;

// libswscale.
struct Scaler {
  FV_FFMPEG_SCALER_FUNCTIONS(FV_FFMPEG_POINTER)
};

// libavformat, libavcodec and libavutil, with the scaler for the frames.
struct Video {
  FV_FFMPEG_VIDEO_FUNCTIONS(FV_FFMPEG_POINTER)
  const Scaler* scaler = nullptr;
};

#undef FV_FFMPEG_POINTER

// The tables, loaded on the first call; null when they cannot be.
const Scaler* scaler();
const Video* video();

}  // namespace platform::ffmpeg
