/*
 * Sizes a profile picture request from the view's width and the screen scale, then either fetches
 * that picture or shows a built-in blank silhouette. The property setters force a refresh, while
 * layoutSubviews refreshes only when the computed query differs from previousQuery_. Each fetch
 * takes a new fetchGeneration_, and its completion handler holds only a weak pointer and drops any
 * answer whose generation is no longer current. So at most one connection_ is kept, and only its
 * answer can change imageView_. The screen scale is cached for the whole process in one atomic.
 */
#include "social/views/PZProfilePictureView.h"

#include <atomic>
#include <cmath>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "platform/media/Image.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/ImageView.h"
#include "social/base/PZError.h"
#include "social/base/PZUtility.h"
#include "social/requests/PZRequest.h"
#include "social/requests/PZURLConnection.h"
#include "social/views/PZImages.h"

namespace fv {

namespace {

// The cached screen scale; 0 means it has not been read yet, and resetScreenScale puts it back to
// 0.
std::atomic<double>& profilePictureScreenScale() {
  static std::atomic<double> scale{0};
  return scale;
}

// Reads the main screen's scale on first use and returns the cached value after that, so a later
// change to the screen goes unseen until resetScreenScale.
double screenScaleReadOnce() {
  auto& scale = profilePictureScreenScale();
  if (scale.load() == 0) scale.store(platform::Screen::main().scale());
  return scale.load();
}

// The picture's side in pixels for a width in points. The product can be
// anything a frame holds (NaN, infinite, negative, huge), and converting
// such a value to an integer is undefined, so it is brought into range
// first.
int picturePixelSide(double width, double scale) {
  const double pixels = width * scale;
  // NaN and negative infinity give 0, and positive infinity gives the largest side.
  if (!std::isfinite(pixels)) return std::isinf(pixels) && pixels > 0 ? PZProfilePictureView::kMaxPictureSide : 0;
  if (pixels <= 0) return 0;
  // Truncates toward zero after clamping: 50.7 points at 1x gives 50, and 1e300 at 2x gives 4096.
  return static_cast<int>(std::min(pixels, static_cast<double>(PZProfilePictureView::kMaxPictureSide)));
}

}  // namespace

PZProfilePictureView::PZProfilePictureView(platform::Rect frame) : View(frame) {
  // The image view fills the bounds and resizes with the view, so only its content mode needs
  // setting later.
  imageView_ = std::make_shared<platform::ImageView>(nullptr, bounds());
  imageView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  setAutoresizesSubviews(true);
  setClipsToBounds(true);
  addSubview(imageView_);
}

// Cancels any running connection when the view goes away.
PZProfilePictureView::~PZProfilePictureView() { cancelFetch(); }

std::shared_ptr<PZProfilePictureView> PZProfilePictureView::create(std::optional<std::string> profileID,
                                                                   PZProfilePictureCropping cropping,
                                                                   platform::Rect frame) {
  // The cropping is set before the id, so the fetch the id starts already uses the final cropping;
  // with no id yet, a cropping refresh only shows the blank picture.
  auto view = std::make_shared<PZProfilePictureView>(frame);
  view->setPictureCropping(cropping);
  view->setProfileID(std::move(profileID));
  return view;
}

// Forces the one-time scale read, so every later view shares that value.
void PZProfilePictureView::loadClass() { screenScaleReadOnce(); }

void PZProfilePictureView::resetScreenScale() { profilePictureScreenScale().store(0); }

void PZProfilePictureView::setProfileID(std::optional<std::string> profileID) {
  // Returns early only when the old and the new id are both present and equal; nullopt followed by
  // nullopt still refreshes and shows the blank again.
  if (profileID_ && profileID && *profileID_ == *profileID) return;
  profileID_ = std::move(profileID);
  refreshImage(true);
}

void PZProfilePictureView::setPictureCropping(PZProfilePictureCropping cropping) {
  if (cropping_ == cropping) return;
  cropping_ = cropping;
  refreshImage(true);
}

std::string PZProfilePictureView::imageQueryParamString() const {
  const int side = picturePixelSide(bounds().size.width, screenScaleReadOnce());
  if (cropping_ == PZProfilePictureCropping::Original) {
    // Size classes by pixel side: up to 50 is small, 51 to 100 is normal, and above 100 is large;
    // 50 points at 2x is 100 pixels, so normal.
    if (side < 51) return "type=small";
    if (side < 101) return "type=normal";
    return "type=large";
  }
  // A square crop asks for the exact side in both dimensions, e.g. 50 points at 2x gives
  // width=100&height=100.
  return platform::format("width=%d&height=%d&migration_bundle=%@", side, side, kMigrationBundle);
}

void PZProfilePictureView::layoutSubviews() {
  // Not forced: a layout refetches only when the size class or the pixel side changed, so repeated
  // layouts at one size send nothing.
  refreshImage(false);
  View::layoutSubviews();
}

void PZProfilePictureView::refreshImage(bool force) {
  const std::string query = imageQueryParamString();
  // With the query unchanged, only the content mode is redone, since the bounds may have changed
  // within the same size class.
  if (!force && previousQuery_ == query) {
    ensureImageViewContentMode();
    return;
  }
  // An id that is no graph path segment ("", "." or "..") names nobody:
  // it shows the blank picture rather than asking for another path.
  const auto segment = profileID_ ? PZRequest::graphPathSegment(*profileID_) : std::nullopt;
  if (segment) {
    startFetch(query);
  } else {
    cancelFetch();
    imageView_->setImage(cropping_ == PZProfilePictureCropping::Original
                             ? PZProfilePictureViewBlankProfilePortraitPNG::image()
                             : PZProfilePictureViewBlankProfileSquarePNG::image());
    ensureImageViewContentMode();
  }
  // Recorded even when the blank picture was shown, so a relayout at the same size does not redo
  // that work.
  previousQuery_ = query;
}

void PZProfilePictureView::cancelFetch() {
  // Increments first, so a callback from any earlier fetch sees a newer generation and is ignored;
  // connection_ is emptied before cancel(), so isFetching is false at once.
  ++fetchGeneration_;
  if (auto running = std::move(connection_)) running->cancel();
}

void PZProfilePictureView::startFetch(const std::string& query) {
  cancelFetch();
  // At least 1 here, because cancelFetch has just incremented it, so it never matches the initial
  // answeredGeneration_ of 0.
  const unsigned generation = fetchGeneration_;
  const std::string address = platform::format("%@/%@/picture?%@", PZUtility::buildPlazaUrlWithPre("https://graph."),
                                               *PZRequest::graphPathSegment(*profileID_), query);
  const auto url = platform::Url::parse(address);
  // An address that does not parse starts no fetch; the earlier picture stays and isFetching is
  // false.
  if (!url) return;
  // Held weakly so a pending connection does not keep the view alive; once the view is gone, the
  // handler returns at once.
  std::weak_ptr<PZProfilePictureView> weakView =
      std::static_pointer_cast<PZProfilePictureView>(shared_from_this());
  auto connection = PZURLConnection::create(
      *url, [weakView, generation](PZURLConnection&, const std::optional<platform::Error>& error,
                                   const std::optional<platform::HttpResponse>&, const PZURLConnection::Body& data) {
        auto view = weakView.lock();
        if (!view) return;
        if (generation != view->fetchGeneration_) {
          // A fetch this view replaced or cancelled: its answer is stale.
          if (!error || error->code() != static_cast<long>(PZErrorCode::Cancelled)) {
            platform::logf("PZConditionalLog: %@", "Inconsistent connection state");
          }
          return;
        }
        // Marks this generation as answered; startFetch checks it to tell that the answer arrived
        // before create() returned.
        view->answeredGeneration_ = generation;
        view->connection_ = nullptr;
        // An error, an empty body, or bytes that do not decode all leave the current picture
        // shown.
        if (error || !data) return;
        if (auto image = platform::Image::fromData(*data)) {
          view->imageView_->setImage(std::make_shared<const platform::Image>(std::move(*image)));
          view->ensureImageViewContentMode();
        }
      });
  // A cached answer has already arrived, inside create(): nothing runs.
  if (answeredGeneration_ != generation) connection_ = std::move(connection);
}

void PZProfilePictureView::ensureImageViewContentMode() {
  const auto& image = imageView_->image();
  const platform::Size imageSize = image ? image->size() : platform::Size{0, 0};
  const platform::Size viewSize = bounds().size;
  // Centres the image only when the view is strictly larger than it in both dimensions and fits it
  // otherwise; with no image the size is 0 by 0, so any non-empty view centres.
  imageView_->setContentMode(viewSize.width > imageSize.width && viewSize.height > imageSize.height
                                 ? platform::ContentMode::Center
                                 : platform::ContentMode::ScaleAspectFit);
}

}  // namespace fv
