/*
 * Reads the address book's phone numbers on a global background queue, reduces each to its ASCII
 * digits, and passes them as the phone list of a base-class search with no device ids. When the
 * search ends, onCompleted stores every listed device, makes each one that has an id a friend, and
 * then tells the delegate if it still exists. The delegate is guarded by mutex_ because
 * runWithDelegate may set it on any thread while onCompleted reads it on the main thread.
 */
#include "transfer/friends/QueryFriendTaskAddManager.h"

#include "data/db/DeviceDB.h"
#include "data/db/FriendDB.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/media/AddressBook.h"
#include "platform/runtime/Dispatch.h"

namespace fv {

std::shared_ptr<QueryFriendTaskAddManager> QueryFriendTaskAddManager::sharedInstance() {
  static PerSandbox<QueryFriendTaskAddManager> shared;
  return shared.instance();
}

void QueryFriendTaskAddManager::runWithDelegate(std::weak_ptr<QueryFriendTaskAddManagerDelegate> delegate) {
  setDelegate(std::move(delegate));
  // shared_from_this() returns the base class's pointer type, so it is cast back. Capturing it
  // keeps the manager alive while the background work runs.
  auto self = std::static_pointer_cast<QueryFriendTaskAddManager>(shared_from_this());
  platform::DispatchQueue::global(platform::Priority::Background)->async([self] {
    // When the book yields no numbers, both lists are empty and the base class posts an error
    // completion, so the delegate still hears once. runWithDeviceIds blocks this background thread
    // until the main thread has started the search.
    self->runWithDeviceIds({}, getPhoneListOnAddressBook());
  });
}

std::weak_ptr<QueryFriendTaskAddManagerDelegate> QueryFriendTaskAddManager::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_;
}

void QueryFriendTaskAddManager::setDelegate(std::weak_ptr<QueryFriendTaskAddManagerDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

std::vector<std::string> QueryFriendTaskAddManager::getPhoneListOnAddressBook() {
  std::vector<std::string> numbers;
  auto book = platform::AddressBook::open();
  // An unreadable book, such as one with access refused, gives an empty list and so a completion
  // without any request.
  if (!book) {
    platform::logf("address book: %@", book.error().localizedDescription());
    return numbers;
  }
  for (const auto& person : book->people()) {
    for (const auto& phone : person.phones) {
      // A value without a digit is no number: its search key would be the
      // digest of the empty text.
      std::string digits = getNumberString(phone.value);
      if (!digits.empty()) numbers.push_back(std::move(digits));
    }
  }
  return numbers;
}

// For example, "+1 (555) 010-2000" becomes "15550102000". Every byte outside '0'..'9' is dropped,
// multibyte characters included.
std::string QueryFriendTaskAddManager::getNumberString(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits;
}

std::vector<std::string> QueryFriendTaskAddManager::getPhoneListOnFriendDB() {
  std::vector<std::string> numbers;
  // An empty table reads as no rows at all. Column 1 holds the phone number, and rows without one
  // are skipped.
  if (auto rows = DeviceDB().queryAllDevices()) {
    for (const auto& row : *rows)
      if (row.size() > 1 && !row[1].empty()) numbers.push_back(row[1]);
  }
  return numbers;
}

void QueryFriendTaskAddManager::onCompleted(const std::optional<std::vector<PeerDeviceInfo>>& devices,
                                            DetailedState detailedState) {
  // A failed or cancelled search, or one whose reply had no list, stores nothing, but the delegate
  // is still told below.
  if (detailedState == DetailedState::FinishedSuccess && devices) {
    DeviceDB deviceDB;
    FriendDB friendDB;
    for (const auto& device : *devices) {
      storeDevice(deviceDB, device);
      // A device without an id is still passed to storeDevice but is not added as a friend.
      if (device.deviceId()) friendDB.insert(*device.deviceId());
    }
  }
  // lock() fails once the delegate is gone. The results above were stored all the same.
  if (auto listener = delegate().lock()) listener->queryFriendTaskAddManagerOnCompleted();
}

}  // namespace fv
