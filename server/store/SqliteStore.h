#pragma once
// SqliteStore keeps the Store in one SQLite file (write-ahead log, so that a
// kill at any moment loses no committed change). Safe to call from several
// threads at once: each thread has a connection of its own.
//
// Easy to get wrong: a failure of the database itself (a full disk, a
// broken file) throws std::runtime_error; the server answers that request
// 500 and goes on.

#include <memory>
#include <string>

#include "server/store/Store.h"

namespace fvserver {

class SqliteStore : public Store {
 public:
  // Opens (and makes) the database at `path`; throws std::runtime_error.
  explicit SqliteStore(const std::string& path);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  bool insertDevice(const DeviceRecord& device) override;
  std::optional<DeviceRecord> device(const std::string& id) override;
  void updateDevice(const DeviceRecord& device) override;
  std::vector<DeviceRecord> nearbyCandidates(const NearbyQuery& query) override;
  std::vector<DeviceRecord> devicesWithPhoneDigest(const std::string& digest) override;

  void insertToken(const std::string& digest, const TokenRecord& token) override;
  std::optional<TokenRecord> token(const std::string& digest) override;
  void removeToken(const std::string& digest) override;
  void removeTokensIssuedBefore(int64_t time) override;

  bool insertKey(const KeyRecord& key) override;
  std::optional<KeyRecord> key(const std::string& text) override;
  std::optional<KeyRecord> keyByStorageId(const std::string& storageId) override;
  std::optional<std::string> storageIdOfKey(const std::string& text) override;
  void removeKey(const std::string& text) override;
  void setFileTimes(const std::string& text, const std::vector<int64_t>& times) override;
  void setFileTime(const std::string& text, size_t index, int64_t time) override;
  void countDownload(const std::string& text) override;
  std::vector<KeyRecord> expiredKeys(const std::string& instance, int64_t now) override;
  std::vector<KeyRecord> keysOfInstance(const std::string& instance) override;
  void setKeyInstance(const std::string& storageId, const std::string& instance) override;
  uint64_t parkedBytes(const std::string& ownerDeviceId) override;
  int64_t liveKeyCount(const std::string& ownerDeviceId, int64_t now) override;
  std::optional<int64_t> queuePush(const PushRecord& push, int64_t most, int64_t now) override;
  std::vector<PushRecord> pendingPushes(const std::string& targetDeviceId, int64_t now, size_t most) override;
  void removePush(const std::string& targetDeviceId, int64_t id) override;
  void removeEndedPushes(int64_t now) override;
  void rememberReach(const std::string& deviceId, const std::vector<std::string>& named, int64_t now) override;
  bool mayReach(const std::string& deviceId, const std::string& target, int64_t since) override;
  void forgetReachBefore(int64_t time) override;
  void probe() override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fvserver
