/*
 * Checks the profile picture view at two levels. The first is the query string derived from width,
 * scale and cropping, computed without a server. The second is fetching against a graph service
 * fixture that records each picture request and can fail or hold replies. The fetch tests run at
 * screen scale 2 and wait for isFetching to turn false. They then compare the recorded request
 * targets and the pixel size of the image shown.
 */
#include "social/views/PZProfilePictureView.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/media/Image.h"
#include "platform/ui/views/ImageView.h"
#include "social/SocialTestSupport.h"
#include "social/views/PZImages.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::PZProfilePictureCropping;
using fv::PZProfilePictureView;

// --- The query: no server needed.

struct PictureQueryCase {
  const char* name;
  double width;
  double scale;
  PZProfilePictureCropping cropping;
  const char* query;
};

// Each expected query traces through picturePixelSide: 51 points at 2x is 102 pixels, past 100, so
// large; NaN gives side 0, which is small uncropped and 0 by 0 when square; infinity and 1e300
// clamp to 4096.
const PictureQueryCase kPictureQueryCases[] = {
    {"small at 1x", 50, 1, PZProfilePictureCropping::Original, "type=small"},
    {"normal at 2x", 50, 2, PZProfilePictureCropping::Original, "type=normal"},
    {"large at 2x", 51, 2, PZProfilePictureCropping::Original, "type=large"},
    {"normal up to 100 pixels", 100, 1, PZProfilePictureCropping::Original, "type=normal"},
    {"square in pixels", 50, 2, PZProfilePictureCropping::Square, "width=100&height=100&migration_bundle=pzsdk:20131212"},
    {"fractions truncated", 50.7, 1, PZProfilePictureCropping::Square, "width=50&height=50&migration_bundle=pzsdk:20131212"},
    {"zero width", 0, 2, PZProfilePictureCropping::Square, "width=0&height=0&migration_bundle=pzsdk:20131212"},
    {"NaN width", std::nan(""), 2, PZProfilePictureCropping::Square, "width=0&height=0&migration_bundle=pzsdk:20131212"},
    {"NaN width uncropped", std::nan(""), 2, PZProfilePictureCropping::Original, "type=small"},
    {"infinite width", std::numeric_limits<double>::infinity(), 2, PZProfilePictureCropping::Square,
     "width=4096&height=4096&migration_bundle=pzsdk:20131212"},
    {"huge width", 1e300, 2, PZProfilePictureCropping::Square, "width=4096&height=4096&migration_bundle=pzsdk:20131212"},
};

TEST(PZProfilePictureViewQueryTest, TheQueryFollowsTheWidthTheScaleAndTheCropping) {
  for (const auto& c : kPictureQueryCases) {
    SCOPED_TRACE(c.name);
    // Each case runs under its own screen scale.
    fvtest::ScopedScreenScale screen(c.scale);
    // No id is set, so nothing is fetched while the query is checked.
    auto view = std::make_shared<PZProfilePictureView>();
    view->setPictureCropping(c.cropping);
    view->setBounds(platform::Rect{0, 0, c.width, 50});
    EXPECT_EQ(view->imageQueryParamString(), c.query);
  }
}

TEST(PZProfilePictureViewQueryTest, TheScreenScaleIsReadOnceWhenTheClassLoads) {
  fvtest::ScopedScreenScale screen(1.0);
  // The scale is read here at 1.0, and the later change to 2.0 is not seen, so 50 points stays 50
  // pixels, which is small.
  PZProfilePictureView::loadClass();
  platform::Screen::main().setScale(2.0);
  auto view = std::make_shared<PZProfilePictureView>(platform::Rect{0, 0, 50, 50});
  view->setPictureCropping(PZProfilePictureCropping::Original);
  EXPECT_EQ(view->imageQueryParamString(), "type=small");
}

// --- Against the graph service.

class PZProfilePictureViewTest : public fvtest::GraphServiceClientTest {
 protected:
  // Every test in this fixture runs at scale 2, so a 50-point view asks for 100 pixels.
  fvtest::ScopedScreenScale screen{2.0};

  // The picture requests the graph host saw, as sent.
  std::vector<std::string> pictureRequests() {
    std::vector<std::string> targets;
    // Keeps only requests whose path ends in /picture and returns each target with its query, in
    // the order the host received them.
    for (const auto& entry : graph.requests().entries()) {
      if (entry.path.ends_with("/picture")) targets.push_back(entry.target);
    }
    return targets;
  }
  static bool fetched(const PZProfilePictureView& view) {
    // True once no fetch is running and false if the main loop gives up first; the tests assert on
    // it before they check any results.
    return fvtest::runMainLoopUntil([&] { return !view.isFetching(); });
  }
  static platform::PixelSize shownPixels(const PZProfilePictureView& view) {
    const auto& image = view.imageView()->image();
    // An empty pixel size stands for no image at all.
    return image ? image->pixelSize() : platform::PixelSize{};
  }
};

TEST_F(PZProfilePictureViewTest, LayoutFetchesThePictureOfItsSizeClassOnce) {
  auto view = PZProfilePictureView::create(std::string(kGraphUserId), PZProfilePictureCropping::Original,
                                           platform::Rect{0, 0, 50, 50});
  ASSERT_TRUE(fetched(*view));
  // 50 points at 2x is 100 pixels, so normal, and the service's picture for that class is 100 by
  // 100 pixels.
  EXPECT_EQ(pictureRequests(), (std::vector<std::string>{"/1001/picture?type=normal"}));
  EXPECT_EQ(shownPixels(*view), (platform::PixelSize{100, 100}));

  view->setNeedsLayout();
  view->layoutIfNeeded();
  // 48 points is 96 pixels, still normal, so this layout sends no request.
  view->setFrame(platform::Rect{0, 0, 48, 48});  // still "normal"
  view->layoutIfNeeded();
  EXPECT_FALSE(view->isFetching());
  EXPECT_EQ(pictureRequests().size(), 1u);

  // 120 points is 240 pixels, which is large, but only the next layout refreshes the query.
  view->setFrame(platform::Rect{0, 0, 120, 120});
  EXPECT_FALSE(view->isFetching()) << "a frame change waits for the next layout";
  view->layoutIfNeeded();
  ASSERT_TRUE(fetched(*view));
  EXPECT_EQ(pictureRequests().back(), "/1001/picture?type=large");
  EXPECT_EQ(shownPixels(*view), (platform::PixelSize{200, 200}));
}

TEST_F(PZProfilePictureViewTest, TheSameIdSetTwiceFetchesOnce) {
  auto view = std::make_shared<PZProfilePictureView>(platform::Rect{0, 0, 50, 50});
  view->setProfileID(std::string(kGraphUserId));
  // The second call finds the same id and returns before refreshing.
  view->setProfileID(std::string(kGraphUserId));
  ASSERT_TRUE(fetched(*view));
  // The layout finds the same query the id's refresh used, so it sends nothing more.
  view->layoutIfNeeded();
  EXPECT_EQ(pictureRequests(), (std::vector<std::string>{
                                   "/1001/picture?width=100&height=100&migration_bundle=pzsdk:20131212"}));
  EXPECT_EQ(shownPixels(*view), (platform::PixelSize{100, 100}));
}

TEST_F(PZProfilePictureViewTest, NoIdShowsTheBlankPictureOfTheCropping) {
  struct Case {
    PZProfilePictureCropping cropping;
    platform::PixelSize blank;
  };
  // The blank pictures are built in: the portrait one is 200 by 240 pixels and the square one is
  // 200 by 200.
  for (const auto& c : {Case{PZProfilePictureCropping::Original, {200, 240}},
                        Case{PZProfilePictureCropping::Square, {200, 200}}}) {
    auto view = PZProfilePictureView::create(std::nullopt, c.cropping, platform::Rect{0, 0, 50, 50});
    view->layoutIfNeeded();
    EXPECT_EQ(shownPixels(*view), c.blank);
    EXPECT_FALSE(view->isFetching());
  }
  // Neither view requested a picture.
  EXPECT_TRUE(pictureRequests().empty());
}

TEST_F(PZProfilePictureViewTest, AnIdIsOneEscapedPathSegmentAndDotNamesShowTheBlankPicture) {
  auto view = PZProfilePictureView::create(std::string("a/b?c"), PZProfilePictureCropping::Original,
                                           platform::Rect{0, 0, 50, 50});
  ASSERT_TRUE(fetched(*view));
  // The slash and the question mark are escaped, so the id stays a single path segment.
  EXPECT_EQ(pictureRequests(), (std::vector<std::string>{"/a%2Fb%3Fc/picture?type=normal"}));

  for (const char* id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    // Each id differs from the one before it, so each refreshes; none is a path segment, so the
    // blank portrait shows and no request is sent.
    view->setProfileID(std::string(id));
    EXPECT_FALSE(view->isFetching());
    EXPECT_EQ(shownPixels(*view), (platform::PixelSize{200, 240}));
  }
  EXPECT_EQ(pictureRequests().size(), 1u);
}

TEST_F(PZProfilePictureViewTest, AFailedFetchKeepsTheLastPicture) {
  auto view = PZProfilePictureView::create(std::string(kGraphUserId), PZProfilePictureCropping::Original,
                                           platform::Rect{0, 0, 50, 50});
  ASSERT_TRUE(fetched(*view));
  const auto shown = view->imageView()->image();
  ASSERT_TRUE(shown);

  view->setProfileID(std::string("4040"));  // nobody: the service answers 404 with an error object
  ASSERT_TRUE(fetched(*view));
  // The very same shared image object is still shown, not a new one.
  EXPECT_EQ(view->imageView()->image(), shown);

  // The next picture request for this user fails with status 500, and the picture already shown
  // must survive it.
  graph.routeFaults("GET", "1001/picture").failNext(1, 500);
  view->setProfileID(std::string(kGraphUserId));
  ASSERT_TRUE(fetched(*view));
  EXPECT_EQ(view->imageView()->image(), shown);
}

TEST_F(PZProfilePictureViewTest, ANewFetchCancelsTheRunningOneWhoseAnswerIsIgnored) {
  graph.addUser({"2002", "Bo"});
  // Replies for this user's picture are held until release(), so the first fetch is still running
  // when the id changes.
  auto& held = graph.routeFaults("GET", "1001/picture").holdReplies();
  auto view = PZProfilePictureView::create(std::string(kGraphUserId), PZProfilePictureCropping::Original,
                                           platform::Rect{0, 0, 50, 50});
  ASSERT_TRUE(held.waitUntilHeld(1, std::chrono::seconds(10)));
  // Cancels the held fetch and starts one for the second user.
  view->setProfileID(std::string("2002"));
  ASSERT_TRUE(fetched(*view));
  const auto shown = view->imageView()->image();
  // The held answer now reaches a handler whose generation is stale, so the second user's picture
  // must stay.
  held.release();
  fvtest::GraphServiceClientTest::settle();
  EXPECT_EQ(view->imageView()->image(), shown);
}

TEST_F(PZProfilePictureViewTest, AViewReleasedDuringItsFetchIsLeftAlone) {
  auto view = PZProfilePictureView::create(std::string(kGraphUserId), PZProfilePictureCropping::Original,
                                           platform::Rect{0, 0, 50, 50});
  // The fetch is still running when create returns, so the last reference goes while the
  // connection is pending; the test passes if the later answer finds no view and does nothing.
  ASSERT_TRUE(view->isFetching());
  view.reset();
  fvtest::GraphServiceClientTest::settle();
}

TEST_F(PZProfilePictureViewTest, ASmallViewFitsThePictureAndALargeOneCentresIt) {
  struct Case {
    double side;
    platform::ContentMode mode;
  };
  // The square blank is 200 pixels on a side; the expected modes show that a 200-point view is not
  // strictly larger than it and a 300-point view is.
  fvtest::ScopedScreenScale oneX(1.0);
  for (const auto& c : {Case{40, platform::ContentMode::ScaleAspectFit}, Case{200, platform::ContentMode::ScaleAspectFit},
                        Case{300, platform::ContentMode::Center}}) {
    SCOPED_TRACE(c.side);
    auto view = PZProfilePictureView::create(std::nullopt, PZProfilePictureCropping::Square,
                                             platform::Rect{0, 0, c.side, c.side});
    EXPECT_EQ(view->imageView()->contentMode(), c.mode);
  }
}

}  // namespace
