/*
 * Checks the multipart body against both exact bytes and a separate multipart parser. The parser
 * reads the body with the body's own contentType(), so a switched boundary is followed. The cases
 * cover plain form values and their log lines, image and data parts, a boundary clash arising in
 * the first or a later part, and part names holding quotes or line breaks.
 */
#include "social/requests/PZRequestBody.h"

#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "platform/media/Image.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "testing/plaza/MultipartForm.h"

using namespace fv;

namespace {

std::string bodyText(const PZRequestBody& body) { return std::string(body.data().begin(), body.data().end()); }

class PZRequestBodyTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;

  // Developer-error logging is enabled here because the part-name test expects the skipped-name
  // line in the captured log.
  void SetUp() override { PZSettings::setLoggingBehavior({kPZLoggingBehaviorPZRequests, kPZLoggingBehaviorDeveloperErrors}); }

  std::vector<fvtest::MultipartPart> parsed(const PZRequestBody& body) {
    // Parsed with the body's own contentType(), not mimeContentType(), so bodies whose boundary
    // switched still parse. A parse failure prints the raw body and yields no parts, which fails
    // the caller's size check.
    auto parts = fvtest::parseMultipartForm(body.contentType(), body.data());
    EXPECT_TRUE(parts) << bodyText(body);
    return parts ? *parts : std::vector<fvtest::MultipartPart>{};
  }
};

TEST_F(PZRequestBodyTest, FormValuesWriteTheExactBytesAndLogLines) {
  PZRequestBody body;
  PZLogger logger(kPZLoggingBehaviorPZRequests);
  ASSERT_TRUE(body.appendWithKeyFormValue("a", "1", &logger));
  ASSERT_TRUE(body.appendWithKeyFormValue("b", "2", &logger));

  const std::string b = "3i2ndDfv2rTHiSisAbouNdArYfORhtTPEefj3q2f";
  // The body opens with a delimiter line, and each part ends with CRLF and the delimiter that
  // would open a next part; there is no closing "--".
  EXPECT_EQ(bodyText(body),
            "--" + b + "\r\n" +
                "Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b + "\r\n" +
                "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--" + b + "\r\n");
  EXPECT_EQ(PZRequestBody::mimeContentType(), "multipart/form-data; boundary=" + b);
  EXPECT_EQ(body.contentType(), PZRequestBody::mimeContentType());
  EXPECT_EQ(logger.contents(), "\n    a:\t1\n    b:\t2");
  // A body with no parts has no bytes, since the opening delimiter is written only with the first
  // part.
  EXPECT_TRUE(PZRequestBody().data().empty());
}

TEST_F(PZRequestBodyTest, ImageAndDataPartsCarryTheirFileNameTypeAndBytes) {
  auto bitmap = platform::Bitmap::create(40, 30);
  ASSERT_TRUE(bitmap);
  platform::Image image(*bitmap);
  // 3000 bytes of "-" after a CR look like the start of a delimiter yet never hold the boundary.
  // They log as 2 kB by integer division (3000 / 1024).
  platform::Bytes raw(3000, 0x2d);  // '-' bytes, like a delimiter's start
  raw[0] = '\r';

  PZRequestBody body;
  PZLogger logger(kPZLoggingBehaviorPZRequests);
  ASSERT_TRUE(body.appendWithKeyImageValue("picture", image, &logger));
  ASSERT_TRUE(body.appendWithKeyDataValue("file", platform::ByteView(raw), &logger));

  auto parts = parsed(body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "picture");
  EXPECT_EQ(parts[0].fileName, "picture");
  EXPECT_EQ(parts[0].contentType, "image/jpeg");
  auto decoded = platform::Image::fromData(parts[0].content);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->bitmap().width(), 40);
  EXPECT_EQ(parts[1].fileName, "file");
  EXPECT_EQ(parts[1].contentType, "content/unknown");
  EXPECT_EQ(parts[1].content, raw);
  // The JPEG size depends on the encoder, so the expected image size is taken from the parsed
  // part.
  EXPECT_EQ(logger.contents(), platform::format("\n    picture:\t<Image - %lu kB>\n    file:\t<Data - 2 kB>",
                                                parts[0].content.size() / 1024));
}

// A part holding the boundary would end early at the receiver: the body
// moves to a boundary no part holds, whichever part brought the clash.
TEST_F(PZRequestBodyTest, APartHoldingTheBoundaryMovesTheWholeBodyToAFreshOne) {
  const std::string fixed(PZRequestBody::kBoundary);
  const std::string clash = "before\r\n--" + fixed + "\r\nafter";
  struct Case {
    const char* what;
    bool clashFirst;
    bool asData;
  } cases[] = {{"first form value", true, false}, {"later form value", false, false}, {"later data", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PZRequestBody body;
    auto addClash = [&] {
      return c.asData ? body.appendWithKeyDataValue("x", platform::ByteView(clash), nullptr)
                      : body.appendWithKeyFormValue("x", std::string_view(clash), nullptr);
    };
    if (c.clashFirst) {
      ASSERT_TRUE(addClash());
    }
    ASSERT_TRUE(body.appendWithKeyFormValue("plain", "1", nullptr));
    if (!c.clashFirst) {
      ASSERT_TRUE(addClash());
    }

    // Only the boundary text changes: its length stays that of kBoundary, and the content type
    // names the new boundary.
    EXPECT_NE(body.boundary(), fixed);
    EXPECT_EQ(body.boundary().size(), fixed.size());
    EXPECT_EQ(body.contentType(), "multipart/form-data; boundary=" + body.boundary());
    auto parts = parsed(body);
    ASSERT_EQ(parts.size(), 2u);
    const auto& clashPart = c.clashFirst ? parts[0] : parts[1];
    const auto& plainPart = c.clashFirst ? parts[1] : parts[0];
    EXPECT_EQ(clashPart.text(), clash);
    EXPECT_EQ(plainPart.text(), "1");
  }
}

TEST_F(PZRequestBodyTest, PartNamesCannotBreakOutOfTheirHeader) {
  platform::LogCapture log;
  PZRequestBody body;
  // A quote in the name is kept as %22, so the part is accepted and parsed under that name.
  ASSERT_TRUE(body.appendWithKeyFormValue("say \"hi\"", "v", nullptr));
  for (const char* name : {"a\r\nContent-Type: text/html", "b\nc", "d\r"}) {
    // Each form of line break (CRLF, bare LF and bare CR) makes the append fail without writing
    // anything, leaving one part.
    EXPECT_FALSE(body.appendWithKeyFormValue(name, "w", nullptr)) << name;
  }
  EXPECT_TRUE(log.contains("PZRequestBody: a part name holding a line break was skipped"));
  auto parts = parsed(body);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "say %22hi%22");
  EXPECT_EQ(parts[0].text(), "v");
}

}  // namespace
