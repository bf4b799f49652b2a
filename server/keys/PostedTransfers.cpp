#include "server/keys/PostedTransfers.h"

#include <filesystem>

#include <boost/asio/post.hpp>

#include "platform/core/Log.h"
#include "server/http/HttpServer.h"

namespace fvserver::keyservice {

void PostedTransfers::add(const KeyRecord& record, std::pair<uint64_t, uint64_t> claimed, const std::string& address) {
  boost::asio::post(io_, [&transfers = transfers_, record, claimed, address] {
    // Transfers::add makes the key's folder through std::filesystem, which
    // throws when the disk refuses it; the key is in the store already, and
    // the loop goes on.
    try {
      transfers.add(record, address);
    } catch (const std::filesystem::filesystem_error& failure) {
      platform::logf("ferrovane-server: %@", printable(failure.what()));
    }
    transfers.unclaimRoom(claimed.first, record.ownerDeviceId, address);
    transfers.unclaimListedFiles(claimed.second, record.ownerDeviceId);
  });
}

void PostedTransfers::remove(const std::string& key, const std::string& storageId) {
  boost::asio::post(io_, [&transfers = transfers_, key, storageId] { transfers.remove(key, storageId); });
}

}  // namespace fvserver::keyservice
