/*
 * Rebuilds a past send from its history rows. generate() sorts each recorded path into a staged
 * contact, a library asset, an existing file or nothing, and answer() publishes the lists and
 * tells the delegate. run() carries a shared pointer to the builder through the background and
 * main hops, which keeps it alive until it has answered. The atomic cancel flag is checked before
 * each path and again on the main thread.
 */
#include "data/library/GenSendFileList.h"

#include <limits>

#include "data/db/HistoryDBUtils.h"
#include "data/base/InternalStorageUtils.h"
#include "data/base/PathUtils.h"
#include "data/library/SharedLibrary.h"
#include "platform/core/Strings.h"
#include "platform/runtime/Dispatch.h"
#include "platform/storage/FileManager.h"

namespace fv {

using platform::DispatchQueue;

namespace {

// The address-book record id a staged vCard path names ("<contacts>/7.vcf"),
// when the path is one.
std::optional<std::int32_t> contactRecordId(const std::string& path, const std::string& contactDirectory) {
  // The record id is the file name directly under the contact directory, with its last extension
  // dropped. "<contacts>/7.vcf" gives 7, while a nested path, a non-number such as "a.b", or a
  // value outside int32 gives none.
  const std::string normal = normalPath(path);
  if (!isStrictlyBelow(normal, contactDirectory)) return std::nullopt;
  std::string name = normal.substr(contactDirectory.size() + 1);
  if (name.find('/') != std::string::npos) return std::nullopt;
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  const auto id = platform::parseInt64(name);
  if (!id || *id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*id);
}

}  // namespace

std::shared_ptr<GenSendFileList> GenSendFileList::initWithKey(std::string key,
                                                              std::weak_ptr<GenSendFileListDelegate> delegate) {
  return std::shared_ptr<GenSendFileList>(new GenSendFileList(std::move(key), std::move(delegate)));
}

GenSendFileList::GenSendFileList(std::string key, std::weak_ptr<GenSendFileListDelegate> delegate)
    : key_(std::move(key)), delegate_(std::move(delegate)) {}

void GenSendFileList::run() {
  // Clears an earlier cancel. When generate() gives none, nothing is posted to the main queue and
  // the captured pointer is released.
  isCanceled_ = false;
  DispatchQueue::global(platform::Priority::Background)->async([self = shared_from_this()]() mutable {
    auto lists = self->generate();
    if (!lists) return;
    DispatchQueue::main()->async(
        [self = std::move(self), lists = std::move(*lists)]() mutable { self->answer(std::move(lists)); });
  });
}

std::optional<GenSendFileList::Lists> GenSendFileList::generate() const {
  Lists lists;
  for (auto& row : HistoryDBUtils::query({HistoryDBUtils::kFilePath, HistoryDBUtils::kFileName}, key_)) {
    lists.paths.push_back(row[0]);
    // A path recorded twice stays twice in paths, and its name is the one from the last of its
    // rows.
    lists.names[row[0]] = row[1];
  }
  const std::string contactDirectory = normalPath(InternalStorageUtils::getUploadContactDirectory());
  std::optional<platform::AddressBook> addressBook;  // opened for the first contact
  // The flag makes the address book open at most once, so a failed open is not retried for every
  // further contact.
  bool addressBookOpened = false;
  auto library = sharedLibrary();
  for (const auto& path : lists.paths) {
    if (isCanceled_) return std::nullopt;
    if (auto recordId = contactRecordId(path, contactDirectory)) {
      if (!addressBookOpened) {
        addressBook = platform::valueOrNone(platform::AddressBook::open());
        addressBookOpened = true;
      }
      if (addressBook)
        if (const platform::Person* person = addressBook->personWithRecordId(*recordId))
          lists.contacts.push_back(*person);
    } else if (platform::PhotoLibrary::isAssetUrl(path)) {
      if (auto asset = library->assetForUrl(path)) lists.assets.push_back(std::move(*asset));
    } else if (platform::FileManager::fileExists(path)) {
      lists.files.push_back(path);
    }
  }
  return lists;
}

void GenSendFileList::answer(Lists lists) {
  // A cancel that arrives after generate() has finished is caught here, before any result is
  // stored.
  if (isCanceled_) return;
  pathList_ = std::move(lists.paths);
  nameMap_ = std::move(lists.names);
  fileList_ = std::move(lists.files);
  assetList_ = std::move(lists.assets);
  contactList_ = std::move(lists.contacts);
  if (auto delegate = delegate_.lock())
    delegate->genSendFileListOnComplete(*this, fileList_, assetList_, contactList_, nameMap_);
}

}  // namespace fv
