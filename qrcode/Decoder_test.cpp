#include "qrcode/Decoder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "qrcode/QrcodeTestSupport.h"
#include "qrcode/ZembraEncoder.h"

namespace fv {
namespace {

const std::string kDecoderLink = "https://ferrovane.example/d/8KQ2-7HXW-PL4M";

// Everything a delegate hears, in order.
struct DecoderLog : DecoderDelegate {
  std::vector<std::string> events;
  std::vector<platform::Point> points;
  void decoderWillDecodeImage(Decoder&, const platform::Bitmap&, const GreyImage& subset) override {
    events.push_back("will " + std::to_string(subset.width) + "x" + std::to_string(subset.height));
  }
  void decoderDidDecodeImage(Decoder&, const platform::Bitmap&, const GreyImage&,
                             const TwoDDecoderResult& result) override {
    events.push_back("did " + result.text());
    points = result.points();
  }
  void decoderFailedToDecodeImage(Decoder&, const platform::Bitmap&, const GreyImage&,
                                  const std::string& reason) override {
    events.push_back("failed " + reason);
  }
};

// Reads a fixed text, or throws what it is told to.
struct FixedReader : FormatReader {
  enum class Throws { Nothing, ReaderFailure, BadArgument, Other };
  explicit FixedReader(std::string text, Throws throws = Throws::Nothing)
      : FormatReader(Formats::QRCode), text(std::move(text)), throws(throws) {}
  std::optional<TwoDDecoderResult> decode(const LuminanceBuffer&,
                                          const std::shared_ptr<ResultPointCallback>&) const override {
    switch (throws) {
      case Throws::ReaderFailure: throw ReaderException("not found");
      case Throws::BadArgument: throw std::invalid_argument("bad");
      case Throws::Other: throw 42;
      case Throws::Nothing: break;
    }
    if (text.empty()) return std::nullopt;
    return TwoDDecoderResult(text, {{1, 2}});
  }
  std::string text;
  Throws throws;
};

class DecoderTest : public ::testing::Test {
 protected:
  ~DecoderTest() override { fvtest::pumpMainLoop(); }

  std::shared_ptr<Decoder> decoder(std::vector<std::shared_ptr<FormatReader>> readers) {
    auto d = std::make_shared<Decoder>();
    d->setReaders(std::move(readers));
    d->setDelegate(log);
    return d;
  }
  static std::shared_ptr<const platform::Bitmap> picture(platform::Bitmap bitmap) {
    return std::make_shared<const platform::Bitmap>(std::move(bitmap));
  }
  static std::shared_ptr<const platform::Bitmap> codePicture(int width, int height, int x, int y, int side = 200) {
    const auto code = ZembraEncoder::encode(kDecoderLink, side);
    return picture(fvtest::frameWithCode(width, height, &*code, x, y));
  }

  std::shared_ptr<DecoderLog> log = std::make_shared<DecoderLog>();
};

TEST_F(DecoderTest, SubsetSizeFollowsTheCrop) {
  const struct {
    int cropW, cropH;
    int width, height;
    std::size_t bytesPerRow;
  } cases[] = {
      {300, 300, 300, 300, 304},   // nothing enlarged
      {720, 720, 360, 360, 368},   // smaller side down to 360
      {900, 600, 540, 360, 544},
      {301, 400, 301, 400, 304},   // rows padded to 16 bytes
      {1, 1, 1, 1, 16},
  };
  for (const auto& c : cases) {
    auto d = decoder({});
    d->decodeImage(picture(fvtest::frameWithCode(c.cropW + 20, c.cropH + 10)), {20, 10, double(c.cropW), double(c.cropH)});
    SCOPED_TRACE(std::to_string(c.cropW) + "x" + std::to_string(c.cropH));
    EXPECT_EQ(d->subsetWidth(), c.width);
    EXPECT_EQ(d->subsetHeight(), c.height);
    EXPECT_EQ(d->subsetBytesPerRow(), c.bytesPerRow);
  }
}

TEST_F(DecoderTest, SubsetPutsTheCropAtTheOriginInGrey) {
  platform::Bitmap image = fvtest::frameWithCode(40, 30);
  image.fillRect(10, 5, 4, 3, {0, 0, 0, 255});        // black at the crop's corner
  image.fillRect(20, 15, 1, 1, {255, 0, 0, 255});     // red inside
  const auto grey = greySubset(image, {10, 5, 20, 20});
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->at(0, 0), 0);
  EXPECT_EQ(grey->at(3, 2), 0);
  EXPECT_EQ(grey->at(4, 0), 255);
  EXPECT_EQ(grey->at(0, 3), 255);
  EXPECT_GT(grey->at(10, 10), 60);  // red is a middling grey
  EXPECT_LT(grey->at(10, 10), 90);
  // Scaled down, each grey pixel takes the one under its centre.
  platform::Bitmap big = fvtest::frameWithCode(720, 720);
  big.fillRect(0, 0, 720, 360, {0, 0, 0, 255});
  const auto half = greySubset(big, {0, 0, 720, 720});
  EXPECT_EQ(half->at(0, 179), 0);
  EXPECT_EQ(half->at(359, 180), 255);
}

TEST_F(DecoderTest, CropIsClippedToThePicture) {
  // A crop hanging over the right and bottom edges reads only what is there.
  auto d = decoder({std::make_shared<QRCodeReader>()});
  EXPECT_TRUE(d->decodeImage(codePicture(300, 260, 40, 30), {-20, -40, 400, 400}));
  EXPECT_EQ(d->subsetWidth(), 300);
  EXPECT_EQ(d->subsetHeight(), 260);
  // Nothing of the crop inside the picture, or no width: no read, a failure.
  for (platform::Rect crop : {platform::Rect(400, 0, 100, 100), platform::Rect(10, 10, 0, 50)}) {
    auto empty = decoder({std::make_shared<FixedReader>("never")});
    EXPECT_FALSE(empty->decodeImage(codePicture(300, 260, 40, 30), crop));
    EXPECT_EQ(empty->subsetWidth(), 0);
  }
  fvtest::pumpMainLoop();
  ASSERT_EQ(log->events.size(), 4u);
  EXPECT_EQ(log->events[2], "failed Decoder BarcodeDetectionFailure");
  EXPECT_EQ(log->events[3], "failed Decoder BarcodeDetectionFailure");
}

TEST_F(DecoderTest, ReadsAnEncodedLinkAndReportsLater) {
  auto d = decoder({std::make_shared<QRCodeReader>()});
  ASSERT_TRUE(d->decodeImage(codePicture(480, 360, 140, 80), {90, 30, 300, 300}));
  EXPECT_EQ(log->events, std::vector<std::string>{"will 300x300"});  // nothing before the call returns
  fvtest::pumpMainLoop();
  ASSERT_EQ(log->events.size(), 2u);
  EXPECT_EQ(log->events[1], "did " + kDecoderLink);
  // The corners, in grey-buffer pixels: the code lies at 50..250 there.
  ASSERT_EQ(log->points.size(), 4u);
  for (const auto& p : log->points) {
    EXPECT_GE(p.x, 45);
    EXPECT_LE(p.x, 255);
    EXPECT_GE(p.y, 45);
    EXPECT_LE(p.y, 255);
  }
}

TEST_F(DecoderTest, NoCodeIsAFailureReportedLater) {
  auto d = decoder({std::make_shared<QRCodeReader>(), std::make_shared<MultiFormatReader>()});
  EXPECT_FALSE(d->decodeImage(picture(fvtest::frameWithCode(300, 300))));
  EXPECT_EQ(log->events.size(), 1u);
  fvtest::pumpMainLoop();
  EXPECT_EQ(log->events.back(), "failed Decoder BarcodeDetectionFailure");
}

TEST_F(DecoderTest, LastSuccessWinsAndThrowingReadersAreSkipped) {
  using T = FixedReader::Throws;
  platform::LogCapture capture;
  auto d = decoder({std::make_shared<FixedReader>("first"), std::make_shared<FixedReader>("", T::ReaderFailure),
                    std::make_shared<FixedReader>("second"), std::make_shared<FixedReader>("", T::BadArgument),
                    std::make_shared<FixedReader>(""), std::make_shared<FixedReader>("", T::Other)});
  EXPECT_TRUE(d->decodeImage(picture(fvtest::frameWithCode(50, 50))));
  fvtest::pumpMainLoop();
  EXPECT_EQ(log->events.back(), "did second");
  // Only the exception nobody expects is logged.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"Caught unknown exception!"});
}

TEST_F(DecoderTest, ReportsForADelegateThatIsGoneAreDropped) {
  auto d = decoder({std::make_shared<FixedReader>("text")});
  EXPECT_TRUE(d->decodeImage(picture(fvtest::frameWithCode(50, 50))));
  std::weak_ptr<DecoderLog> gone = log;
  const auto events = log->events;
  log.reset();
  d.reset();  // the report keeps the decoder and its picture alive
  EXPECT_TRUE(gone.expired());
  fvtest::pumpMainLoop();  // nothing to tell, nothing read after it was freed
  EXPECT_EQ(events.size(), 1u);
}

TEST(TwoDDecoderResultTest, CopyAndDescription) {
  auto result = TwoDDecoderResult::resultWithText("key", {{1, 2}, {3, 4}});
  auto copy = result->copy();
  EXPECT_NE(copy.get(), result.get());
  EXPECT_EQ(copy->text(), "key");
  EXPECT_EQ(copy->points(), result->points());
  const std::string description = result->description();
  EXPECT_EQ(description.rfind("<TwoDDecoderResult: 0x", 0), 0u) << description;
  EXPECT_EQ(description.substr(description.size() - 5), "> key");
}

TEST(FormatReaderTest, RegistryHoldsOneMultiFormatReaderAndEachReaderOnce) {
  const auto before = FormatReader::formatReaders();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front()->formats(), FormatReader::Formats::All);
  auto qr = std::make_shared<QRCodeReader>();
  FormatReader::registerFormatReader(qr);
  FormatReader::registerFormatReader(qr);
  EXPECT_EQ(FormatReader::formatReaders().size(), before.size() + 1);
}

}  // namespace
}  // namespace fv
