/*
 * Tests the header list, the parsing of a response head, request defaults and body ownership, and
 * both BodyStream sources. The body tests read through drainBody, which calls open and then the
 * reader until it answers 0 or a negative count. It marks the outcome in the string it returns, so
 * one comparison checks both the bytes and any failure. Files live in a temporary directory, and
 * one test cuts its file after building the stream to show that bytes are read only when a reader
 * runs.
 */
#include "platform/net/UrlRequest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/Data.h"
#include "testing/TemporaryDirectory.h"

namespace platform {
namespace {

TEST(HttpHeadersTest, KeepsOrderAndRepeatsAndComparesNamesWithoutCase) {
  HttpHeaders h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "text/plain");
  h.add("set-cookie", "b=2; Expires=Wed, 09 Jun 2021 10:18:14 GMT");

  // values keeps each repeat separate, while value joins them with ", ".
  EXPECT_EQ(h.values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2; Expires=Wed, 09 Jun 2021 10:18:14 GMT"}));
  EXPECT_EQ(h.value("set-cookie"), "a=1, b=2; Expires=Wed, 09 Jun 2021 10:18:14 GMT");
  EXPECT_EQ(h.fields()[2].first, "Set-Cookie") << "a repeat keeps the first spelling";
  EXPECT_EQ(h.value("X-Missing"), std::nullopt);

  // Calling set on a name present twice leaves one field in the first one's place, so the count
  // drops from 3 to 2.
  h.set("SET-COOKIE", "c=3");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.fields()[0], (HttpHeaders::Field{"Set-Cookie", "c=3"})) << "set replaces in place of the first";
  EXPECT_TRUE(h.remove("content-type"));
  EXPECT_FALSE(h.contains("Content-Type"));
}

TEST(HttpResponseTest, ReadsTypeEncodingAndLengthFromTheFields) {
  struct Case {
    HttpHeaders headers;
    std::string mime;
    std::string encoding;
    std::int64_t length;
  };
  // Each row gives header fields, then the expected type, charset and length. A malformed or
  // negative length, or no fields at all, must leave -1 and empty strings.
  const Case cases[] = {
      {{{"Content-Type", "Text/HTML; Charset=\"UTF-8\""}, {"Content-Length", "42"}}, "text/html", "UTF-8", 42},
      {{{"Content-Type", "application/json"}}, "application/json", "", -1},
      {{{"Content-Length", "12abc"}}, "", "", -1},
      {{{"Content-Length", "-5"}}, "", "", -1},
      {{}, "", "", -1},
  };
  for (const auto& c : cases) {
    HttpResponse r(*Url::parse("http://h/p"), 200, c.headers);
    EXPECT_EQ(r.mimeType(), c.mime);
    EXPECT_EQ(r.textEncodingName(), c.encoding);
    EXPECT_EQ(r.expectedContentLength(), c.length);
  }
}

TEST(UrlRequestTest, DefaultsAndBodies) {
  UrlRequest r(*Url::parse("https://h/"));
  EXPECT_EQ(r.method(), "GET");
  EXPECT_GT(r.timeout(), Duration(0)) << "a request made without a timeout still has one";
  EXPECT_TRUE(r.shouldHandleCookies());
  EXPECT_EQ(r.bodyLength(), 0);

  r.setBody(toBytes("abc"));
  // The copy shares the bytes, so giving it a stream must leave the original's body untouched.
  UrlRequest copy = r;
  EXPECT_EQ(copy.body(), toBytes("abc"));
  EXPECT_EQ(copy.bodyLength(), 3);
  // A stream with an empty open function still counts as a body, one of unknown length.
  copy.setBodyStream(BodyStream{{}, -1});
  EXPECT_TRUE(copy.body().empty()) << "one kind of body at a time";
  EXPECT_EQ(copy.bodyLength(), -1);
  EXPECT_EQ(r.body(), toBytes("abc")) << "copies are independent";
}

TEST(BodyStreamTest, ReadsAFileFromAnOffsetAndRefusesWhatCannotBeRead) {
  fvtest::TemporaryDirectory dir;
  auto path = dir.file("f").string();
  std::ofstream(path) << "0123456789";

  auto stream = BodyStream::fromFile(path, 4);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->length, 6);
  // Opening twice checks that each new reader seeks back to the offset instead of carrying on
  // where the last one stopped.
  for (int attempt = 0; attempt < 2; ++attempt) {  // each open starts over
    auto read = stream->open();
    std::string got;
    std::uint8_t buffer[4];
    while (auto n = read(buffer, sizeof buffer)) got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    EXPECT_EQ(got, "456789");
  }
  // The file has 10 bytes, so offset 11 is past it, while offset 10 would be accepted.
  EXPECT_FALSE(BodyStream::fromFile(path, 11)) << "offset past the end";
  EXPECT_FALSE(BodyStream::fromFile(dir.file("missing").string()));
  EXPECT_FALSE(BodyStream::fromFile(dir.path().string())) << "a directory";
}

// Reads a body the way the network thread does; -1 marks a failed read.
std::string drainBody(const BodyStream& body) {
  // An empty reader, from a source that could not be opened, is reported as not opened.
  auto read = body.open();
  if (!read) return "(not opened)";
  std::string got;
  // A 3-byte buffer forces several reads even for short bodies, which exercises the countdown.
  std::uint8_t buffer[3];
  for (;;) {
    const auto n = read(buffer, sizeof buffer);
    if (n < 0) return got + "(failed)";
    if (n == 0) return got;
    got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
}

TEST(BodyStreamTest, AFileRangeSendsOnlyItsBytesAndFailsWhenTheFileShrinks) {
  fvtest::TemporaryDirectory dir;
  auto path = dir.file("f").string();
  std::ofstream(path) << "0123456789";

  struct Case {
    std::uint64_t offset, length;
    const char* expected;  // nullptr: refused
  };
  // {10, 0} is an empty range at the very end, {6, 5} asks for 5 of the 4 bytes left, and {11, 0}
  // starts past the end.
  const Case cases[] = {{2, 5, "23456"}, {0, 10, "0123456789"}, {10, 0, ""}, {6, 5, nullptr}, {11, 0, nullptr}};
  for (const auto& c : cases) {
    auto body = BodyStream::fromFile(path, c.offset, c.length);
    if (!c.expected) {
      EXPECT_FALSE(body) << c.offset << "+" << c.length;
      continue;
    }
    ASSERT_TRUE(body);
    EXPECT_EQ(body->length, static_cast<std::int64_t>(c.length));
    EXPECT_EQ(drainBody(*body), c.expected);
  }

  // The stream is built over 10 bytes before the file is cut to 5. The reader reads only "4" at
  // offset 4, then gets nothing with 5 bytes still owed, and fails.
  auto body = BodyStream::fromFile(path, 4, 6);
  std::ofstream(path, std::ios::trunc) << "01234";
  EXPECT_EQ(drainBody(*body), "4(failed)");
}

TEST(BodyStreamTest, AnInputStreamBodyIsMadeAfreshForEachSendAndMustReachItsLength) {
  // made counts the factory calls, showing that each drain asks for a new stream.
  int made = 0;
  auto body = BodyStream::fromInputStream(
      [&made] {
        ++made;
        return std::make_shared<MemoryInputStream>(toBytes("abcdefg"));
      },
      7);
  EXPECT_EQ(drainBody(body), "abcdefg");
  EXPECT_EQ(drainBody(body), "abcdefg");
  EXPECT_EQ(made, 2);

  // A 3-byte stream announced as 5 fails when it ends, while a 6-byte one announced as 4 stops at
  // 4 without error.
  auto longer = BodyStream::fromInputStream([] { return std::make_shared<MemoryInputStream>(toBytes("abc")); }, 5);
  EXPECT_EQ(drainBody(longer), "abc(failed)");
  auto shorter = BodyStream::fromInputStream([] { return std::make_shared<MemoryInputStream>(toBytes("abcdef")); }, 4);
  EXPECT_EQ(drainBody(shorter), "abcd");
  auto none = BodyStream::fromInputStream([] { return std::shared_ptr<InputStream>(); }, 1);
  EXPECT_EQ(drainBody(none), "(not opened)");
  // The factory does return a stream, so "(not opened)" here comes from the status check after
  // open, not from a null stream.
  auto failing = BodyStream::fromInputStream([] { return std::make_shared<FileInputStream>("/nonexistent/x"); }, -1);
  EXPECT_EQ(drainBody(failing), "(not opened)");
}

}  // namespace
}  // namespace platform
