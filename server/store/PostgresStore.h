#pragma once
// PostgresStore keeps the Store in a PostgreSQL database, so that several
// instances behind one name share devices, tokens and keys. Safe to call
// from several threads at once: each thread has a connection of its own; a
// lost connection is made again on the next call.
//
// Easy to get wrong: each call is a round trip its thread waits for, so the
// database belongs on the same network as the instances. Connecting is given
// 5 s, a statement 5 s on the server, and a call 6 s to be answered at all (a
// backend that is stopped answers nothing: its connection is given up). A
// failure of the database is the Error a call answers (StoreFailure::
// unreachable when it could not be reached or did not answer); the server
// answers that request 500 (or 503) and goes on. Only connecting at start
// throws.

#include <memory>
#include <string>

#include "server/store/Store.h"
#include "server/work/ServerEnv.h"

namespace fvserver {

class PostgresStore : public Store {
 public:
  // Connects to `url` ("postgresql://...") and makes the tables when
  // missing; throws std::runtime_error when it cannot (the server does not
  // start). Its waits for answers run on `env`'s time (null: the system's).
  explicit PostgresStore(const std::string& url, std::shared_ptr<ServerEnv> env = nullptr);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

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
  Result<std::vector<NearbyHandle>> nearbyHandles(const std::string& searcher, int64_t since) override;
  Status insertNearbyHandle(const NearbyHandle& handle) override;
  Result<std::optional<NearbyHandle>> nearbyHandle(const std::string& handle) override;
  Status forgetNearbyHandlesBefore(int64_t time) override;
  Status announcePush(const std::string& targetDeviceId) override;
  std::unique_ptr<PushSubscription> listenForPushes(std::function<void(const std::string&)> announced) override;
  Result<bool> insertInvitation(const InvitationRecord& invitation) override;
  Result<std::optional<InvitationRecord>> invitation(const std::string& selector) override;
  Result<bool> spendInvitation(const std::string& selector, int64_t now) override;
  Status markInvited(const std::string& deviceId) override;
  Result<bool> isInvited(const std::string& deviceId) override;
  Status probe() override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fvserver
