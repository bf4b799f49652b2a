#pragma once
// DiskParkedBytes keeps parked files on this instance's disk, as the file
// server does today: "<files>/<storage id>/<index>" once whole, and
// "<index>.part" while it arrives (synced, then renamed into place by
// finish()). A PUT writes straight into the ".part"; nothing is spooled.
//
// Easy to get wrong: the disk is reached through the server's env (opening,
// reading, syncing, removing), so that a test can fail it; a PUT's writes
// into room() are the caller's, as they are today.

#include <filesystem>
#include <memory>

#include "server/files/ParkedBytes.h"
#include "server/work/ServerEnv.h"

namespace fvserver {

class DiskParkedBytes final : public ParkedBytes {
 public:
  // `filesFolder` is the data folder's "files".
  DiskParkedBytes(std::shared_ptr<ServerEnv> env, std::filesystem::path filesFolder);
  DiskParkedBytes(const DiskParkedBytes&) = delete;
  DiskParkedBytes& operator=(const DiskParkedBytes&) = delete;

  platform::Result<std::unique_ptr<ParkedUpload>> openUpload(const ParkedFileName& file, uint64_t size) override;
  platform::Result<std::optional<ParkedFileFacts>> facts(const ParkedFileName& file) override;
  platform::Status read(const ParkedFileName& file, uint64_t offset, uint64_t length, const std::string& validator,
                        const ParkedSink& sink) override;
  platform::Result<bool> removeKey(const std::string& storageId, size_t most) override;
  platform::Result<OrphanScan> findOrphans(const OrphanCursor& from, size_t most,
                                           const IsLiveStorageId& isLive) override;

 private:
  class Upload;
  std::filesystem::path pathOf(const ParkedFileName& file, const char* suffix) const;

  const std::shared_ptr<ServerEnv> env_;
  const std::filesystem::path folder_;
  const std::shared_ptr<ParkedUploadClaims> claims_;
};

}  // namespace fvserver
