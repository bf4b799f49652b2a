#pragma once
// PZProfilePictureView shows the profile picture of one social-network user
// (or page) at the pixel size its width and the screen's scale call for,
// square-cropped by the server or in the picture's own proportions. Without
// a profile id it shows a built-in blank silhouette. It fetches only when
// the id, the cropping or the size class of the request changes, and
// fetches through the client's cached URL connection, so a picture already
// in the disk cache shows without a round trip.
//
// Main thread only. Easy to get wrong: nothing is fetched until the first
// layout or property change; at most one fetch runs, a new one cancels it,
// and a failed fetch keeps the picture shown.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/views/View.h"

namespace platform {
class ImageView;
}

namespace fv {

class PZURLConnection;

// The platform's numbers.
enum class PZProfilePictureCropping { Square = 0, Original = 1 };

class PZProfilePictureView : public platform::View {
 public:
  // The migration bundle the square picture's query names.
  static constexpr const char* kMigrationBundle = "pzsdk:20131212";
  // The largest picture side asked for, in pixels: a larger (or undefined)
  // width asks for this.
  static constexpr int kMaxPictureSide = 4096;

  explicit PZProfilePictureView(platform::Rect frame = {});
  ~PZProfilePictureView() override;
  // A view with the cropping set, then the id (which refreshes at once).
  static std::shared_ptr<PZProfilePictureView> create(std::optional<std::string> profileID,
                                                      PZProfilePictureCropping cropping,
                                                      platform::Rect frame = {});

  const std::optional<std::string>& profileID() const { return profileID_; }
  // The same non-empty id again does nothing; anything else refreshes.
  void setProfileID(std::optional<std::string> profileID);
  PZProfilePictureCropping pictureCropping() const { return cropping_; }
  void setPictureCropping(PZProfilePictureCropping cropping);

  // The picture URL's query for the current width and cropping:
  // "type=small|normal|large" uncropped, exact pixel sides when square.
  std::string imageQueryParamString() const;
  const std::optional<std::string>& previousImageQueryParamString() const { return previousQuery_; }
  // Whether a fetch is running.
  bool isFetching() const { return connection_ != nullptr; }
  const std::shared_ptr<platform::ImageView>& imageView() const { return imageView_; }

  platform::Size intrinsicContentSize() const { return bounds().size; }
  void layoutSubviews() override;

  // Prepares the class before any screen uses it: reads the main screen's
  // scale, which every view then uses for the life of the process.
  static void loadClass();
  // The screen scale is read once per process; tests that change the
  // screen read it again.
  static void resetScreenScale();

 private:
  void refreshImage(bool force);
  void startFetch(const std::string& query);
  // Cancels the running fetch; an answer still coming is ignored.
  void cancelFetch();
  void ensureImageViewContentMode();

  std::optional<std::string> profileID_;
  PZProfilePictureCropping cropping_ = PZProfilePictureCropping::Square;
  std::optional<std::string> previousQuery_;
  std::shared_ptr<PZURLConnection> connection_;
  // Counts fetches started, so that the answer of one cancelled or replaced
  // is told apart from the current one's.
  unsigned fetchGeneration_ = 0;
  unsigned answeredGeneration_ = 0;
  std::shared_ptr<platform::ImageView> imageView_;
};

}  // namespace fv
