#pragma once
// CapturePreviewView shows what a capture session's camera sees: the latest
// frame the session delivered, placed by the view's gravity (filling the
// view by default, as a scanner's viewfinder does). It reads the frame when
// it is drawn, so it always shows the newest one. Main thread only.

#include <memory>

#include "platform/ui/views/View.h"

namespace platform {

class CaptureSession;

// The platform's choices of how a frame fills the view.
enum class VideoGravity { ResizeAspect, ResizeAspectFill, Resize };

class CapturePreviewView : public View {
 public:
  explicit CapturePreviewView(Rect frame = {}, std::shared_ptr<CaptureSession> session = nullptr);

  const std::shared_ptr<CaptureSession>& session() const { return session_; }
  void setSession(std::shared_ptr<CaptureSession> session) { session_ = std::move(session); }
  VideoGravity videoGravity() const { return gravity_; }
  void setVideoGravity(VideoGravity gravity) { gravity_ = gravity; }

  void draw(GraphicsContext& context, const Rect& rect) override;
  // "camera preview 480x360", or "(no picture)" before the first frame.
  std::string printedText() const override;

 private:
  std::shared_ptr<CaptureSession> session_;
  VideoGravity gravity_ = VideoGravity::ResizeAspectFill;
};

}  // namespace platform
