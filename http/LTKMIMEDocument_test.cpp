/*
 * Tests the multipart body, its boundary choice and part search, and the two streams behind it:
 * the gather stream that reads pieces in sequence and the read monitor that reports each read to a
 * delegate. Boundary tests seed the document so numbered candidates are predictable. The fetch
 * tests send bodies through LTKHTTPFetcher to a loopback server, one of them through a 307
 * redirect, and compare what arrives byte for byte with the stream's own output.
 */
#include "http/LTKMIMEDocument.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/HttpTestSupport.h"
#include "http/LTKGatherInputStream.h"
#include "http/LTKHTTPFetcher.h"
#include "http/LTKReadMonitorInputStream.h"
#include "platform/core/Data.h"
#include "platform/runtime/RunLoop.h"
#include "testing/LoopbackServer.h"

namespace fv {
namespace {

using platform::Bytes;
using platform::StreamEvent;

std::shared_ptr<const Bytes> mimeTestBytes(std::string_view text) {
  return std::make_shared<const Bytes>(text.begin(), text.end());
}

// Reads a stream to its end in blocks of `block` bytes.
std::string readMimeStream(platform::InputStream& stream, std::size_t block = 5) {
  std::string out;
  std::vector<std::uint8_t> buffer(block);
  for (;;) {
    const std::ptrdiff_t n = stream.read(buffer.data(), buffer.size());
    // Zero means the end and a negative count an error; both stop reading, so an error just yields
    // a shorter string.
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
  }
  return out;
}

// Keeps every event in order and the stream that sent the latest one.
struct RecordedStreamEvents : platform::StreamDelegate {
  std::vector<StreamEvent> events;
  platform::Stream* source = nullptr;
  void streamHandleEvent(platform::Stream& stream, StreamEvent event) override {
    source = &stream;
    events.push_back(event);
  }
};

TEST(LTKMIMEDocumentTest, OnePartGivesExactBytesAndLength) {
  LTKMIMEDocument doc;
  doc.addPartWithHeaders({{"Content-Type", "text/plain"}, {"a", "b"}}, mimeTestBytes("hi"));
  auto body = doc.generateInputStream();
  // "a" comes before "Content-Type" because names sort case-blind, and the body opens with the
  // CRLF of the separator.
  const std::string expected = "\r\n--END_OF_PART\r\na: b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--END_OF_PART--\r\n";
  EXPECT_EQ(body.boundary, "END_OF_PART");
  EXPECT_EQ(body.length, expected.size());
  body.stream->open();
  EXPECT_EQ(readMimeStream(*body.stream), expected);
}

TEST(LTKMIMEDocumentTest, BoundaryAvoidsWhatThePartsHold) {
  struct Case {
    const char* name;
    std::vector<std::string> bodies;
    std::string expectedBoundary;
  };
  // With seed 1 the numbered candidates are 00000001 ... 00000009, and the
  // fall-back takes the next two numbers.
  std::string allTen = "END_OF_PART";
  // One body holding the base and all nine numbered candidates, so every checked candidate
  // collides.
  for (int i = 1; i <= 9; ++i) allTen += " END_OF_PART_0000000" + std::to_string(i);
  const Case cases[] = {
      {"no parts", {}, "END_OF_PART"},
      {"base in a body", {"x END_OF_PART y"}, "END_OF_PART_00000001"},
      {"base and first number", {"END_OF_PART", "END_OF_PART_00000001"}, "END_OF_PART_00000002"},
      {"all ten collide", {allTen}, "0000000a_pellor_0000000b"},
  };
  for (const auto& c : cases) {
    LTKMIMEDocument doc;
    doc.seedRandomWith(1);
    for (const auto& b : c.bodies) doc.addPartWithHeaders({}, mimeTestBytes(b));
    EXPECT_EQ(doc.uniqueBoundary(), c.expectedBoundary) << c.name;
  }
}

// Seed 7: the base collides with the header value, so the first numbered candidate, 00000007, is
// chosen.
TEST(LTKMIMEDocumentTest, BoundaryInAHeaderCountsToo) {
  LTKMIMEDocument doc;
  doc.seedRandomWith(7);
  doc.addPartWithHeaders({{"X-Note", "END_OF_PART"}}, mimeTestBytes("plain"));
  EXPECT_EQ(doc.uniqueBoundary(), "END_OF_PART_00000007");
}

// The only part holds the base, so each call falls to a random numbered candidate; two draws are
// expected to differ.
TEST(LTKMIMEDocumentTest, UnseededBoundaryIsRandomAndStillChecked) {
  LTKMIMEDocument doc;
  doc.addPartWithHeaders({}, mimeTestBytes("END_OF_PART"));
  const std::string a = doc.uniqueBoundary();
  const std::string b = doc.uniqueBoundary();
  EXPECT_EQ(a.rfind("END_OF_PART_", 0), 0u);
  EXPECT_EQ(a.size(), std::string("END_OF_PART_").size() + 8);
  EXPECT_NE(a, b);
}

TEST(LTKMIMEDocumentTest, DocumentWithoutPartsIsTheTerminatorAlone) {
  LTKMIMEDocument doc;
  auto body = doc.generateInputStream();
  body.stream->open();
  EXPECT_EQ(readMimeStream(*body.stream), "\r\n--END_OF_PART--\r\n");
  // 19 = 2 for CRLF + 2 for "--" + 11 for END_OF_PART + 2 for "--" + 2 for CRLF.
  EXPECT_EQ(body.length, 19u);
}

TEST(LTKMIMEDocumentTest, PartSearchFindsSequencesAtEveryPlace) {
  LTKMIMEPart part({{"K", "v"}}, mimeTestBytes("abcabd"));
  auto has = [&](std::string_view s) {
    return part.containsBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(has("abd"));  // after a false start at the first "ab"
  EXPECT_TRUE(has("K: v"));
  EXPECT_TRUE(has("d"));
  EXPECT_FALSE(has("abcabdx"));
  EXPECT_FALSE(has(""));
  // The header block "K: v" plus two CRLFs is 8 bytes, and the body adds 6.
  EXPECT_EQ(part.length(), std::string("K: v\r\n\r\n").size() + 6);
}

TEST(LTKGatherInputStreamTest, ReadsPiecesInOrderSkippingEmptyOnesThenReportsTheEnd) {
  auto loop = platform::RunLoop::current();
  // The empty middle piece must not cut the read short: a single read returns all seven bytes.
  auto stream = LTKGatherInputStream::streamWithArray({mimeTestBytes("abc"), mimeTestBytes(""), mimeTestBytes("defg")});
  auto events = std::make_shared<RecordedStreamEvents>();
  stream->setDelegate(events);
  stream->scheduleInRunLoop(loop, "default");
  stream->open();
  std::uint8_t buffer[100];
  ASSERT_EQ(stream->read(buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7), "abcdefg");
  // After the data a read returns 0 and the status turns AtEnd; EndEncountered arrives only
  // through the loop the stream was scheduled on, hence the wait.
  EXPECT_EQ(stream->read(buffer, sizeof buffer), 0);
  EXPECT_EQ(stream->status(), platform::StreamStatus::AtEnd);
  fvtest::runLoopUntil(*loop, [&] {
    return !events->events.empty() && events->events.back() == StreamEvent::EndEncountered;
  });
  EXPECT_EQ(events->events.front(), StreamEvent::OpenCompleted);
  // The delegate is handed the gather stream itself.
  EXPECT_EQ(events->source, stream.get());

  // Properties live on the companion and read back through the gather stream.
  EXPECT_TRUE(stream->setProperty(platform::Value("v"), "k"));
  EXPECT_EQ(stream->propertyForKey("k").asString(), "v");
  stream->close();
  EXPECT_EQ(stream->status(), platform::StreamStatus::Closed);
}

TEST(LTKGatherInputStreamTest, SmallReadsCrossPieceBoundaries) {
  auto stream = LTKGatherInputStream::streamWithArray({mimeTestBytes("ab"), mimeTestBytes("cde"), mimeTestBytes("f")});
  stream->open();
  // Two-byte reads split "cde" across calls, so a read must pick up mid-piece and move on to the
  // next piece.
  EXPECT_EQ(readMimeStream(*stream, 2), "abcdef");
}

// Reads may be reported from the network thread, so every field is guarded by the mutex, and
// reports off the creating thread are counted.
struct RecordedReads : LTKReadMonitorDelegate {
  std::mutex mutex;
  std::string bytes;
  int reports = 0;
  int reportsOffCreatingThread = 0;
  std::thread::id creatingThread = std::this_thread::get_id();
  void inputStreamDidRead(LTKReadMonitorInputStream&, const std::uint8_t* data, std::ptrdiff_t length) override {
    std::lock_guard lock(mutex);
    bytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    ++reports;
    if (std::this_thread::get_id() != creatingThread) ++reportsOffCreatingThread;
  }
};

TEST(LTKReadMonitorInputStreamTest, WithoutDelegateReadsLikeItsStream) {
  auto inner = std::make_shared<platform::MemoryInputStream>(Bytes{'1', '2', '3'});
  auto monitor = LTKReadMonitorInputStream::inputStreamWithStream(inner);
  monitor->open();
  // Opening the monitor opens the wrapped stream.
  EXPECT_EQ(inner->status(), platform::StreamStatus::Open);
  EXPECT_EQ(readMimeStream(*monitor, 2), "123");
  EXPECT_EQ(monitor->status(), platform::StreamStatus::AtEnd);
  EXPECT_FALSE(monitor->hasBytesAvailable());
}

// Reads made on the creating thread are reported at once, inside read() itself.
TEST(LTKReadMonitorInputStreamTest, ReportsOnTheCreatingThreadAtOnce) {
  auto monitor = LTKReadMonitorInputStream::inputStreamWithStream(
      std::make_shared<platform::MemoryInputStream>(Bytes{'a', 'b', 'c', 'd'}));
  auto reads = std::make_shared<RecordedReads>();
  monitor->setReadDelegate(reads);
  monitor->open();
  std::uint8_t buffer[3];
  ASSERT_EQ(monitor->read(buffer, 3), 3);
  EXPECT_EQ(reads->bytes, "abc");  // before any loop ran
  EXPECT_EQ(monitor->read(buffer, 3), 1);
  EXPECT_EQ(reads->bytes, "abcd");
}

// The fetcher reads the monitored body on its own thread; the loop waits for both the completion
// and every body byte to be reported, and no report may come from another thread.
TEST(LTKReadMonitorInputStreamTest, ABodyReadOnTheNetworkThreadIsReportedOnTheCreatingLoop) {
  fvtest::LoopbackServer server;
  std::mutex receivedMutex;
  std::string received;
  server.route("POST", "/upload", [&](fvtest::ServerRequest& in, fvtest::ServerResponse&) {
    std::lock_guard lock(receivedMutex);
    received = in.body();
  });
  LTKMIMEDocument doc;
  doc.addPartWithHeaders({{"Content-Type", "text/plain"}}, mimeTestBytes(std::string(20000, 'q')));
  const LTKMIMEBody body = doc.generateInputStream();
  // A separate gather stream over the same pieces, leaving body.stream unread.
  auto monitor = LTKReadMonitorInputStream::inputStreamWithStream(LTKGatherInputStream::streamWithArray(body.pieces));
  auto reads = std::make_shared<RecordedReads>();
  monitor->setReadDelegate(reads);

  auto fetcher = LTKHTTPFetcher::fetcherWithURLString(server.url("/upload"));
  // The factory hands back the same monitor object on every call.
  fetcher->setPostStream(platform::BodyStream::fromInputStream([monitor] { return monitor; },
                                                               static_cast<std::int64_t>(body.length)));
  auto outcome = fvtest::beginRecording(*fetcher);
  fvtest::runLoopUntil(*platform::RunLoop::current(), [&] {
    std::lock_guard lock(reads->mutex);
    return outcome->calls == 1 && reads->bytes.size() == body.length;
  });
  EXPECT_FALSE(outcome->error);
  std::lock_guard lock(reads->mutex);
  EXPECT_EQ(reads->reportsOffCreatingThread, 0);
  std::lock_guard lockReceived(receivedMutex);
  EXPECT_EQ(reads->bytes, received);
}

// A direct POST and one redirected by 307 must both deliver the full bytes and the declared
// Content-Length, since bodyStream() gives the resend a fresh stream over the same pieces and
// boundary.
TEST(LTKMIMEDocumentTest, FetchedDocumentArrivesWhole_AlsoAfterARedirect) {
  fvtest::LoopbackServer server;
  std::mutex seenMutex;
  std::vector<std::pair<std::string, std::string>> seen;  // body, Content-Length
  server.route("POST", "/moved", [&](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
    out.setStatus(307);
    out.setHeader("Location", "/form");
  });
  server.route("POST", "/form", [&](fvtest::ServerRequest& in, fvtest::ServerResponse&) {
    std::lock_guard lock(seenMutex);
    seen.emplace_back(in.body(), in.header("Content-Length"));
  });

  LTKMIMEDocument doc;
  doc.addPartWithHeaders({{"Content-Disposition", "form-data; name=\"a\""}}, mimeTestBytes("first"));
  doc.addPartWithHeaders({{"Content-Type", "application/octet-stream"}}, mimeTestBytes(std::string(70000, '\x01')));
  const LTKMIMEBody body = doc.generateInputStream();
  body.stream->open();
  // The reference bytes come from body.stream, while both sends use bodyStream(), which reads the
  // same pieces.
  const std::string expected = readMimeStream(*body.stream, 4096);

  for (const char* path : {"/form", "/moved"}) {
    auto fetcher = LTKHTTPFetcher::fetcherWithURLString(server.url(path));
    fetcher->setPostStream(body.bodyStream());
    auto outcome = fvtest::beginRecording(*fetcher);
    fvtest::runLoopUntil(*platform::RunLoop::current(), [&] { return outcome->calls == 1; });
    EXPECT_FALSE(outcome->error) << path;
  }
  std::lock_guard lock(seenMutex);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [bytes, length] : seen) {
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(length, std::to_string(body.length));
  }
}

}  // namespace
}  // namespace fv
