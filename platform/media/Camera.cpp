/*
 * Implements the simulated camera: three frame sources (one picture, a cycling list, a looping
 * video file) feed a process-wide CaptureDevice slot held under a mutex, and a CaptureSession
 * pulls frames from its input's source on main run loop timers. Each timer works out from the
 * monotonic clock and the rate which frame index is due, pulls and reports the missed ones as
 * dropped, scales the due one to the preset size, converts it from RGBA to BGRA, then calls the
 * frame-shown listener and the delegate. A source error stops the session, keeps the error and
 * posts a notification. System sounds only hand out and forget ids under their own mutex.
 */
#include "platform/media/Camera.h"

#include <atomic>
#include <cmath>
#include <set>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Try.h"
#include "platform/media/MediaError.h"
#include "platform/media/VideoFrame.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileHandle.h"

namespace platform {

namespace {

constexpr double kDefaultFrameRate = 30;

// Any rate that is not finite or not in (0, 240] becomes 30: NaN, 0, -5 and 300 all give 30, while
// 24 stays 24.
double usableRate(double rate) { return std::isfinite(rate) && rate > 0 && rate <= 240 ? rate : kDefaultFrameRate; }

class StillSource : public CaptureFrameSource {
 public:
  StillSource(Bitmap picture, double rate) : picture_(std::move(picture)), rate_(usableRate(rate)) {}
  double frameRate() const override { return rate_; }
  PixelSize frameSize() const override { return picture_.size(); }
  // Returns the same picture on every call and never fails.
  Result<Bitmap> nextFrame() override { return picture_; }

 private:
  Bitmap picture_;
  double rate_;
};

class ListSource : public CaptureFrameSource {
 public:
  ListSource(std::vector<Bitmap> pictures, double rate) : pictures_(std::move(pictures)), rate_(usableRate(rate)) {}
  double frameRate() const override { return rate_; }
  // The size is taken from the first picture; an empty list reports a zero size.
  PixelSize frameSize() const override { return pictures_.empty() ? PixelSize{} : pictures_.front().size(); }
  Result<Bitmap> nextFrame() override {
    // An empty list fails on every call, which stops any session reading it.
    if (pictures_.empty()) return mediaError(cocoa_error::kFileReadCorruptFile, "the camera's list of pictures is empty");
    const Bitmap& frame = pictures_[next_];
    // Wraps around: with three pictures the indices served are 0, 1, 2, 0, and so on.
    next_ = (next_ + 1) % pictures_.size();
    return frame;
  }

 private:
  std::vector<Bitmap> pictures_;
  double rate_;
  std::size_t next_ = 0;
};

class VideoSource : public CaptureFrameSource {
 public:
  VideoSource(std::string path, std::unique_ptr<VideoFrameReader> reader)
      : path_(std::move(path)), reader_(std::move(reader)) {}
  // Checked through usableRate on each call, so a reader that reports no rate or a zero rate gives
  // 30.
  double frameRate() const override { return usableRate(reader_->frameRate()); }
  PixelSize frameSize() const override { return reader_->info().pixelSize; }
  Result<Bitmap> nextFrame() override {
    // FERRO_TRY returns the reader's error from this method; an empty result means the reader
    // reached the end of the stream.
    if (auto frame = FERRO_TRY(reader_->nextFrame())) return std::move(*frame);
    // The end: from the start again.
    reader_ = FERRO_TRY(VideoFrameReader::open(path_));
    // After reopening, a second empty result means the file has no frames at all, so this errors
    // instead of reopening again on the next call.
    if (auto frame = FERRO_TRY(reader_->nextFrame())) return std::move(*frame);
    return mediaError(cocoa_error::kFileReadCorruptFile, "the video has no frames", path_);
  }

 private:
  std::string path_;
  std::unique_ptr<VideoFrameReader> reader_;
};

// The single camera slot of the process; the mutex lets installFrameSource and defaultDevice run
// on any thread.
struct Camera {
  Mutex mutex;
  std::shared_ptr<CaptureDevice> device GUARDED_BY(mutex);
};

Camera& camera() {
  static Camera c;
  return c;
}

// BGRA rows of an RGBA bitmap.
Bytes toBgra(const Bitmap& bitmap) {
  // Copies height × bytesPerRow bytes, so row padding and stride are kept, then swaps bytes 0 and
  // 2 of each 4-byte pixel. An 8-pixel row of 32 bytes gets eight swaps.
  Bytes out(bitmap.data(), bitmap.data() + static_cast<std::size_t>(bitmap.height()) * bitmap.bytesPerRow());
  for (std::size_t i = 0; i + 3 < out.size(); i += 4) std::swap(out[i], out[i + 2]);
  return out;
}

}  // namespace

std::shared_ptr<CaptureFrameSource> stillFrameSource(Bitmap picture, double frameRate) {
  return std::make_shared<StillSource>(std::move(picture), frameRate);
}

std::shared_ptr<CaptureFrameSource> frameListSource(std::vector<Bitmap> pictures, double frameRate) {
  return std::make_shared<ListSource>(std::move(pictures), frameRate);
}

// Opening the reader here makes a file that cannot be opened fail at creation, before any session
// runs.
Result<std::shared_ptr<CaptureFrameSource>> videoFileFrameSource(const std::string& path) {
  auto reader = FERRO_TRY(VideoFrameReader::open(path));
  return std::shared_ptr<CaptureFrameSource>(std::make_shared<VideoSource>(path, std::move(reader)));
}

// --- Device

std::shared_ptr<CaptureDevice> CaptureDevice::defaultDevice() {
  // Returns a copy of the shared pointer, so a caller keeps its device even after another source
  // is installed.
  MutexLock lock(camera().mutex);
  return camera().device;
}

void CaptureDevice::installFrameSource(std::shared_ptr<CaptureFrameSource> source) {
  MutexLock lock(camera().mutex);
  // Each install makes a new device. Sessions that already hold the old device keep reading the
  // old source.
  camera().device = source ? std::make_shared<CaptureDevice>(std::move(source)) : nullptr;
}

// "High" is not in the table, so it gives nullopt, as does any unknown name.
std::optional<PixelSize> sizeOfPreset(const std::string& preset) {
  struct Known {
    const char* name;
    PixelSize size;
  } static constexpr kPresets[] = {
      {kCaptureSessionPresetMedium, {480, 360}},       {kCaptureSessionPresetLow, {192, 144}},
      {kCaptureSessionPreset640x480, {640, 480}},      {kCaptureSessionPreset1280x720, {1280, 720}},
      {kCaptureSessionPresetiFrame960x540, {960, 540}},
  };
  for (const auto& known : kPresets)
    if (preset == known.name) return known.size;
  return std::nullopt;
}

bool CaptureDevice::supportsSessionPreset(const std::string& preset) const {
  // "High" fits any source, because it delivers the source's own size.
  if (preset == kCaptureSessionPresetHigh) return true;
  const auto size = sizeOfPreset(preset);
  const PixelSize own = source_->frameSize();
  // An unknown name fails. Both sides must fit: for a 960×540 source, 1280x720 fails, while
  // iFrame960x540 and Medium (480×360) pass.
  return size && size->width <= own.width && size->height <= own.height;
}

Bitmap VideoSampleBuffer::toBitmap() const {
  auto bitmap = Bitmap::create(width, height);
  // When a bitmap of the sample's size cannot be created, a 1×1 bitmap is returned instead.
  if (!bitmap) return *Bitmap::create(1, 1);
  for (int y = 0; y < height; ++y) {
    // Source rows are read at the sample's bytesPerRow, and destination rows come from row(y), so
    // the two strides may differ.
    const std::uint8_t* from = bgra.data() + static_cast<std::size_t>(y) * bytesPerRow;
    std::uint8_t* to = bitmap->row(y);
    for (int x = 0; x < width; ++x, from += 4, to += 4) {
      // Swaps blue and red back, the reverse of toBgra.
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
      to[3] = from[3];
    }
  }
  return *bitmap;
}

// --- Session

namespace {

// Main thread only, as the sessions themselves.
std::function<void(const CaptureSession&)>& frameShownListener() {
  // Allocated and never destroyed, so it stays usable during static destruction.
  static auto* const listener = new std::function<void(const CaptureSession&)>();
  return *listener;
}

}  // namespace

void CaptureSession::setFrameShownListener(std::function<void(const CaptureSession&)> listener) {
  frameShownListener() = std::move(listener);
}

CaptureSession::CaptureSession() = default;

CaptureSession::~CaptureSession() {
  // Cancels the pending delivery; the timer's callback also holds only a weak pointer to the
  // session.
  if (timer_) timer_->invalidate();
}

bool CaptureSession::canSetSessionPreset(const std::string& preset) const {
  // Without an input, any known preset is accepted; with one, the device must also support it.
  if (preset != kCaptureSessionPresetHigh && !sizeOfPreset(preset)) return false;
  return !input_ || input_->supportsSessionPreset(preset);
}

bool CaptureSession::setSessionPreset(const std::string& preset) {
  if (!canSetSessionPreset(preset)) return false;
  preset_ = preset;
  return true;
}

bool CaptureSession::addInput(std::shared_ptr<CaptureDevice> device) {
  if (!canAddInput(device)) return false;
  input_ = std::move(device);
  // A preset that was set before this input and that the input cannot give falls back to "High".
  if (!input_->supportsSessionPreset(preset_)) preset_ = kCaptureSessionPresetHigh;
  return true;
}

bool CaptureSession::addOutput(std::shared_ptr<CaptureVideoDataOutput> output) {
  // Only one output is taken, and null is refused.
  if (!output || output_) return false;
  output_ = std::move(output);
  return true;
}

PixelSize CaptureSession::outputSize() const {
  // Relies on input_ being set; it is called only from deliverDue, which checks that.
  if (auto size = sizeOfPreset(preset_)) return *size;
  return input_->source()->frameSize();
}

void CaptureSession::startRunning() {
  // Starting again begins at index 0 from a new start time and clears the last error.
  if (running_ || !input_) return;
  running_ = true;
  error_.reset();
  started_ = Clock::current()->monotonicNow();
  nextIndex_ = 0;
  // Frame 0 is due at once, so the timer waits zero and fires on the next turn of the loop.
  scheduleNext();
}

void CaptureSession::stopRunning() {
  running_ = false;
  // The member is cleared before invalidating, so timer_ is null while invalidate runs.
  if (timer_) std::exchange(timer_, nullptr)->invalidate();
}

void CaptureSession::scheduleNext() {
  const double rate = input_->source()->frameRate();
  // Frame n is due at started + n / rate: at 10 frames a second, frame 3 is due at 0.3 s. When the
  // time has already passed, the wait is clamped to zero.
  const MonoTime due = started_ + Duration(static_cast<double>(nextIndex_) / rate);
  const Duration wait = std::max(Duration(0), due - Clock::current()->monotonicNow());
  // The weak pointer keeps the timer from holding the session alive. The session must be owned by
  // a shared_ptr, since otherwise this pointer is empty and no frame is ever delivered.
  timer_ = RunLoop::main()->schedule(wait, [weak = weak_from_this()] {
    if (auto session = weak.lock()) session->deliverDue();
  });
}

void CaptureSession::deliverDue() {
  // A turn of the loop run from inside the delegate: the frame handled
  // there is still being handled, so the one due now is late.
  if (!running_ || delivering_ || !input_) return;
  // Keeps the session alive while the listener or the delegate drops what may be the last outside
  // owner.
  auto self = shared_from_this();
  auto source = input_->source();
  const double rate = source->frameRate();
  const double elapsed = (Clock::current()->monotonicNow() - started_).count();
  // The epsilon keeps float error from losing a frame: 0.3 s × 10 can compute as 2.9999999, which
  // floors to 2 without it but to 3 with it.
  const auto due = static_cast<std::int64_t>(std::floor(elapsed * rate + 1e-9));
  // The timer fired before the next frame was due, so it is scheduled again.
  if (due < nextIndex_) return scheduleNext();
  auto delegate = output_ ? output_->sampleBufferDelegate() : nullptr;
  // The frames that fell due while the last one was handled are dropped.
  for (; nextIndex_ < due; ++nextIndex_) {
    auto skipped = source->nextFrame();
    if (!skipped.ok()) return fail(skipped.error());
    if (delegate) delegate->didDropSampleBuffer(*output_, nextIndex_);
    // The delegate may have stopped the session from inside didDropSampleBuffer.
    if (!running_) return;
  }
  auto frame = source->nextFrame();
  if (!frame.ok()) return fail(frame.error());
  Bitmap picture = std::move(*frame);
  const PixelSize size = outputSize();
  if (picture.size() != size) {
    auto scaled = picture.scaledToFill(size);
    if (!scaled) return fail(scaled.error());
    picture = std::move(*scaled);
  }
  VideoSampleBuffer sample;
  sample.width = picture.width();
  sample.height = picture.height();
  sample.bytesPerRow = picture.bytesPerRow();
  sample.bgra = toBgra(picture);
  sample.index = nextIndex_;
  // The presentation time comes from the index and not from the clock, so dropped frames still
  // advance it.
  sample.presentationTime = static_cast<double>(nextIndex_) / rate;
  // latest_ is set before the listener runs, so the listener sees this frame.
  latest_ = std::move(picture);
  ++nextIndex_;
  // Calls a copy of the listener, so a listener that replaces itself during the call is not
  // destroyed while it runs.
  if (auto listener = frameShownListener()) listener(*this);
  if (!running_) return;
  if (delegate) {
    delivering_ = true;
    delegate->didOutputSampleBuffer(*output_, sample);
    delivering_ = false;
  }
  if (running_) scheduleNext();
}

void CaptureSession::fail(Error error) {
  // Stops before recording the error, because stopRunning leaves error_ alone and only
  // startRunning clears it.
  logf("Camera: the capture stopped: %@", error.localizedDescription());
  stopRunning();
  error_ = error;
  NotificationCenter::defaultCenter().post(kCaptureSessionRuntimeErrorNotification, this,
                                           Dictionary{{kCaptureSessionErrorKey, error.localizedDescription()}});
}

// --- System sounds

namespace {

struct Sounds {
  Mutex mutex;
  std::set<SystemSoundId> ids GUARDED_BY(mutex);
  // Ids start at 1 and only grow; a disposed id is never handed out again.
  SystemSoundId next GUARDED_BY(mutex) = 1;
};

Sounds& sounds() {
  static Sounds s;
  return s;
}

}  // namespace

Result<SystemSoundId> createSystemSound(const std::string& path) {
  // Only checks that the file opens for reading; its contents are not read.
  FERRO_TRY(FileHandle::openForReading(path));
  MutexLock lock(sounds().mutex);
  const SystemSoundId id = sounds().next++;
  sounds().ids.insert(id);
  return id;
}

// Does nothing for any id, known or not.
void playSystemSound(SystemSoundId) {}

void disposeSystemSound(SystemSoundId id) {
  MutexLock lock(sounds().mutex);
  // Erasing an unknown or already disposed id does nothing.
  sounds().ids.erase(id);
}

}  // namespace platform
