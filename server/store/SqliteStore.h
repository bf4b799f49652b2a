#pragma once
// SqliteStore keeps the Store in one SQLite file (write-ahead log, so that a
// kill at any moment loses no committed change). Safe to call from several
// threads at once: each thread has a connection of its own.
//
// Easy to get wrong: a failure of the database itself (a full disk, a
// broken file, a lock held elsewhere past the wait) is the Error a call
// answers; the server answers that request 500 and goes on. Only opening
// the file at start throws.

#include <memory>
#include <string>

#include "server/store/Store.h"

namespace fvserver {

class SqliteStore : public Store {
 public:
  // Opens (and makes) the database at `path`; throws std::runtime_error
  // when it cannot (the server does not start).
  explicit SqliteStore(const std::string& path);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  Result<bool> insertDevice(const DeviceRecord& device) override;
  Result<std::optional<DeviceRecord>> device(const std::string& id) override;
  Status updateDevice(const DeviceRecord& device) override;
  Result<std::vector<DeviceRecord>> nearbyCandidates(const NearbyQuery& query) override;
  Result<std::vector<DeviceRecord>> devicesWithPhoneDigest(const std::string& digest) override;

  Status insertToken(const std::string& digest, const TokenRecord& token) override;
  Result<std::optional<TokenRecord>> token(const std::string& digest) override;
  Status removeToken(const std::string& digest) override;
  Status removeTokensIssuedBefore(int64_t time) override;

  Result<bool> insertKey(const KeyRecord& key) override;
  Result<std::optional<KeyRecord>> key(const std::string& text) override;
  Result<std::optional<KeyRecord>> keyByStorageId(const std::string& storageId) override;
  Result<std::optional<std::string>> storageIdOfKey(const std::string& text) override;
  Result<bool> removeKeyWithStorageId(const std::string& storageId) override;
  Status setFileTimes(const std::string& text, const std::vector<int64_t>& times) override;
  Status setFileTime(const std::string& text, size_t index, int64_t time) override;
  Status countDownload(const std::string& text) override;
  Result<std::vector<KeyRecord>> expiredKeys(const std::string& instance, int64_t now) override;
  Result<std::vector<KeyRecord>> keysOfInstance(const std::string& instance) override;
  Status setKeyInstance(const std::string& storageId, const std::string& instance) override;
  Result<bool> setKeySlot(const std::string& storageId, const platform::Bytes& slot) override;
  Result<uint64_t> parkedBytes(const std::string& ownerDeviceId) override;
  Result<int64_t> liveKeyCount(const std::string& ownerDeviceId, int64_t now) override;
  Result<std::optional<int64_t>> queuePush(const PushRecord& push, const PushQueueLimits& limits,
                                           int64_t now) override;
  Result<std::vector<PushRecord>> pendingPushes(const std::string& targetDeviceId, int64_t now, size_t most) override;
  Status removePushes(const std::string& targetDeviceId, const std::vector<int64_t>& ids) override;
  Status removeEndedPushes(int64_t now) override;
  Status rememberReach(const std::string& deviceId, const std::vector<std::string>& named, int64_t now) override;
  Result<bool> mayReach(const std::string& deviceId, const std::string& target, int64_t since) override;
  Status forgetReachBefore(int64_t time) override;
  Result<bool> insertInvitation(const InvitationRecord& invitation) override;
  Result<std::optional<InvitationRecord>> invitation(const std::string& selector) override;
  Result<bool> spendInvitation(const std::string& selector, int64_t now) override;
  Status markInvited(const std::string& deviceId) override;
  Result<bool> isInvited(const std::string& deviceId) override;
  Result<std::vector<NearbyHandle>> nearbyHandles(const std::string& searcher, int64_t since) override;
  Status insertNearbyHandle(const NearbyHandle& handle) override;
  Result<std::optional<NearbyHandle>> nearbyHandle(const std::string& handle) override;
  Status forgetNearbyHandlesBefore(int64_t time) override;
  Status probe() override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fvserver
