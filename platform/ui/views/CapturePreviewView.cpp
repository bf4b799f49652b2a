/*
 * Draws the capture session's latest frame, scaled into the view's bounds according to the chosen
 * gravity. printedText reports that frame's pixel size for text dumps of the screen.
 */
#include "platform/ui/views/CapturePreviewView.h"

#include "platform/core/Format.h"
#include "platform/media/Camera.h"
#include "platform/media/Image.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace platform {

CapturePreviewView::CapturePreviewView(Rect frame, std::shared_ptr<CaptureSession> session)
    : View(frame), session_(std::move(session)) {
  setBackgroundColor(Color::black());
  setClipsToBounds(true);
}

void CapturePreviewView::draw(GraphicsContext& context, const Rect&) {
  // With no session or no frame, nothing is drawn and the black background shows.
  if (!session_ || !session_->latestFrame()) return;
  const Image picture(*session_->latestFrame(), Screen::main().scale());
  // Resize stretches the frame, ResizeAspect fits it, and anything else, including the default,
  // fills the view.
  const ContentMode mode = gravity_ == VideoGravity::Resize         ? ContentMode::ScaleToFill
                           : gravity_ == VideoGravity::ResizeAspect ? ContentMode::ScaleAspectFit
                                                                    : ContentMode::ScaleAspectFill;
  context.drawImage(picture, placeContent(picture.size(), bounds(), mode));
}

std::string CapturePreviewView::printedText() const {
  if (!session_ || !session_->latestFrame()) return "camera preview (no picture)";
  const PixelSize size = session_->latestFrame()->size();
  return format("camera preview %dx%d", size.width, size.height);
}

}  // namespace platform
