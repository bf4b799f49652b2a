#pragma once
// LTKHTTPUploadFetcher uploads a large body (bytes in memory, or a file)
// with the resumable upload protocol: a first request announces the upload
// ("X-Upload-Content-Length", "X-Upload-Content-Type") and gets the upload
// URL in its "Location"; the body then goes there in chunks, each a PUT
// with a "Content-Range", each answered 308 with the "Range" the server
// holds until the last one is answered with the final response. A dropped
// chunk (retries on) is retried as a status query, so the upload goes on
// from what the server actually holds. To its delegate and completion
// handler the whole upload is one fetch, with progress counted over the
// first request's body plus the whole upload.
//
// Threads: like its base, everything runs on the run loop of the thread
// that began the upload (or its delegate queue); setters and getters are
// safe from any thread.
//
// Easy to get wrong:
// - A failed chunk keeps locationURL(): an upload can be finished later,
//   also by another process, with uploadFetcherWithLocation. A finished
//   upload, or a failed first request, clears it.
// - The server's answers are not trusted: a "Range" that runs backwards,
//   overflows or names bytes past the end, three 308 answers in a row that
//   move nothing forward, and a "Location" that is not http or https (or
//   leaves https for http) end the upload with the 308 status error, upload
//   URL kept.
// - A file is sent a chunk at a time as a byte range of the file, never
//   loaded; the file must not shrink while the upload runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/LTKHTTPFetcher.h"
#include "platform/core/Mutex.h"
#include "platform/core/Url.h"
#include "platform/storage/FileHandle.h"

namespace fv {

class LTKHTTPFetcherService;

class LTKHTTPUploadFetcher : public LTKHTTPFetcher {
 public:
  using LocationChangeHandler = std::function<void(const std::optional<platform::Url>& location)>;

  // The offset that asks the server what it holds.
  static constexpr std::uint64_t kQueryOffset = ~std::uint64_t{0};
  // The file's length before it has been measured.
  static constexpr std::uint64_t kUnknownFileLength = ~std::uint64_t{0};
  // No final chunk is shorter than this, unless the whole upload is.
  static constexpr std::uint64_t kMinimumFinalChunk = 2500;

  // --- Creation. `service`, when given, makes the fetcher and holds it
  // among its fetchers.
  static std::shared_ptr<LTKHTTPUploadFetcher> uploadFetcherWithRequest(
      platform::UrlRequest request, platform::Bytes uploadData, std::string uploadMIMEType, std::uint64_t chunkSize,
      const std::shared_ptr<LTKHTTPFetcherService>& service = nullptr);
  static std::shared_ptr<LTKHTTPUploadFetcher> uploadFetcherWithRequest(
      platform::UrlRequest request, std::shared_ptr<platform::FileHandle> uploadFileHandle, std::string uploadMIMEType,
      std::uint64_t chunkSize, const std::shared_ptr<LTKHTTPFetcherService>& service = nullptr);
  // Resumes an upload at a known upload URL: no first request; the upload
  // begins with a status query.
  static std::shared_ptr<LTKHTTPUploadFetcher> uploadFetcherWithLocation(
      platform::Url location, std::shared_ptr<platform::FileHandle> uploadFileHandle, std::string uploadMIMEType,
      std::uint64_t chunkSize, const std::shared_ptr<LTKHTTPFetcherService>& service = nullptr);
  // The bare fetcher, made by the service when one is given.
  static std::shared_ptr<LTKHTTPUploadFetcher> uploadFetcherWithRequest(
      std::optional<platform::UrlRequest> request, const std::shared_ptr<LTKHTTPFetcherService>& service);
  // For LTKHTTPFetcherService::fetcherOfClassWithRequest.
  static std::shared_ptr<LTKHTTPUploadFetcher> fetcherWithRequest(std::optional<platform::UrlRequest> request);

  // Stores the five values and announces the upload on the first request.
  void setLocationURL(std::optional<platform::Url> location, std::shared_ptr<const platform::Bytes> uploadData,
                      std::shared_ptr<platform::FileHandle> uploadFileHandle, std::string uploadMIMEType,
                      std::uint64_t chunkSize);

  // --- Fetching and control.
  bool beginFetchWithDelegate(std::shared_ptr<LTKHTTPFetcherDelegate> delegate,
                              LTKFinishedCall finishedCall = LTKFinishedCall::ToDelegate) override;
  bool beginFetchWithCompletionHandler(CompletionHandler handler) override;
  // Drops the chunk in flight; nothing is called back meanwhile.
  void pauseFetching();
  // Asks the server what it holds and goes on from there.
  void resumeFetching();
  bool isPaused() const EXCLUDES(uploadMutex_);
  void stopFetching() override;
  // The chunk's fetcher while one is in flight, else this fetcher.
  std::shared_ptr<LTKHTTPFetcher> activeFetcher();

  // --- State.
  std::optional<platform::Url> locationURL() const EXCLUDES(uploadMutex_);
  void setLocationURL(std::optional<platform::Url> location);
  std::shared_ptr<const platform::Bytes> uploadData() const EXCLUDES(uploadMutex_);
  std::shared_ptr<platform::FileHandle> uploadFileHandle() const EXCLUDES(uploadMutex_);
  // Measured once, by seeking to the file's end.
  std::uint64_t uploadFileHandleLength() EXCLUDES(uploadMutex_);
  std::string uploadMIMEType() const EXCLUDES(uploadMutex_);
  std::uint64_t chunkSize() const EXCLUDES(uploadMutex_);
  void setChunkSize(std::uint64_t size) EXCLUDES(uploadMutex_);
  std::uint64_t currentOffset() const EXCLUDES(uploadMutex_);
  bool isRestartedUpload() const EXCLUDES(uploadMutex_);
  std::uint64_t fullUploadLength();
  // The body bytes of a range; empty when it cannot be read.
  platform::Bytes uploadSubdataWithOffset(std::uint64_t offset, std::uint64_t length);
  // Of the last chunk's answer; before any, the first request's.
  int statusCode() const;
  platform::HttpHeaders responseHeaders() const;
  LocationChangeHandler locationChangeBlock() const EXCLUDES(uploadMutex_);
  void setLocationChangeBlock(LocationChangeHandler handler) EXCLUDES(uploadMutex_);

 protected:
  explicit LTKHTTPUploadFetcher(std::optional<platform::UrlRequest> request);
  // The callbacks stay for the chunks after the first request.
  bool shouldReleaseCallbacksUponCompletion() const override { return false; }

 private:
  class FirstRequestRelay;
  struct UserCallbacks {
    std::shared_ptr<LTKHTTPFetcherDelegate> delegate;
    bool hearsOfEnd = false;
    CompletionHandler completion;
    SentDataHandler sentData;
  };
  enum class Invalidate { Location, KeepLocation };
  enum class FirstRequestFailure { NoDataToCompletion, DataToAll };

  void refuseBusyBegin(std::shared_ptr<LTKHTTPFetcherDelegate> delegate, CompletionHandler handler);
  void firstRequestFinished(const LTKData& data, const std::optional<platform::Error>& error);
  void uploadNextChunkWithOffset(std::uint64_t offset, platform::Dictionary properties);
  // One chunk: where it starts, how many bytes it has, and its
  // "Content-Range" ("bytes */N" asks the server for its offset).
  struct ChunkSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string range;
  };
  ChunkSpan chunkSpanAt(std::uint64_t offset);
  // A chunk's body: its bytes from memory, or a stream of the file's; none
  // when neither can give them.
  struct ChunkBody {
    std::optional<platform::Bytes> bytes;
    std::optional<platform::BodyStream> stream;
  };
  std::optional<ChunkBody> chunkBody(const ChunkSpan& span) const;
  // The fetcher that PUTs one chunk, its callbacks bound weakly to this
  // upload (and to itself).
  std::shared_ptr<LTKHTTPFetcher> makeChunkFetcher(const platform::UrlRequest& request, const std::string& range,
                                                   platform::Dictionary properties, ChunkBody body);
  void chunkFetcherFinished(const std::shared_ptr<LTKHTTPFetcher>& chunk, const LTKData& data,
                            const std::optional<platform::Error>& error);
  void handleResumeIncompleteStatusForChunkFetcher(const std::shared_ptr<LTKHTTPFetcher>& chunk);
  bool chunkFetcherWillRetry(const std::shared_ptr<LTKHTTPFetcher>& chunk, bool suggestedWillRetry,
                             const platform::Error& error);
  void reportProgress(std::int64_t bytesSent, std::int64_t totalBytesSentInChunk);
  void invokeFinalCallbacksWithData(const LTKData& data, const std::optional<platform::Error>& error,
                                    Invalidate invalidate,
                                    FirstRequestFailure failure = FirstRequestFailure::DataToAll);
  // The upload URL a "Location" names, when it may be used.
  std::optional<platform::Url> acceptableLocation(std::string_view text) const;
  // Forgets the chunk's fetcher; Stop::Yes also stops it.
  enum class StopChunk { No, Yes };
  void dropChunkFetcher(StopChunk stop);
  std::shared_ptr<LTKHTTPUploadFetcher> self();
  std::shared_ptr<LTKHTTPFetcherDelegate> userDelegate() const EXCLUDES(uploadMutex_);
  // Ends the upload with the 308 status error, the upload URL kept.
  void failResumeIncomplete(const LTKData& data);

  mutable platform::Mutex uploadMutex_;
  std::optional<platform::Url> locationURL_ GUARDED_BY(uploadMutex_);
  std::shared_ptr<const platform::Bytes> uploadData_ GUARDED_BY(uploadMutex_);
  std::shared_ptr<platform::FileHandle> uploadFileHandle_ GUARDED_BY(uploadMutex_);
  std::uint64_t uploadFileHandleLength_ GUARDED_BY(uploadMutex_) = kUnknownFileLength;
  std::string uploadMIMEType_ GUARDED_BY(uploadMutex_);
  std::uint64_t chunkSize_ GUARDED_BY(uploadMutex_) = 0;
  std::uint64_t currentOffset_ GUARDED_BY(uploadMutex_) = 0;
  bool isPaused_ GUARDED_BY(uploadMutex_) = false;
  bool isRestartedUpload_ GUARDED_BY(uploadMutex_) = false;
  // The upload began on https: it never moves to http.
  bool beganOnHttps_ GUARDED_BY(uploadMutex_) = false;
  std::shared_ptr<LTKHTTPFetcher> chunkFetcher_ GUARDED_BY(uploadMutex_);
  std::uint64_t initialBodyLength_ GUARDED_BY(uploadMutex_) = 0;
  std::uint64_t initialBodySent_ GUARDED_BY(uploadMutex_) = 0;
  std::optional<platform::HttpHeaders> chunkResponseHeaders_ GUARDED_BY(uploadMutex_);
  int chunkStatusCode_ GUARDED_BY(uploadMutex_) = -1;
  LocationChangeHandler locationChangeBlock_ GUARDED_BY(uploadMutex_);
  UserCallbacks user_ GUARDED_BY(uploadMutex_);
  std::shared_ptr<FirstRequestRelay> relay_ GUARDED_BY(uploadMutex_);
  // The furthest next offset any 308 answer named, and how many answers in
  // a row have not gone past it.
  std::uint64_t acknowledgedOffset_ GUARDED_BY(uploadMutex_) = 0;
  int answersWithoutProgress_ GUARDED_BY(uploadMutex_) = 0;
};

}  // namespace fv
