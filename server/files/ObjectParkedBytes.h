#pragma once
// ObjectParkedBytes keeps parked files in an S3 bucket (ObjectStore), each
// file the object "<storage id>/<index>", so that any instance can serve any
// parked key. A PUT's bytes go into a local piece in the spool folder, one
// part at a time, and each full piece is sent on as the next part of the
// file's multipart upload; a file of one part or less is one simple put
// once all of it is here. What a file holds is found where it is held: the
// parts its upload lists in the store, then the piece that follows them in
// the spool (server/README.md, "Parked files in the object store").
//
// Easy to get wrong:
// - A part whose answer was lost may be in the store: the upload asks (lists
//   its parts, comparing size and MD5) before it sends that part again, and
//   a completion or put whose answer was lost is checked with a head before
//   anything is sent again.
// - Pieces are the spool's only while an upload is open (its claim: a part,
//   or the file when it is smaller; at most mostBytes together); a cut PUT
//   leaves its piece in the spool for the
//   next PUT to continue, counted in its key's announced bytes like a
//   ".part" file on the disk.
// - Thread-safe: uploads of different files may run on several workers at
//   once; one upload is one thread's at a time.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "server/files/ParkedBytes.h"
#include "server/objects/ObjectStore.h"
#include "server/work/ServerEnv.h"

namespace fvserver {

struct ParkedSpoolSettings {
  // The local folder of pieces (owner-only), "<data>/spool".
  std::filesystem::path folder;
  // The pieces of all open uploads together.
  uint64_t mostBytes = uint64_t{1} << 30;
  // A part's size (S3 wants 5 MiB at least for each but the last part); a
  // file too large for 10,000 parts of it is cut in larger ones.
  uint64_t partBytes = uint64_t{8} << 20;
};

// The smallest part S3 takes (but for an upload's last part), and the most
// parts an upload has.
inline constexpr uint64_t kMinPartBytes = uint64_t{5} << 20;
inline constexpr uint64_t kMaxPartBytes = uint64_t{5} << 30;
inline constexpr uint64_t kMaxParts = 10'000;

class ObjectParkedBytes final : public ParkedBytes {
 public:
  // `store` outlives this and every upload it opens.
  ObjectParkedBytes(ObjectStore& store, std::shared_ptr<ServerEnv> env, ParkedSpoolSettings spool);
  ObjectParkedBytes(const ObjectParkedBytes&) = delete;
  ObjectParkedBytes& operator=(const ObjectParkedBytes&) = delete;

  platform::Result<std::unique_ptr<ParkedUpload>> openUpload(const ParkedFileName& file, uint64_t size) override;
  platform::Result<std::optional<ParkedFileFacts>> facts(const ParkedFileName& file) override;
  platform::Status read(const ParkedFileName& file, uint64_t offset, uint64_t length, const std::string& validator,
                        const ParkedSink& sink) override;
  platform::Result<bool> removeKey(const std::string& storageId, size_t most) override;
  platform::Result<OrphanScan> findOrphans(const OrphanCursor& from, size_t most,
                                           const IsLiveStorageId& isLive) override;

  // The part size of a file of `size` bytes (the same after a restart, so
  // that the parts an upload lists are where the file's bytes are).
  uint64_t partBytesFor(uint64_t size) const;
  // What open uploads hold of the spool now.
  const ParkedUploadClaims& claims() const { return *claims_; }

  // "<storage id>/<index>".
  static std::string objectNameOf(const ParkedFileName& file);

 private:
  class Upload;

  ObjectStore& store_;
  const std::shared_ptr<ServerEnv> env_;
  const ParkedSpoolSettings spool_;
  const std::shared_ptr<ParkedUploadClaims> claims_;
};

}  // namespace fvserver
