/*
 * Keeps each parked file on local disk under its storage id's folder, named by its index. An
 * Upload takes a claim on the name, then find() resumes from a whole file of the expected size or
 * from a surviving ".part". The caller writes into room() and reports each write through wrote().
 * finish() syncs the ".part" and renames it onto the whole name. facts() and read() open the whole
 * file only and check its inode, change time and size through a quoted validator, such as
 * "\"1a-3b9aca05-10\"" for inode 26, mtime 1 s 5 ns and 16 bytes.
 */
#include "server/files/DiskParkedBytes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>
#include <vector>

#include "platform/core/Try.h"
#include "platform/storage/FileHandle.h"
#include "server/files/UploadFile.h"

namespace fvserver {
namespace {

// A whole file's facts from its descriptor: its validator changes with its
// inode, its time of change and its size, so a file put again is another.
ParkedFileFacts factsOf(const struct stat& status) {
  char validator[80];
  std::snprintf(validator, sizeof validator, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(status.st_ino),
                static_cast<unsigned long long>(status.st_mtim.tv_sec) * 1'000'000'000ULL +
                    static_cast<unsigned long long>(status.st_mtim.tv_nsec),
                static_cast<unsigned long long>(status.st_size));
  // The mtime goes in as one nanosecond count, so two writes within the same second still give
  // different validators.
  return {static_cast<uint64_t>(status.st_size), validator};
}

}  // namespace

class DiskParkedBytes::Upload final : public ParkedUpload {
 public:
  Upload(std::shared_ptr<ServerEnv> env, std::shared_ptr<ParkedUploadClaims> claims, std::string name,
         std::filesystem::path whole, uint64_t size)
      : env_(std::move(env)),
        claims_(std::move(claims)),
        name_(std::move(name)),
        whole_(std::move(whole)),
        part_(whole_.string() + ".part"),
        size_(size) {}
  // The claim was taken in openUpload before this object existed; releasing it here frees the name
  // on every exit, including a failed find().
  ~Upload() override { claims_->release(name_); }
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  platform::Status find() {
    const auto folder = whole_.parent_path();
    FERRO_TRY(makeKeyFolder(folder.parent_path(), folder.filename().string()));
    std::error_code error;
    // A whole file only counts when its size matches the size asked for; otherwise the upload
    // resumes from the ".part".
    if (std::filesystem::exists(whole_, error) && std::filesystem::file_size(whole_, error) == size_ && !error) {
      isWhole_ = true;
      return {};
    }
    const uint64_t found = std::filesystem::exists(part_, error) ? std::filesystem::file_size(part_, error) : 0;
    // A ".part" longer than the file is cut to size_, and one whose size could not be read
    // restarts at 0. For example, 150 bytes found for a 100-byte file resumes at 100.
    return openPart(error ? 0 : std::min(found, size_));
  }

  uint64_t size() const override { return size_; }
  uint64_t held() const override { return isWhole_ ? size_ : held_; }
  // Any start from 0 up to held() is allowed because the ".part" is one local file with no earlier
  // bytes sent elsewhere.
  uint64_t earliestStart() const override { return 0; }

  platform::Status startAt(uint64_t first) override {
    // Starting past held() would leave a gap, so it is refused; starting at held() keeps the open
    // ".part" as it is.
    if (first > held()) return parkedFailure(ParkedFailure::NotFromThere, name_ + ": the bytes cannot be continued from there");
    if (first == held()) return {};
    if (isWhole_) {
      // Put again: not whole until its last byte is here again.
      std::error_code error;
      std::filesystem::rename(whole_, part_, error);
      if (error) return parkedFailure(ParkedFailure::DiskFailed, name_ + ": could not be put again");
      isWhole_ = false;
    }
    // For example, with held() at 100 and first at 40, the file is reopened keeping 40 bytes and
    // held_ becomes 40.
    return openPart(first);
  }

  ParkedWriteRoom room() const override {
    if (isWhole_ || !file_) return {};
    // Writes go at offset held_, with room up to size_; a whole file or an unopened ".part" offers
    // none.
    return {file_->fd(), held_, size_ - held_};
  }
  // Clamped so that a report of more bytes than room() offered never takes held_ past size_.
  void wrote(uint64_t bytes) override { held_ = std::min(held_ + bytes, size_); }
  // There is nothing to send, since the bytes were written straight into the ".part".
  platform::Status flush() override { return {}; }

  platform::Status finish() override {
    if (isWhole_) return {};
    if (held_ != size_) return parkedFailure(ParkedFailure::NotFromThere, name_ + ": not every byte is here yet");
    // The bytes are synced before the rename, so the whole name never points at bytes that are not
    // yet on disk.
    if (!file_->sync()) return parkedFailure(ParkedFailure::DiskFailed, name_ + ": its bytes could not be synced");
    std::error_code error;
    std::filesystem::rename(part_, whole_, error);
    if (error) return parkedFailure(ParkedFailure::DiskFailed, name_ + ": could not be renamed into place");
    isWhole_ = true;
    // Dropping the handle after the rename leaves room() empty from here on.
    file_.reset();
    return {};
  }

 private:
  platform::Status openPart(uint64_t length) {
    file_ = UploadFile::open(env_, part_, UploadFile::Keep::firstBytes, length);
    if (!file_) return parkedFailure(ParkedFailure::DiskFailed, name_ + ": could not be opened");
    // held_ follows the length reopened, so a later startAt or room() resumes from it.
    held_ = length;
    return {};
  }

  const std::shared_ptr<ServerEnv> env_;
  const std::shared_ptr<ParkedUploadClaims> claims_;
  const std::string name_;
  const std::filesystem::path whole_;
  const std::filesystem::path part_;
  const uint64_t size_;
  bool isWhole_ = false;
  std::shared_ptr<UploadFile> file_;
  uint64_t held_ = 0;
};

DiskParkedBytes::DiskParkedBytes(std::shared_ptr<ServerEnv> env, std::filesystem::path filesFolder)
    : env_(std::move(env)),
      folder_(std::move(filesFolder)),
      // Nothing spooled: only one upload a file at a time is counted.
      claims_(std::make_shared<ParkedUploadClaims>(0)) {}

// For example, index 3 with suffix "" gives "<folder>/<storage id>/3".
std::filesystem::path DiskParkedBytes::pathOf(const ParkedFileName& file, const char* suffix) const {
  return folder_ / file.storageId / (std::to_string(file.index) + suffix);
}

platform::Result<std::unique_ptr<ParkedUpload>> DiskParkedBytes::openUpload(const ParkedFileName& file,
                                                                             uint64_t size) {
  // The name is checked before it is used in a path or a claim.
  FERRO_TRY(checkedParkedName(file));
  const std::string name = file.storageId + "/" + std::to_string(file.index);
  // The claim comes before any disk work. If it fails, no Upload exists, so nothing is released.
  FERRO_TRY(claims_->claim(name, 0));
  auto upload = std::make_unique<Upload>(env_, claims_, name, pathOf(file, ""), size);
  // If find() fails, the unique_ptr drops the Upload, and its destructor releases the claim.
  FERRO_TRY(upload->find());
  return std::unique_ptr<ParkedUpload>(std::move(upload));
}

platform::Result<std::optional<ParkedFileFacts>> DiskParkedBytes::facts(const ParkedFileName& file) {
  FERRO_TRY(checkedParkedName(file));
  const int fd = env_->openFile(pathOf(file, ""), O_RDONLY);
  // A missing file is not an error here: the result is an empty optional.
  if (fd < 0 && errno == ENOENT) return std::optional<ParkedFileFacts>();
  if (fd < 0) return parkedFailure(ParkedFailure::DiskFailed, "a parked file could not be opened");
  // The adopted handle closes the descriptor on every return below.
  auto handle = platform::FileHandle::adopt(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return parkedFailure(ParkedFailure::DiskFailed, "a parked file could not be read");
  return std::optional<ParkedFileFacts>(factsOf(status));
}

platform::Status DiskParkedBytes::read(const ParkedFileName& file, uint64_t offset, uint64_t length,
                                       const std::string& validator, const ParkedSink& sink) {
  FERRO_TRY(checkedParkedName(file));
  const int fd = env_->openFile(pathOf(file, ""), O_RDONLY);
  if (fd < 0 && errno == ENOENT) return parkedFailure(ParkedFailure::Missing, "no such parked file");
  if (fd < 0) return parkedFailure(ParkedFailure::DiskFailed, "a parked file could not be opened");
  auto handle = platform::FileHandle::adopt(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return parkedFailure(ParkedFailure::DiskFailed, "a parked file could not be read");
  // An empty validator skips the check; a different one reports the file as Missing, since it was
  // put again.
  if (!validator.empty() && factsOf(status).validator != validator) {
    return parkedFailure(ParkedFailure::Missing, "the parked file has changed");
  }
  // Comparing length against size minus offset avoids overflowing offset + length. For example,
  // size 100, offset 90 and length 20 fail because 20 > 10.
  if (offset > static_cast<uint64_t>(status.st_size) || length > static_cast<uint64_t>(status.st_size) - offset) {
    return parkedFailure(ParkedFailure::NotFromThere, "a range past the file's end");
  }
  // At most 1 MiB is held at once; a zero length makes an empty buffer and the loop never runs.
  std::vector<char> buffer(std::min<uint64_t>(length, 1 << 20));
  for (uint64_t done = 0; done < length;) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    const ssize_t got = env_->readAt(fd, buffer.data(), wanted, offset + done);
    // A read of 0 bytes, at end of file or on error, fails the whole read rather than looping
    // forever.
    if (got <= 0) return parkedFailure(ParkedFailure::DiskFailed, "a parked file could not be read");
    if (!sink(buffer.data(), static_cast<size_t>(got))) {
      return parkedFailure(ParkedFailure::DiskFailed, "the read was stopped by its reader");
    }
    done += static_cast<uint64_t>(got);
  }
  return {};
}

platform::Result<bool> DiskParkedBytes::removeKey(const std::string& storageId, size_t) {
  if (!isValidStorageId(storageId)) return parkedFailure(ParkedFailure::NotAName, "not a storage id the server makes");
  // `most` is not used: the key's whole folder goes in one call, so this always reports that it is
  // done.
  if (auto error = env_->removeAll(folder_ / storageId)) {
    return parkedFailure(ParkedFailure::DiskFailed, "a key's files could not be removed: " + error.message());
  }
  return true;
}

platform::Result<OrphanScan> DiskParkedBytes::findOrphans(const OrphanCursor& from, size_t most,
                                                          const IsLiveStorageId& isLive) {
  OrphanScan scan;
  scan.next = from;
  // A finished cursor is handed back unchanged, with no ids.
  if (from.finished) return scan;
  auto page = FERRO_TRY(storageIdsInFolder(folder_, from.after, most));
  // The cursor moves to the page's last id so that the next call lists after it. An empty page
  // leaves it where it was.
  if (!page.storageIds.empty()) scan.next.after = page.storageIds.back();
  scan.next.finished = page.finished;
  // Only the ids in the page that goneStorageIds keeps are reported.
  scan.storageIds = FERRO_TRY(goneStorageIds(page.storageIds, isLive));
  return scan;
}

}  // namespace fvserver
