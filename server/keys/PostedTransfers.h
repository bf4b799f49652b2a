#pragma once
// PostedTransfers is the loop's Transfers as the store workers reach it: a
// change (a key's transfer added or removed) is posted to the loop, in the
// order a worker made it, and so before the reply that follows it; the
// disk's accounts, which Transfers guards for any thread, are read where
// the worker is. RoomClaim holds what a key being made has claimed of them.
//
// Easy to get wrong: a worker must not call the Transfers itself for
// anything but those accounts (it is the loop's), and a claim is given back
// unless the key's transfer takes it over: a refusal or a store failure
// after the claim must leave nothing claimed.

#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "server/files/Transfers.h"
#include "server/store/Store.h"

namespace fvserver::keyservice {

class PostedTransfers {
 public:
  PostedTransfers(boost::asio::io_context& io, Transfers& transfers) : io_(io), transfers_(transfers) {}
  PostedTransfers(const PostedTransfers&) = delete;
  PostedTransfers& operator=(const PostedTransfers&) = delete;

  // `claimed`: disk bytes claimed for the key (claimRoom) from `address`,
  // and its listed files (claimListedFiles), which its transfer's accounts
  // take over.
  void add(const KeyRecord& record, std::pair<uint64_t, uint64_t> claimed, const std::string& address);
  void remove(const std::string& key, const std::string& storageId);

  // The disk's accounts (see Transfers).
  uint64_t relayBytesOf(const std::string& deviceId) const { return transfers_.relayBytesOf(deviceId); }
  uint64_t makeRoom() { return transfers_.makeRoom(); }
  Transfers::Room claimRoom(uint64_t bytes, const std::string& deviceId, const std::string& address) {
    return transfers_.claimRoom(bytes, deviceId, address);
  }
  void unclaimRoom(uint64_t bytes, const std::string& deviceId, const std::string& address) {
    transfers_.unclaimRoom(bytes, deviceId, address);
  }
  bool claimListedFiles(uint64_t files, const std::string& deviceId) {
    return transfers_.claimListedFiles(files, deviceId);
  }
  void unclaimListedFiles(uint64_t files, const std::string& deviceId) {
    transfers_.unclaimListedFiles(files, deviceId);
  }

 private:
  boost::asio::io_context& io_;
  Transfers& transfers_;
};

// Disk and listed files claimed for a key being made: given back unless the
// key's transfer takes them over (handOver).
class RoomClaim {
 public:
  RoomClaim(PostedTransfers& transfers, uint64_t bytes, uint64_t files, std::string deviceId, std::string address)
      : transfers_(transfers),
        bytes_(bytes),
        files_(files),
        deviceId_(std::move(deviceId)),
        address_(std::move(address)) {}
  ~RoomClaim() {
    transfers_.unclaimRoom(bytes_, deviceId_, address_);
    transfers_.unclaimListedFiles(files_, deviceId_);
  }
  RoomClaim(const RoomClaim&) = delete;
  RoomClaim& operator=(const RoomClaim&) = delete;
  std::pair<uint64_t, uint64_t> handOver() { return {std::exchange(bytes_, 0), std::exchange(files_, 0)}; }
  const std::string& address() const { return address_; }

 private:
  PostedTransfers& transfers_;
  uint64_t bytes_;
  uint64_t files_;
  std::string deviceId_;
  std::string address_;
};

}  // namespace fvserver::keyservice
