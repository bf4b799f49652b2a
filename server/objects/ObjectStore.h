#pragma once
// ObjectStore is the server's client of an S3-compatible bucket: where a
// parked key's bytes can live so that any instance serves any key. Each call
// is one blocking HTTP exchange signed by libcurl (AWS signature version 4),
// with a deadline of its own, streamed from and to file descriptors and
// sinks so that no object is ever held whole in memory.
//
// Easy to get wrong:
// - Every call blocks (a connection, a whole part's bytes): run them on the
//   server's workers (BlockingWork), never on its event loop.
// - Object names are ids the server makes ("<storage id>/<index>"): never a
//   file name a client sent. A name outside kObjectNameCharacters is
//   refused before anything is sent.
// - Nothing is sent again by this class. A put or a completion whose answer
//   was lost (ObjectStoreFailure::Failed after the request left) may have
//   been applied: the caller asks (head, listParts) before it repeats.
// - The secret never leaves the settings: errors carry the store's error
//   code (a word such as "SignatureDoesNotMatch"), never its message body,
//   which for a refused signature echoes what was signed.
//
// One ObjectStore may be used from several workers at once: each call makes
// its own libcurl handle.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Result.h"

namespace fvserver {

// Where the bucket is and who the server is to it. Empty endpoint: no
// object store (the parked files stay on the local disk).
struct ObjectStoreSettings {
  // "https://s3.example.org" or "http://127.0.0.1:7480": the bucket is
  // addressed by path below it ("<endpoint>/<bucket>/<object>").
  std::string endpoint;
  std::string bucket;
  std::string region = "us-east-1";
  // Secrets: never logged, never in an error (describe() says set/unset).
  std::string accessKeyId;
  std::string secretAccessKey;
  // Every call: this long to connect, and at most this long in all for a
  // call without a body of its own (head, delete, list, create, complete).
  double connectTimeoutSeconds = 5;
  double requestTimeoutSeconds = 30;
  // A call that moves an object's bytes is given requestTimeoutSeconds plus
  // the time its bytes take at this pace (a read to the object's end: the
  // length its answer announces), and is cut sooner when it moves less than
  // lowSpeedBytesPerSecond for lowSpeedSeconds.
  uint64_t leastBytesPerSecond = 1 << 20;
  uint64_t lowSpeedBytesPerSecond = 1024;
  double lowSpeedSeconds = 30;
  // Where the trusted authorities are when not the system's (a private CA).
  std::string caFile;

  bool enabled() const { return !endpoint.empty(); }
};

// "endpoint=... bucket=... region=... access key id set, secret access key
// set": for a log line; the credentials only as set or unset.
std::string describe(const ObjectStoreSettings& settings);

// Why a call failed, which tells the service how to answer: Unreachable (no
// connection: 503, try later), Refused (the store said no: credentials,
// permissions, a missing bucket; an operator's fault: 500), Failed (the
// call reached the store and did not end well: a 5xx, a time-out after the
// request left, an answer that makes no sense; it may have been applied:
// 500), Missing (no such object, or no such multipart upload).
enum class ObjectStoreFailure : long {
  Unreachable = 1,
  Refused = 2,
  Failed = 3,
  Missing = 4,
};

inline constexpr const char* kObjectStoreErrorDomain = "ferrovane-object-store";

// The failure kind of an error this class returned; nothing for another.
std::optional<ObjectStoreFailure> objectStoreFailureOf(const platform::Error& error);
const char* nameOf(ObjectStoreFailure failure);

// The characters an object name may hold ('/' separates, no ".." part, no
// empty part, at most kMaxObjectNameBytes).
inline constexpr std::string_view kObjectNameCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./";
inline constexpr size_t kMaxObjectNameBytes = 512;
bool isValidObjectName(std::string_view name);
// A bucket name as S3 allows it in a path: 3 to 63 of a-z, 0-9, '.', '-'.
bool isValidBucketName(std::string_view name);

struct ObjectInfo {
  std::string name;
  uint64_t size = 0;
  std::string etag;  // without quotes
};

struct UploadedPart {
  int number = 0;  // 1 to 10,000
  std::string etag;
  uint64_t size = 0;
};

struct MultipartUpload {
  std::string name;
  std::string uploadId;
};

// Takes the bytes of a read, in order; false stops the read (the call then
// fails with Failed, "stopped by its reader").
using ObjectSink = std::function<bool(const char* bytes, size_t length)>;

class ObjectStore {
 public:
  explicit ObjectStore(ObjectStoreSettings settings);
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  const ObjectStoreSettings& settings() const { return settings_; }

  // Makes the bucket when it is missing. True when it was made, false when
  // it was there already (and is the caller's).
  platform::Result<bool> ensureBucket();

  // Puts `length` bytes of `fd` from `offset` as the object `name`, read
  // with pread as they are sent (the descriptor's position is untouched).
  platform::Status putObject(const std::string& name, int fd, uint64_t offset, uint64_t length);

  // Multipart: an upload is made, its parts put (each but the last at least
  // 5 MiB; the same number put again replaces the part), then completed
  // into the object, or aborted. listParts tells what an upload holds, so
  // that one cut off (a crash, a lost connection) continues where it was.
  platform::Result<std::string> createMultipartUpload(const std::string& name);
  platform::Result<UploadedPart> uploadPart(const std::string& name, const std::string& uploadId, int partNumber,
                                            int fd, uint64_t offset, uint64_t length);
  platform::Status completeMultipartUpload(const std::string& name, const std::string& uploadId,
                                           const std::vector<UploadedPart>& parts);
  platform::Status abortMultipartUpload(const std::string& name, const std::string& uploadId);
  platform::Result<std::vector<UploadedPart>> listParts(const std::string& name, const std::string& uploadId);
  // Uploads not completed nor aborted whose names start with `prefix`.
  platform::Result<std::vector<MultipartUpload>> listMultipartUploads(const std::string& prefix);
  // The same a page at a time, in name order, from the first name after
  // `afterName` ("" from the start); `visit` answers false to stop.
  platform::Status listMultipartUploads(const std::string& prefix, const std::string& afterName,
                                        const std::function<bool(const MultipartUpload&)>& visit);

  // Bytes [offset, offset + length) of the object into `sink`, exactly those
  // (a store that answers with other bytes fails the call). length 0 reads
  // to the end.
  platform::Status getObject(const std::string& name, uint64_t offset, uint64_t length, const ObjectSink& sink);
  // The same, served only while the object's ETag is `ifMatch` (empty: any):
  // an object put again meanwhile fails as Missing, so that a read resumed
  // by If-Range never joins two versions of an object.
  platform::Status getObject(const std::string& name, uint64_t offset, uint64_t length, const std::string& ifMatch,
                             const ObjectSink& sink);
  // The object's size and ETag, nothing when there is no such object.
  platform::Result<std::optional<ObjectInfo>> headObject(const std::string& name);
  // Removes the object; removing one that is not there succeeds.
  platform::Status deleteObject(const std::string& name);
  // Each object whose name starts with `prefix`, in name order, a page at a
  // time (nothing holds the whole listing); `visit` answers false to stop.
  platform::Status listObjects(const std::string& prefix, const std::function<bool(const ObjectInfo&)>& visit);
  // The same from the first name after `afterName` ("" from the start), so
  // that a listing stopped on one call goes on in the next.
  platform::Status listObjects(const std::string& prefix, const std::string& afterName,
                               const std::function<bool(const ObjectInfo&)>& visit);

 private:
  ObjectStoreSettings settings_;
};

}  // namespace fvserver
