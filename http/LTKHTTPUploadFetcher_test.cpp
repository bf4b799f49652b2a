/*
 * Drives LTKHTTPUploadFetcher against a local resumable-upload server that records each PUT's
 * Content-Range, body size and headers, and can be told to answer badly. The fixture builds a POST
 * to the server's start URL and wraps a memory or file body. It can turn on retries with a small
 * minimum interval. finish() then pumps the run loop and advances a manual clock until the
 * completion handler has run. Tests compare the recorded ranges, the SHA-256 of what the server
 * stored, and the fetcher's status and upload URL afterward.
 */
#include "http/LTKHTTPUploadFetcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "http/HttpTestSupport.h"
#include "http/LTKHTTPFetcherService.h"
#include "platform/core/Clock.h"
#include "platform/net/NetworkSettings.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "testing/ResumableUploadServer.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

namespace fv {
namespace {

using platform::Bytes;
using platform::Duration;
using Fault = fvtest::ResumableUploadServer::Fault;

// Deterministic pseudo-random body from an xorshift over a fixed seed, so every run and both
// sources send the same bytes, and a chunk sent at the wrong offset changes the stored digest
// where a uniform body would hide it.
std::string uploadTestBody(std::size_t size) {
  std::string body(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low eight bits of the state become each byte.
    c = static_cast<char>(x);
  }
  return body;
}

enum class UploadSource { Memory, File };

class LTKHTTPUploadFetcherTest : public ::testing::Test {
 protected:
  // Undoes the trusted-certificates file set by the HTTPS test so it does not carry into later
  // tests.
  void TearDown() override { platform::NetworkSettings::setTrustedCertificatesFile(""); }

  // Builds an upload for the current server with a fixed User-Agent and content type that every
  // PUT is later checked to carry; chunkSize is passed through unchanged.
  std::shared_ptr<LTKHTTPUploadFetcher> uploader(const std::string& body, std::uint64_t chunkSize,
                                                 UploadSource source = UploadSource::Memory) {
    // server is read at call time, so a test that replaces server before calling this gets the new
    // server's start URL.
    platform::UrlRequest request(*platform::Url::parse(server->startUrl()));
    request.setMethod("POST");
    request.setHeader("User-Agent", "upload-test/1");
    std::shared_ptr<LTKHTTPUploadFetcher> fetcher;
    if (source == UploadSource::Memory) {
      fetcher = LTKHTTPUploadFetcher::uploadFetcherWithRequest(request, Bytes(body.begin(), body.end()),
                                                               "application/x-test", chunkSize);
    } else {
      fetcher = LTKHTTPUploadFetcher::uploadFetcherWithRequest(request, fileWith(body), "application/x-test", chunkSize);
    }
    configure(*fetcher);
    return fetcher;
  }
  // Writes the body to the same fixed path in the temporary directory each time, truncating what
  // was there, and opens it for reading; the resume test calls it twice on that path.
  std::shared_ptr<platform::FileHandle> fileWith(const std::string& body) {
    const std::string path = dir.file("upload.bin").string();
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before it is reopened for reading.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    return std::make_shared<platform::FileHandle>(platform::FileHandle::openForReading(path).value());
  }
  // Retries stay off unless a test sets retries before building its fetcher; with them on, the
  // one-unit minimum interval is small next to the five units finish() advances the clock per
  // round.
  void configure(LTKHTTPFetcher& fetcher) {
    if (!retries) return;
    fetcher.setRetryEnabled(true);
    fetcher.setMinRetryInterval(Duration(1));
  }
  // Runs the upload to its end, moving the manual clock past retry delays.
  void finish(LTKHTTPUploadFetcher& fetcher, const fvtest::FetchOutcome& outcome) {
    // Bounded at 20 rounds: each waits until the handler ran or the active fetcher sits in a retry
    // delay, then moves the clock forward so that delay can end; an upload that keeps retrying
    // fails the assertion below.
    for (int round = 0; round < 20 && outcome.calls == 0; ++round) {
      fvtest::runLoopUntil(*loop, [&] { return outcome.calls > 0 || fetcher.activeFetcher()->isRetryDelayPending(); });
      if (outcome.calls == 0) {
        clock->advance(Duration(5));
        // A zero-length run lets timers made due by the advance fire before the next wait.
        loop->runOnce(Duration(0));
      }
    }
    // Exactly one call: zero means the upload never ended, two would mean the handler was called
    // twice.
    ASSERT_EQ(outcome.calls, 1);
  }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& put : server->puts()) out.push_back(put.contentRange);
    return out;
  }

  platform::ScopedTemporarySandbox sandbox;
  fvtest::TemporaryDirectory dir;
  // The manual clock is installed for the fixture's lifetime, so retry timers move only when
  // finish() advances it.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scopedClock{clock};
  // Tests that run several cases replace this, so each case starts with empty records and no
  // leftover injected answers.
  std::unique_ptr<fvtest::ResumableUploadServer> server = std::make_unique<fvtest::ResumableUploadServer>();
  std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::current();
  bool retries = false;
};

TEST_F(LTKHTTPUploadFetcherTest, SendsTheBodyInChunksThatNeverLeaveAShortTail) {
  struct Case {
    std::size_t size;
    std::uint64_t chunk;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {10000, 5000, {"bytes 0-4999/10000", "bytes 5000-9999/10000"}},
      {7000, 5000, {"bytes 0-6999/7000"}},
      {12600, 5000, {"bytes 0-4999/12600", "bytes 5000-9999/12600", "bytes 10000-12599/12600"}},
      {0, 5000, {"bytes */0"}},
  };
  // Memory and file sources must produce identical ranges and digests for every case.
  for (const auto source : {UploadSource::Memory, UploadSource::File}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + (source == UploadSource::File ? " from a file" : " from memory"));
      // A fresh server per case, so ranges() and the digest cover only this case.
      server = std::make_unique<fvtest::ResumableUploadServer>();
      const std::string body = uploadTestBody(c.size);
      auto fetcher = uploader(body, c.chunk, source);
      auto outcome = fvtest::beginRecording(*fetcher);
      finish(*fetcher, *outcome);
      EXPECT_FALSE(outcome->error) << outcome->code();
      EXPECT_EQ(outcome->body(), fvtest::ResumableUploadServer::kCompletedBody);
      EXPECT_EQ(ranges(), c.ranges);
      EXPECT_EQ(server->storedSha256(), fvtest::sha256Hex(body));
      // What the server was told the total length and type would be, checked against the body's
      // size and the given type.
      EXPECT_EQ(server->announcedLength(), std::to_string(c.size));
      EXPECT_EQ(server->announcedType(), "application/x-test");
      for (const auto& put : server->puts()) {
        EXPECT_EQ(put.contentType, "application/x-test");
        EXPECT_EQ(put.userAgent, "upload-test/1");
      }
      EXPECT_FALSE(fetcher->locationURL()) << "a finished upload forgets its upload URL";
      EXPECT_EQ(fetcher->statusCode(), 200);
    }
  }
}

// Passing a service makes the fetcher report it; the 6000-byte body at chunk size 5000 still goes
// out as a single range.
TEST_F(LTKHTTPUploadFetcherTest, AServiceMakesTheFetcherAndItsUploadCompletes) {
  auto service = LTKHTTPFetcherService::create();
  const std::string body = uploadTestBody(6000);
  platform::UrlRequest request(*platform::Url::parse(server->startUrl()));
  request.setMethod("POST");
  auto fetcher = LTKHTTPUploadFetcher::uploadFetcherWithRequest(request, Bytes(body.begin(), body.end()), "text/plain",
                                                                 5000, service);
  EXPECT_EQ(fetcher->service(), service);
  auto outcome = fvtest::beginRecording(*fetcher);
  finish(*fetcher, *outcome);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes 0-5999/6000"});
  EXPECT_EQ(server->storedSha256(), fvtest::sha256Hex(body));
}

// setPostData gives the first request a two-byte body, so every report must expect 2 + 10000 =
// 10002, and the running total must never fall and must end at 10002.
TEST_F(LTKHTTPUploadFetcherTest, ProgressRisesToTheFirstBodyPlusTheWholeUpload) {
  const std::string body = uploadTestBody(10000);
  auto fetcher = uploader(body, 5000);
  fetcher->setPostData(Bytes{'{', '}'});
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;  // total sent, expected
  // The first argument is ignored; only the running and expected totals are recorded.
  fetcher->setSentDataBlock([&](std::int64_t, std::int64_t total, std::int64_t expected) {
    reports.emplace_back(total, expected);
  });
  auto outcome = fvtest::beginRecording(*fetcher);
  finish(*fetcher, *outcome);
  ASSERT_FALSE(reports.empty());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, 10002);
    if (i > 0) {
      EXPECT_GE(reports[i].first, reports[i - 1].first);
    }
  }
  EXPECT_EQ(reports.back().first, 10002);
}

TEST_F(LTKHTTPUploadFetcherTest, PauseDropsTheChunkAndResumeAsksTheServerFirst) {
  const std::string body = uploadTestBody(10000);
  auto fetcher = uploader(body, 5000);
  bool paused = false;
  fetcher->setLocationChangeBlock([&](const std::optional<platform::Url>& location) {
    // A location means the first request returned an upload URL; paused keeps later callbacks from
    // pausing again.
    if (location && !paused) {
      fetcher->pauseFetching();
      paused = true;
    }
  });
  auto outcome = fvtest::beginRecording(*fetcher);
  fvtest::runLoopUntil(*loop, [&] { return paused && !fetcher->isFetching(); });
  // One more zero-length run gives any queued PUT a chance to reach the server before checking
  // that none did.
  loop->runOnce(Duration(0));
  EXPECT_TRUE(server->puts().empty()) << "nothing goes out while paused";
  fetcher->resumeFetching();
  finish(*fetcher, *outcome);
  EXPECT_FALSE(outcome->error);
  const auto puts = server->puts();
  ASSERT_GE(puts.size(), 2u);
  EXPECT_EQ(puts[0].contentRange, "bytes */10000");
  EXPECT_EQ(puts[0].bodySize, 0u);
  EXPECT_EQ(server->storedSha256(), fvtest::sha256Hex(body));
}

// A second begin while the first runs must complete with DownloadFailed, and after stopFetching
// the original handler must never be called, even once the held reply is released.
TEST_F(LTKHTTPUploadFetcherTest, ASecondBeginIsRefusedAndAStoppedUploadCallsNothingBack) {
  const std::string body = uploadTestBody(10000);
  auto fetcher = uploader(body, 5000);
  // The first chunk's answer waits until the upload is stopped, so no second
  // chunk can be on its way however slow the machine is.
  server->putRoute().holdReplies();
  bool stopped = false;
  fetcher->setLocationChangeBlock([&](const std::optional<platform::Url>& location) {
    if (!location || stopped) return;
    // Between the first request and the first chunk's answer.
    loop->post([&] {
      auto second = fvtest::beginRecording(*fetcher);
      fvtest::runLoopUntil(*loop, [&] { return second->calls == 1; });
      EXPECT_EQ(second->code(), static_cast<long>(LTKHTTPFetcherErrorCode::DownloadFailed));
      fetcher->stopFetching();
      stopped = true;
    });
  });
  auto outcome = fvtest::beginRecording(*fetcher);
  fvtest::runLoopUntil(*loop, [&] { return stopped; });
  // Releasing after the stop lets the held answer arrive; the 20 zero-length runs give it time to
  // reach the stopped fetcher, which must stay silent.
  server->putRoute().release();
  for (int i = 0; i < 20; ++i) loop->runOnce(Duration(0));
  EXPECT_EQ(outcome->calls, 0);
  // At most the first chunk reached the server.
  EXPECT_TRUE(server->puts().size() <= 1u);
}

// The server cuts the first chunk after 2000 bytes; with retries on, the fetcher sends an empty
// status query, learns 2000 bytes are held and resumes there, so the next ranges are 2000-6999 and
// then 7000-9999.
TEST_F(LTKHTTPUploadFetcherTest, AChunkCutMidwayIsRetriedAsAStatusQuery) {
  retries = true;
  const std::string body = uploadTestBody(10000);
  server->addFault(Fault::cutChunk(2000));
  auto fetcher = uploader(body, 5000);
  auto outcome = fvtest::beginRecording(*fetcher);
  finish(*fetcher, *outcome);
  EXPECT_FALSE(outcome->error) << outcome->domain() << " " << outcome->code();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes 0-4999/10000", "bytes */10000", "bytes 2000-6999/10000",
                                                "bytes 7000-9999/10000"}));
  EXPECT_EQ(server->puts()[1].bodySize, 0u);
  EXPECT_EQ(server->storedSha256(), fvtest::sha256Hex(body));
}

// Without retries the cut chunk ends the upload in error but keeps its URL; a new fetcher made
// from only that URL and the file queries first, learns 3000 bytes are held, and sends the
// remaining two 3000-byte chunks.
TEST_F(LTKHTTPUploadFetcherTest, AFailedChunkKeepsTheUploadUrlAndAnotherFetcherFinishesTheUpload) {
  const std::string body = uploadTestBody(9000);
  server->addFault(Fault::cutChunk(3000));  // retries off: the chunk fails
  auto fetcher = uploader(body, 3000, UploadSource::File);
  auto outcome = fvtest::beginRecording(*fetcher);
  finish(*fetcher, *outcome);
  ASSERT_TRUE(outcome->error);
  const auto location = fetcher->locationURL();
  ASSERT_TRUE(location) << "the upload can be resumed";

  // As a later process would: only the upload URL and the file.
  auto resumed = LTKHTTPUploadFetcher::uploadFetcherWithLocation(*location, fileWith(body), "application/x-test", 3000);
  EXPECT_TRUE(resumed->isRestartedUpload());
  auto second = fvtest::beginRecording(*resumed);
  finish(*resumed, *second);
  EXPECT_FALSE(second->error) << second->code();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes 0-2999/9000", "bytes */9000", "bytes 3000-5999/9000",
                                                "bytes 6000-8999/9000"}));
  // Only one POST in all: the resumed fetcher continues the existing session instead of starting
  // another.
  EXPECT_EQ(server->posts(), 1);
  EXPECT_EQ(server->storedSha256(), fvtest::sha256Hex(body));
}

// The server moves the upload to a new Location partway, so the two PUTs hit different paths; the
// location callback sees three values, ending with none once the upload finishes.
TEST_F(LTKHTTPUploadFetcherTest, ANewLocationIsFollowed) {
  const std::string body = uploadTestBody(10000);
  server->addFault(Fault::moveLocation());
  auto fetcher = uploader(body, 5000);
  std::vector<std::string> locations;
  fetcher->setLocationChangeBlock([&](const std::optional<platform::Url>& location) {
    locations.push_back(location ? location->absoluteString() : "(none)");
  });
  auto outcome = fvtest::beginRecording(*fetcher);
  finish(*fetcher, *outcome);
  EXPECT_FALSE(outcome->error);
  const auto puts = server->puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_NE(puts[0].path, puts[1].path);
  ASSERT_EQ(locations.size(), 3u);
  EXPECT_EQ(locations.back(), "(none)");
  EXPECT_EQ(server->storedSha256(), fvtest::sha256Hex(body));
}

// A missing, overflowing or backwards Range restarts the chunk at 0; a Range up to the last byte
// triggers a status query; a Range past the end, three answers that make no progress, or a
// Location of another scheme end with 308 and keep the upload URL; a 503 ends with 503.
TEST_F(LTKHTTPUploadFetcherTest, UntrustworthyAnswersNeitherMisplaceBytesNorLoopForever) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    // Empty: the upload completes; else its error is the 308 with the
    // upload URL kept.
    std::vector<std::string> ranges;
    bool completes;
    // The expected error code for cases that do not complete; all but the 503 case use 308.
    long code = 308;
  };
  const std::string full = "bytes 0-4999/10000";
  const std::string rest = "bytes 5000-9999/10000";
  // Per the case names, an empty answer range stands for a 308 with no Range header.
  const Fault noRange = Fault::answerRange("");
  const Case cases[] = {
      {"no Range restarts at 0", {noRange}, {full, full, rest}, true},
      {"a Range that overflows restarts at 0",
       {Fault::answerRange("bytes=0-99999999999999999999999")}, {full, full, rest}, true},
      {"a Range that runs backwards restarts at 0", {Fault::answerRange("bytes=4999-0")},
       {full, full, rest}, true},
      {"a Range up to the last byte asks again", {Fault::answerRange("bytes=0-9999")},
       {full, "bytes */10000", rest}, true},
      {"a Range past the end ends the upload", {Fault::answerRange("bytes=0-10000")}, {full}, false},
      {"three answers that move nothing end the upload", {noRange, noRange, noRange}, {full, full, full}, false},
      {"a 308 that holds nothing, twice, still completes",
       {Fault::holdNothing(), Fault::holdNothing()}, {full, full, full, rest}, true},
      {"a Location of another scheme ends the upload",
       {Fault::moveLocation("ftp://127.0.0.1/session/9")}, {full}, false},
      {"a 503 without retries ends the upload with its status", {Fault::failWithStatus(503)}, {full}, false, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_unique<fvtest::ResumableUploadServer>();
    for (const auto& f : c.faults) server->addFault(f);
    const std::string body = uploadTestBody(10000);
    auto fetcher = uploader(body, 5000);
    auto outcome = fvtest::beginRecording(*fetcher);
    finish(*fetcher, *outcome);
    // Every case, completing or not, must produce exactly the listed ranges, showing that no bytes
    // went to a wrong offset and no query loop ran on.
    EXPECT_EQ(ranges(), c.ranges);
    if (c.completes) {
      EXPECT_FALSE(outcome->error) << outcome->code();
      EXPECT_EQ(server->storedSha256(), fvtest::sha256Hex(body));
    } else {
      EXPECT_EQ(outcome->domain(), kLTKHTTPFetcherStatusDomain);
      EXPECT_EQ(outcome->code(), c.code);
      EXPECT_TRUE(fetcher->locationURL()) << "the upload can be resumed";
    }
  }
}

// The HTTPS server moves the upload to a plain-HTTP URL; the fetcher must not follow, so the plain
// server sees no PUT, the result is 308 and the kept upload URL is still https.
TEST_F(LTKHTTPUploadFetcherTest, AnUploadBegunOnHttpsNeverMovesToHttp) {
  fvtest::TestCertificateAuthority ca;
  platform::NetworkSettings::setTrustedCertificatesFile(ca.certificateFile());
  fvtest::ResumableUploadServer plain;
  // Replacing server before uploader() makes the start URL the HTTPS one, trusted through the test
  // authority set above.
  server = std::make_unique<fvtest::ResumableUploadServer>(ca.issueServerCertificate());
  server->addFault(Fault::moveLocation(plain.server().url("/session/1")));
  auto fetcher = uploader(uploadTestBody(10000), 5000);
  auto outcome = fvtest::beginRecording(*fetcher);
  finish(*fetcher, *outcome);
  EXPECT_EQ(outcome->code(), 308);
  EXPECT_TRUE(plain.puts().empty());
  ASSERT_TRUE(fetcher->locationURL());
  EXPECT_EQ(fetcher->locationURL()->scheme(), "https");
}

// The first request must yield a same-scheme upload URL: a 200 with a body, with nothing, or with
// a file: Location becomes error 501, while a failure status is passed through as the code.
TEST_F(LTKHTTPUploadFetcherTest, FirstRequestAnswersWithoutAnUploadUrlAreErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string location;
    long code;
  };
  const Case cases[] = {
      {"a body", 200, "unexpected", "", 501},
      {"neither body nor Location", 200, "", "", 501},
      {"a Location of another scheme", 200, "", "file:///etc/passwd", 501},
      {"a failure status", 403, "", "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own loopback server whose single /start route answers exactly as the case
    // says.
    fvtest::LoopbackServer start;
    start.route("POST", "/start", [&c](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
      out.setStatus(c.status);
      if (!c.body.empty()) out.setBody(c.body, "text/plain");
      if (!c.location.empty()) out.setHeader("Location", c.location);
    });
    platform::UrlRequest request(*platform::Url::parse(start.url("/start")));
    request.setMethod("POST");
    auto fetcher = LTKHTTPUploadFetcher::uploadFetcherWithRequest(request, Bytes(100, 'x'), "text/plain", 5000);
    auto outcome = fvtest::beginRecording(*fetcher);
    finish(*fetcher, *outcome);
    EXPECT_EQ(outcome->domain(), kLTKHTTPFetcherStatusDomain);
    EXPECT_EQ(outcome->code(), c.code);
    EXPECT_FALSE(outcome->data) << "a failed first request hands the handler no data";
    EXPECT_FALSE(fetcher->locationURL());
  }
}

}  // namespace
}  // namespace fv
