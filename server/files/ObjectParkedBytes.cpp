#include "server/files/ObjectParkedBytes.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/security/Digest.h"
#include "server/files/UploadFile.h"

namespace fvserver {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

bool isKind(const platform::Error& error, ObjectStoreFailure kind) { return objectStoreFailureOf(error) == kind; }

// The storage id of an object name the server makes ("<id>/<index>"),
// nothing for any other name in the bucket.
std::optional<std::string> storageIdOf(const std::string& objectName) {
  const size_t slash = objectName.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string id = objectName.substr(0, slash);
  const std::string index = objectName.substr(slash + 1);
  if (!isValidStorageId(id) || index.empty() || index.size() > 20 ||
      index.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return id;
}

// The MD5 of `length` bytes of `fd` from the start, in hex: the ETag S3
// gives a part or a simple object of those bytes.
platform::Result<std::string> md5Of(const ServerEnv& env, int fd, uint64_t length) {
  platform::Digest digest(platform::DigestAlgorithm::MD5);
  std::vector<uint8_t> buffer(kMiB);
  for (uint64_t done = 0; done < length;) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    const ssize_t got = env.readAt(fd, buffer.data(), wanted, done);
    if (got <= 0) return parkedFailure(ParkedFailure::DiskFailed, "a piece could not be read back");
    digest.update(platform::ByteView(buffer.data(), static_cast<size_t>(got)));
    done += static_cast<uint64_t>(got);
  }
  return platform::hexEncode(digest.finish());
}

// The ETag S3 gives the object a multipart upload completes into: the MD5
// of its parts' MD5s, then "-" and how many.
std::optional<std::string> multipartEtagOf(const std::vector<UploadedPart>& parts) {
  platform::Bytes joined;
  for (const auto& part : parts) {
    auto digest = platform::hexDecode(part.etag);
    if (!digest) return std::nullopt;
    joined.insert(joined.end(), digest->begin(), digest->end());
  }
  return platform::hexEncode(platform::md5(joined)) + "-" + std::to_string(parts.size());
}

// The spool's pieces are removed by their folder's path: never one that is
// relative to wherever the process runs.
platform::Status checkedSpool(const ParkedSpoolSettings& spool) {
  if (spool.folder.is_absolute()) return {};
  return parkedFailure(ParkedFailure::DiskFailed, "the spool folder is not an absolute path");
}

std::string unquotedValidator(const std::string& validator) {
  if (validator.size() >= 2 && validator.front() == '"' && validator.back() == '"') {
    return validator.substr(1, validator.size() - 2);
  }
  return validator;
}

}  // namespace

// One file's upload. Its state: the parts the store holds (1 to k, each
// partBytes_, in parts_), then the piece of part k + 1 in the spool
// (pieceLength_ bytes of it), or the whole object (whole_).
class ObjectParkedBytes::Upload final : public ParkedUpload {
 public:
  Upload(ObjectStore& store, std::shared_ptr<ServerEnv> env, std::shared_ptr<ParkedUploadClaims> claims,
         std::filesystem::path spoolFolder, const ParkedFileName& file, uint64_t size, uint64_t partBytes)
      : store_(store),
        env_(std::move(env)),
        claims_(std::move(claims)),
        folder_(std::move(spoolFolder) / file.storageId),
        index_(file.index),
        name_(objectNameOf(file)),
        size_(size),
        partBytes_(partBytes) {}
  ~Upload() override { claims_->release(name_); }
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Finds what the store and the spool hold of the file.
  platform::Status find() {
    auto object = FERRO_TRY(store_.headObject(name_));
    if (object && object->size == size_) {
      whole_ = true;
      return {};
    }
    if (!simple()) FERRO_TRY(findParts());
    // A piece of a part the store holds is stale: its answer was lost, or
    // the piece's removal was, after the part went.
    if (pieceNumber() > 1) removePiece(pieceNumber() - 1);
    FERRO_TRY(makeKeyFolder(folder_.parent_path(), folder_.filename().string()));
    const auto path = piecePath(pieceNumber());
    std::error_code sizeError;
    const uint64_t found = std::filesystem::exists(path, sizeError) ? std::filesystem::file_size(path, sizeError) : 0;
    // What survived of the piece, never past where its part ends.
    return openPiece(sizeError ? 0 : std::min(found, pieceEnd() - pieceStart()));
  }

  uint64_t size() const override { return size_; }
  uint64_t held() const override { return whole_ ? size_ : pieceStart() + pieceLength_; }
  uint64_t earliestStart() const override { return whole_ ? size_ : pieceStart(); }

  platform::Status startAt(uint64_t first) override {
    if (first < earliestStart() || first > held()) {
      return parkedFailure(ParkedFailure::NotFromThere, name_ + ": the bytes cannot be continued from there");
    }
    if (whole_ || first == held()) return {};
    return openPiece(first - pieceStart());
  }

  ParkedWriteRoom room() const override {
    if (whole_ || !piece_) return {};
    return {piece_->fd(), pieceLength_, pieceEnd() - pieceStart() - pieceLength_};
  }

  void wrote(uint64_t bytes) override { pieceLength_ = std::min(pieceLength_ + bytes, pieceEnd() - pieceStart()); }

  platform::Status flush() override {
    // Only a full piece that is not the file's last goes now: the last part
    // goes with the completion.
    if (whole_ || pieceStart() + pieceLength_ < pieceEnd() || pieceEnd() == size_) return {};
    FERRO_TRY(sendPiece());
    return openPiece(0);
  }

  platform::Status finish() override {
    if (whole_) return {};
    if (held() != size_) return parkedFailure(ParkedFailure::NotFromThere, name_ + ": not every byte is here yet");
    if (simple()) {
      FERRO_TRY(putWhole());
    } else {
      if (pieceLength_ > 0) FERRO_TRY(sendPiece());
      FERRO_TRY(complete());
    }
    whole_ = true;
    piece_.reset();
    removePiece(pieceNumber());
    return {};
  }

 private:
  bool simple() const { return size_ <= partBytes_; }
  int pieceNumber() const { return static_cast<int>(parts_.size()) + 1; }
  uint64_t pieceStart() const { return parts_.size() * partBytes_; }
  uint64_t pieceEnd() const { return std::min(pieceStart() + partBytes_, size_); }
  std::filesystem::path piecePath(int number) const {
    return folder_ / (std::to_string(index_) + "." + std::to_string(number) + ".piece");
  }
  void removePiece(int number) { (void)env_->removeFile(piecePath(number)); }

  platform::Status openPiece(uint64_t length) {
    piece_ = UploadFile::open(env_, piecePath(pieceNumber()), UploadFile::Keep::firstBytes, length);
    if (!piece_) return parkedFailure(ParkedFailure::DiskFailed, name_ + ": its piece could not be opened");
    pieceLength_ = length;
    return {};
  }

  // The file's upload the store lists (the oldest, if several), and its
  // parts from the first as long as each is a whole part of this file (the
  // last one may be the file's short end): a part past a gap, or of
  // another size, is put again by its number, which replaces it.
  platform::Status findParts() {
    auto listedId = FERRO_TRY(listedUploadId());
    if (!listedId) return {};
    uploadId_ = std::move(*listedId);
    auto listed = FERRO_TRY(store_.listParts(name_, uploadId_));
    for (const auto& part : listed) {
      if (part.number != pieceNumber()) break;
      if (part.size != pieceEnd() - pieceStart()) break;
      parts_.push_back(part);
      if (pieceStart() >= size_) break;
    }
    return {};
  }

  // The oldest upload the store lists under the file's exact name, if any.
  // Its name is a prefix of others' (file 1's of file 10's), which sort
  // after it: the first upload listed decides.
  platform::Result<std::optional<std::string>> listedUploadId() {
    std::optional<std::string> found;
    FERRO_TRY(store_.listMultipartUploads(name_, "", [&](const MultipartUpload& upload) {
      if (upload.name == name_) found = upload.uploadId;
      return false;
    }));
    return found;
  }

  // The upload the parts go into: the one the store lists when a making's
  // answer was lost, a new one otherwise.
  platform::Status ensureUpload() {
    if (!uploadId_.empty()) return {};
    if (makingUnsure_) {
      if (auto listedId = FERRO_TRY(listedUploadId())) {
        uploadId_ = std::move(*listedId);
        makingUnsure_ = false;
        return {};
      }
    }
    auto made = store_.createMultipartUpload(name_);
    if (!made) {
      makingUnsure_ = isKind(made.error(), ObjectStoreFailure::Failed);
      return made.error();
    }
    makingUnsure_ = false;
    uploadId_ = std::move(*made);
    return {};
  }

  // The piece as part k + 1, asked about first when an earlier send's
  // answer was lost; once the store holds it, the piece goes.
  platform::Status sendPiece() {
    FERRO_TRY(ensureUpload());
    const int number = pieceNumber();
    const uint64_t length = pieceLength_;
    if (sendUnsure_) {
      if (auto held = FERRO_TRY(heldPart(number, length))) return accept(*held);
    }
    auto sent = store_.uploadPart(name_, uploadId_, number, piece_->fd(), 0, length);
    if (sent) return accept(*sent);
    if (!isKind(sent.error(), ObjectStoreFailure::Failed)) return sent.error();
    // It may have arrived: asked now, and again before it is sent again.
    sendUnsure_ = true;
    auto held = heldPart(number, length);
    if (held && *held) return accept(**held);
    return sent.error();
  }

  // Part `number` as the store lists it, when it holds the piece's bytes.
  platform::Result<std::optional<UploadedPart>> heldPart(int number, uint64_t length) {
    auto listed = FERRO_TRY(store_.listParts(name_, uploadId_));
    auto part = std::find_if(listed.begin(), listed.end(), [&](const auto& p) { return p.number == number; });
    if (part == listed.end() || part->size != length) return std::optional<UploadedPart>();
    const std::string md5 = FERRO_TRY(md5Of(*env_, piece_->fd(), length));
    if (platform::toLowerAscii(part->etag) != md5) return std::optional<UploadedPart>();
    return std::optional<UploadedPart>(*part);
  }

  platform::Status accept(const UploadedPart& part) {
    sendUnsure_ = false;
    parts_.push_back(part);
    piece_.reset();
    removePiece(part.number);
    pieceLength_ = 0;
    return {};
  }

  // The object, when the store holds it with these bytes (the answer of
  // the call that made it was lost).
  platform::Result<bool> objectIs(const std::string& etag) {
    auto object = FERRO_TRY(store_.headObject(name_));
    return object && object->size == size_ && platform::toLowerAscii(object->etag) == etag;
  }

  platform::Status putWhole() {
    if (wholeUnsure_ && FERRO_TRY(pieceIsTheObject())) return {};
    auto put = store_.putObject(name_, piece_->fd(), 0, size_);
    if (put) return {};
    if (!isKind(put.error(), ObjectStoreFailure::Failed)) return put.error();
    wholeUnsure_ = true;
    if (FERRO_TRY(pieceIsTheObject())) return {};
    return put.error();
  }

  platform::Result<bool> pieceIsTheObject() {
    const std::string md5 = FERRO_TRY(md5Of(*env_, piece_->fd(), size_));
    return objectIs(md5);
  }

  // A completion whose answer was lost is checked with a head; an upload
  // the store no longer lists (completed into another object, or aborted)
  // leaves nothing held, and the file starts over.
  platform::Status complete() {
    const auto etag = multipartEtagOf(parts_);
    if (!etag) return parkedFailure(ParkedFailure::DiskFailed, name_ + ": a part's ETag is not an MD5");
    if (wholeUnsure_ && FERRO_TRY(objectIs(*etag))) return {};
    auto completed = store_.completeMultipartUpload(name_, uploadId_, parts_);
    if (completed) return {};
    if (isKind(completed.error(), ObjectStoreFailure::Missing)) {
      if (FERRO_TRY(objectIs(*etag))) return {};
      parts_.clear();
      uploadId_.clear();
      FERRO_TRY(openPiece(0));
      return parkedFailure(ParkedFailure::NotFromThere, name_ + ": its upload is gone; the file starts over");
    }
    if (!isKind(completed.error(), ObjectStoreFailure::Failed)) return completed.error();
    wholeUnsure_ = true;
    if (FERRO_TRY(objectIs(*etag))) return {};
    return completed.error();
  }

  ObjectStore& store_;
  const std::shared_ptr<ServerEnv> env_;
  const std::shared_ptr<ParkedUploadClaims> claims_;
  const std::filesystem::path folder_;
  const uint64_t index_;
  const std::string name_;
  const uint64_t size_;
  const uint64_t partBytes_;

  bool whole_ = false;
  std::string uploadId_;
  std::vector<UploadedPart> parts_;
  std::shared_ptr<UploadFile> piece_;
  uint64_t pieceLength_ = 0;
  // A call whose answer was lost: what it made is looked for before it is
  // made again.
  bool makingUnsure_ = false;
  bool sendUnsure_ = false;
  bool wholeUnsure_ = false;
};

ObjectParkedBytes::ObjectParkedBytes(ObjectStore& store, std::shared_ptr<ServerEnv> env, ParkedSpoolSettings spool)
    : store_(store),
      env_(std::move(env)),
      spool_(std::move(spool)),
      claims_(std::make_shared<ParkedUploadClaims>(spool_.mostBytes)) {}

std::string ObjectParkedBytes::objectNameOf(const ParkedFileName& file) {
  return file.storageId + "/" + std::to_string(file.index);
}

uint64_t ObjectParkedBytes::partBytesFor(uint64_t size) const {
  const uint64_t least = std::max(spool_.partBytes, kMinPartBytes);
  const uint64_t spread = (size + kMaxParts - 1) / kMaxParts;
  return std::max(least, (spread + kMiB - 1) / kMiB * kMiB);
}

platform::Result<std::unique_ptr<ParkedUpload>> ObjectParkedBytes::openUpload(const ParkedFileName& file,
                                                                               uint64_t size) {
  FERRO_TRY(checkedParkedName(file));
  FERRO_TRY(checkedSpool(spool_));
  const uint64_t partBytes = partBytesFor(size);
  if (partBytes > kMaxPartBytes) return parkedFailure(ParkedFailure::TooLarge, "a file too large for the store");
  const std::string name = objectNameOf(file);
  // A piece holds at most a part, and no more than its file.
  FERRO_TRY(claims_->claim(name, std::min(partBytes, size)));
  // The claim is the upload's from here: it lets go of it when it goes.
  auto upload = std::make_unique<Upload>(store_, env_, claims_, spool_.folder, file, size, partBytes);
  FERRO_TRY(upload->find());
  return std::unique_ptr<ParkedUpload>(std::move(upload));
}

platform::Result<std::optional<ParkedFileFacts>> ObjectParkedBytes::facts(const ParkedFileName& file) {
  FERRO_TRY(checkedParkedName(file));
  auto object = FERRO_TRY(store_.headObject(objectNameOf(file)));
  if (!object) return std::optional<ParkedFileFacts>();
  return std::optional<ParkedFileFacts>(ParkedFileFacts{object->size, "\"" + object->etag + "\""});
}

platform::Status ObjectParkedBytes::read(const ParkedFileName& file, uint64_t offset, uint64_t length,
                                         const std::string& validator, const ParkedSink& sink) {
  FERRO_TRY(checkedParkedName(file));
  if (length == 0) return {};
  return store_.getObject(objectNameOf(file), offset, length, unquotedValidator(validator), sink);
}

platform::Result<bool> ObjectParkedBytes::removeKey(const std::string& storageId, size_t most) {
  if (!isValidStorageId(storageId)) return parkedFailure(ParkedFailure::NotAName, "not a storage id the server makes");
  FERRO_TRY(checkedSpool(spool_));
  most = std::max<size_t>(most, 1);
  const std::string prefix = storageId + "/";
  std::vector<std::string> objects;
  FERRO_TRY(store_.listObjects(prefix, [&](const ObjectInfo& object) {
    objects.push_back(object.name);
    return objects.size() < most;
  }));
  for (const auto& name : objects) FERRO_TRY(store_.deleteObject(name));
  std::vector<MultipartUpload> uploads;
  if (objects.size() < most) {
    FERRO_TRY(store_.listMultipartUploads(prefix, "", [&](const MultipartUpload& upload) {
      uploads.push_back(upload);
      return objects.size() + uploads.size() < most;
    }));
  }
  for (const auto& upload : uploads) FERRO_TRY(store_.abortMultipartUpload(upload.name, upload.uploadId));
  if (objects.size() + uploads.size() >= most) return false;
  if (auto error = env_->removeAll(spool_.folder / storageId)) {
    return parkedFailure(ParkedFailure::DiskFailed, "a key's pieces could not be removed: " + error.message());
  }
  return true;
}

// The scan walks the bucket's objects, then its uploads, then the spool's
// folders, each in name order from where the last call stopped.
platform::Result<OrphanScan> ObjectParkedBytes::findOrphans(const OrphanCursor& from, size_t most,
                                                            const IsLiveStorageId& isLive) {
  enum Phase { objects = 0, uploads = 1, spool = 2 };
  OrphanScan scan;
  scan.next = from;
  std::vector<std::string> ids;
  size_t looked = 0;
  while (!scan.next.finished && looked < most) {
    // Stopped: the budget ran out before this phase did.
    bool stopped = false;
    auto take = [&](const std::string& name) {
      if (auto id = storageIdOf(name)) ids.push_back(*id);
      scan.next.after = name;
      stopped = ++looked >= most;
      return !stopped;
    };
    if (scan.next.phase == objects) {
      FERRO_TRY(store_.listObjects("", scan.next.after, [&](const ObjectInfo& object) { return take(object.name); }));
    } else if (scan.next.phase == uploads) {
      // Stopped only between names: the next call goes on after a name, so
      // every upload of it is looked at in this one.
      std::string last;
      FERRO_TRY(store_.listMultipartUploads("", scan.next.after, [&](const MultipartUpload& upload) {
        if (upload.name == last) return true;
        last = upload.name;
        return take(upload.name);
      }));
    } else {
      FERRO_TRY(checkedSpool(spool_));
      auto page = FERRO_TRY(storageIdsInFolder(spool_.folder, scan.next.after, most - looked));
      for (const auto& id : page.storageIds) {
        ids.push_back(id);
        scan.next.after = id;
      }
      looked += page.storageIds.size();
      stopped = !page.finished;
    }
    if (!stopped) {
      scan.next.after.clear();
      if (++scan.next.phase > spool) scan.next.finished = true;
    }
  }
  scan.storageIds = FERRO_TRY(goneStorageIds(ids, isLive));
  return scan;
}

}  // namespace fvserver
