#pragma once
// ResumableUploadServer is a loopback stand-in of a server that takes
// uploads with the resumable protocol, for testing the upload fetcher:
//
//   POST /upload               opens an upload: 200, "Location" = its upload
//                              URL, no body ("X-Upload-Content-Length" and
//                              "X-Upload-Content-Type" are recorded)
//   PUT  /session/<n>          "Content-Range: bytes a-b/N": bytes a..b are
//                              stored at offset a; 308 with "Range:
//                              bytes=0-b" while the upload is short of N,
//                              200 with a body once byte N-1 is held
//   PUT  /session/<n>          "Content-Range: bytes */N": a status query:
//                              308 with "Range: bytes=0-<last held>" (no
//                              "Range" while nothing is held), or 200 with
//                              the body when all N bytes are held
//
// Faults are scripted per PUT, in order, each used by one request (see
// Fault). The test compares what was stored with storedSha256().
//
// Easy to get wrong: the handlers run on the server's threads; every
// accessor takes the server's lock, so a test may read while a fetch runs.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/LoopbackServer.h"

namespace fvtest {

class ResumableUploadServer {
 public:
  // What the last chunk's 200 carries.
  static constexpr const char* kCompletedBody = "{\"upload\":\"complete\"}";

  struct Fault {
    enum class Kind {
      // Stores the first `bytes` bytes of the chunk, then the connection
      // drops before the answer is read.
      CutChunk,
      // Answers `status` (no body) and stores nothing.
      FailWithStatus,
      // Stores as usual but answers 308 with "Range" = `text` (none when
      // empty), whatever is held.
      AnswerRange,
      // Stores as usual, then moves the upload to a new upload URL, named in
      // the 308's "Location" (`text`, when set, is sent instead).
      MoveLocation,
      // Stores nothing and answers 308 without "Range".
      HoldNothing,
    };
    Kind kind;
    std::uint64_t bytes = 0;
    int status = 0;
    std::string text;

    static Fault cutChunk(std::uint64_t keptBytes) { return Fault{Kind::CutChunk, keptBytes, 0, {}}; }
    static Fault failWithStatus(int status) { return Fault{Kind::FailWithStatus, 0, status, {}}; }
    static Fault answerRange(std::string range) { return Fault{Kind::AnswerRange, 0, 0, std::move(range)}; }
    static Fault moveLocation(std::string location = {}) { return Fault{Kind::MoveLocation, 0, 0, std::move(location)}; }
    static Fault holdNothing() { return Fault{Kind::HoldNothing, 0, 0, {}}; }
  };

  // A PUT as it arrived.
  struct Put {
    std::string path;
    std::string contentRange;
    std::string contentLength;
    std::string contentType;
    std::string userAgent;
    std::uint64_t bodySize = 0;
  };

  ResumableUploadServer();
  explicit ResumableUploadServer(const ServerCertificate& certificate);
  ~ResumableUploadServer();
  ResumableUploadServer(const ResumableUploadServer&) = delete;
  ResumableUploadServer& operator=(const ResumableUploadServer&) = delete;

  // Where the first request goes.
  std::string startUrl() const;
  LoopbackServer& server() { return server_; }
  // The route every chunk goes to, to hold or delay its answers.
  Route& putRoute() { return *putRoute_; }

  // The next PUT meets `fault` (after those added before it).
  void addFault(Fault fault);

  std::vector<Put> puts() const;
  int posts() const;
  // Headers of the last POST.
  std::string announcedLength() const;
  std::string announcedType() const;
  // The bytes held by the upload the last POST opened (moves included).
  std::string stored() const;
  std::string storedSha256() const;

 private:
  struct Session;
  void install();
  void handlePost(ServerRequest& in, ServerResponse& out);
  void handlePut(ServerRequest& in, ServerResponse& out);

  LoopbackServer server_;
  Route* putRoute_ = nullptr;

  mutable std::mutex mutex_;
  std::deque<Fault> faults_;
  std::vector<Put> puts_;
  int posts_ = 0;
  std::string announcedLength_;
  std::string announcedType_;
  int nextSession_ = 1;
  // Upload path -> its bytes; a moved upload is reachable under both.
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> sessions_;
  std::shared_ptr<Session> latest_;
};

// The SHA-256 of `bytes` as lower-case hex.
std::string sha256Hex(const std::string& bytes);

}  // namespace fvtest
