#pragma once
// GenSendFileList turns a past send, kept in the transfer history under its
// key, back into a selection to send again: the files that still exist, the
// photo-library items still in the library, and the address-book people
// whose vCards were staged for it (their record id names the vCard file),
// each left out without a word when it is gone. It also answers the name
// each path was sent under.
//
// Threads: run() builds on a background queue; the delegate (held weakly)
// is told on the main thread, whatever was looked up last, because its
// receivers build screens. A cancelled builder tells nothing, also when the
// cancel comes after the build but before the answer. The builder keeps
// itself alive until it has answered.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/AddressBook.h"
#include "platform/media/PhotoLibrary.h"

namespace fv {

class GenSendFileList;

class GenSendFileListDelegate {
 public:
  virtual ~GenSendFileListDelegate() = default;
  // Main thread. `names` maps each path of the send (file path, asset URL or
  // vCard path) to the name it was sent under.
  virtual void genSendFileListOnComplete(GenSendFileList& builder, const std::vector<std::string>& files,
                                         const std::vector<platform::Asset>& assets,
                                         const std::vector<platform::Person>& contacts,
                                         const std::map<std::string, std::string>& names) = 0;
};

class GenSendFileList : public std::enable_shared_from_this<GenSendFileList> {
 public:
  static std::shared_ptr<GenSendFileList> initWithKey(std::string key, std::weak_ptr<GenSendFileListDelegate> delegate);

  GenSendFileList(const GenSendFileList&) = delete;
  GenSendFileList& operator=(const GenSendFileList&) = delete;

  // Starts building (once).
  void run();
  // Any thread.
  void cancel() { isCanceled_ = true; }
  bool isCanceled() const { return isCanceled_; }

  const std::string& key() const { return key_; }
  // The result (main thread, once answered).
  const std::vector<std::string>& pathList() const { return pathList_; }
  const std::vector<std::string>& fileList() const { return fileList_; }
  const std::vector<platform::Asset>& assetList() const { return assetList_; }
  const std::vector<platform::Person>& contactList() const { return contactList_; }
  const std::map<std::string, std::string>& nameMap() const { return nameMap_; }

 private:
  struct Lists {
    std::vector<std::string> paths;
    std::map<std::string, std::string> names;
    std::vector<std::string> files;
    std::vector<platform::Asset> assets;
    std::vector<platform::Person> contacts;
  };

  GenSendFileList(std::string key, std::weak_ptr<GenSendFileListDelegate> delegate);
  // On the background queue; none when cancelled part-way.
  std::optional<Lists> generate() const;
  void answer(Lists lists);

  const std::string key_;
  const std::weak_ptr<GenSendFileListDelegate> delegate_;
  std::atomic<bool> isCanceled_ = false;

  // Main thread, once answered.
  std::vector<std::string> pathList_;
  std::map<std::string, std::string> nameMap_;
  std::vector<std::string> fileList_;
  std::vector<platform::Asset> assetList_;
  std::vector<platform::Person> contactList_;
};

}  // namespace fv
