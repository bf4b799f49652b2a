#pragma once
// The camera stand-in: a capture device exists only while a program or test
// has installed a frame source (one picture, a list of pictures, or a video
// file read through the video reader); a capture session joins it to a
// video data output, which hands 32-bit BGRA frames to its delegate on the
// main thread at the source's rate, on the platform clock (tests move a
// manual clock), one at a time. A frame that falls due while the delegate
// is still handling the one before is dropped, and the delegate told, as a
// capture output that discards late frames does. Session presets name the
// frame size delivered ("High": the source's own).
//
// There is no torch and no shutter: hasTorch() is false, and system sounds
// (SystemSound) load a file's name and play nothing.
//
// Easy to get wrong: frames from an outside video are checked against the
// Bitmap limits before they are decoded; a source that fails stops the
// session, which posts kCaptureSessionRuntimeErrorNotification with the
// error and delivers nothing more. Sessions, devices and outputs belong to
// the main thread; installing a source is safe from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/media/Bitmap.h"

namespace platform {

class RunLoop;
class Timer;
class VideoFrameReader;

// --- Frame sources

class CaptureFrameSource {
 public:
  virtual ~CaptureFrameSource() = default;
  // Frames a second.
  virtual double frameRate() const = 0;
  // The size of the frames (as the first one is).
  virtual PixelSize frameSize() const = 0;
  // The next frame; an Error ends the capture.
  virtual Result<Bitmap> nextFrame() = 0;
};

// One picture, over and over.
std::shared_ptr<CaptureFrameSource> stillFrameSource(Bitmap picture, double frameRate = 30);
// Pictures in order, from the first again after the last.
std::shared_ptr<CaptureFrameSource> frameListSource(std::vector<Bitmap> pictures, double frameRate = 30);
// A video file's frames at its own rate (30 a second when it does not say),
// from its start again at its end. Errors as VideoFrameReader::open.
Result<std::shared_ptr<CaptureFrameSource>> videoFileFrameSource(const std::string& path);

// --- Device

// The platform's numbers.
enum class TorchMode { Off = 0, On = 1, Auto = 2 };

class CaptureDevice {
 public:
  // The camera; null while no frame source is installed.
  static std::shared_ptr<CaptureDevice> defaultDevice();
  // Installs the source the camera shows (null removes the camera).
  static void installFrameSource(std::shared_ptr<CaptureFrameSource> source);

  explicit CaptureDevice(std::shared_ptr<CaptureFrameSource> source) : source_(std::move(source)) {}
  const std::string& uniqueId() const { return id_; }
  std::string localizedName() const { return "Back Camera"; }
  const std::shared_ptr<CaptureFrameSource>& source() const { return source_; }
  // Whether frames of the preset's size can be made: a size no larger than
  // the source's either way, or "High".
  bool supportsSessionPreset(const std::string& preset) const;

  bool hasTorch() const { return false; }
  bool isTorchModeSupported(TorchMode mode) const { return mode == TorchMode::Off; }
  TorchMode torchMode() const { return TorchMode::Off; }
  // False for every mode but Off: there is no torch.
  bool setTorchMode(TorchMode mode) { return mode == TorchMode::Off; }

 private:
  std::shared_ptr<CaptureFrameSource> source_;
  std::string id_ = "camera.back";
};

// --- Presets

inline constexpr const char* kCaptureSessionPresetHigh = "High";
inline constexpr const char* kCaptureSessionPresetMedium = "Medium";  // 480 x 360
inline constexpr const char* kCaptureSessionPresetLow = "Low";        // 192 x 144
inline constexpr const char* kCaptureSessionPreset640x480 = "640x480";
inline constexpr const char* kCaptureSessionPreset1280x720 = "1280x720";
inline constexpr const char* kCaptureSessionPresetiFrame960x540 = "iFrame960x540";
// The frame size of a preset; nullopt for "High" (the source's) and for a
// name that is no preset.
std::optional<PixelSize> sizeOfPreset(const std::string& preset);

// --- Output

// One frame as delivered: 32-bit BGRA, rows top to bottom.
struct VideoSampleBuffer {
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  Bytes bgra;
  // Seconds since the session started, by the frame's place in the stream.
  double presentationTime = 0;
  // The frame's number since the session started (dropped ones counted).
  std::int64_t index = 0;
  // The frame back as an RGBA bitmap.
  Bitmap toBitmap() const;
};

class CaptureVideoDataOutput;

class CaptureVideoDataOutputDelegate {
 public:
  virtual ~CaptureVideoDataOutputDelegate() = default;
  virtual void didOutputSampleBuffer(CaptureVideoDataOutput&, const VideoSampleBuffer&) {}
  // A frame fell due while the one before was being handled.
  virtual void didDropSampleBuffer(CaptureVideoDataOutput&, std::int64_t /*index*/) {}
};

class CaptureVideoDataOutput {
 public:
  // Frames come on the main thread.
  void setSampleBufferDelegate(std::weak_ptr<CaptureVideoDataOutputDelegate> delegate) {
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<CaptureVideoDataOutputDelegate> sampleBufferDelegate() const { return delegate_.lock(); }
  // Late frames are always discarded here; the setting is kept for callers.
  bool alwaysDiscardsLateVideoFrames() const { return discardsLate_; }
  void setAlwaysDiscardsLateVideoFrames(bool on) { discardsLate_ = on; }

 private:
  std::weak_ptr<CaptureVideoDataOutputDelegate> delegate_;
  bool discardsLate_ = true;
};

// --- Session

// Posted on the default notification center, the session as sender, the
// error's description under kCaptureSessionErrorKey (the error itself is
// the session's lastError()).
inline constexpr const char* kCaptureSessionRuntimeErrorNotification = "CaptureSessionRuntimeErrorNotification";
inline constexpr const char* kCaptureSessionErrorKey = "CaptureSessionErrorKey";

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  CaptureSession();
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  const std::string& sessionPreset() const { return preset_; }
  bool canSetSessionPreset(const std::string& preset) const;
  // False (and unchanged) for a preset the input cannot give.
  bool setSessionPreset(const std::string& preset);

  bool canAddInput(const std::shared_ptr<CaptureDevice>& device) const { return device && !input_; }
  bool addInput(std::shared_ptr<CaptureDevice> device);
  void removeInput() { input_.reset(); }
  const std::shared_ptr<CaptureDevice>& input() const { return input_; }
  bool addOutput(std::shared_ptr<CaptureVideoDataOutput> output);
  void removeOutput() { output_.reset(); }
  const std::shared_ptr<CaptureVideoDataOutput>& output() const { return output_; }

  // Starts delivering (nothing without an input); the first frame comes on
  // the next turn of the main loop.
  void startRunning();
  void stopRunning();
  bool isRunning() const { return running_; }
  // Why the session stopped by itself, if it did.
  const std::optional<Error>& lastError() const { return error_; }
  // The last frame delivered, for a preview; nullopt before the first.
  const std::optional<Bitmap>& latestFrame() const { return latest_; }

  // Heard on the main thread at every frame a session delivers, once its
  // latestFrame() is that frame and before its delegate reads it: what
  // records the screen listens here, so a scanner that reads its first
  // frame and closes at once is still kept as it looked. One listener for
  // the process (main thread only); an empty function removes it.
  static void setFrameShownListener(std::function<void(const CaptureSession&)> listener);

 private:
  PixelSize outputSize() const;
  void scheduleNext();
  void deliverDue();
  void fail(Error error);

  std::string preset_ = kCaptureSessionPresetHigh;
  std::shared_ptr<CaptureDevice> input_;
  std::shared_ptr<CaptureVideoDataOutput> output_;
  bool running_ = false;
  bool delivering_ = false;
  MonoTime started_{};
  std::int64_t nextIndex_ = 0;  // the next frame of the source
  std::shared_ptr<Timer> timer_;
  std::optional<Error> error_;
  std::optional<Bitmap> latest_;
};

// --- System sounds: loaded by name, never heard.

using SystemSoundId = std::uint32_t;
// An id for the sound file at `path`; the file error when it cannot be read.
Result<SystemSoundId> createSystemSound(const std::string& path);
// Plays nothing: the machine has no speaker to speak of. Unknown ids are ignored.
void playSystemSound(SystemSoundId id);
void disposeSystemSound(SystemSoundId id);

}  // namespace platform
