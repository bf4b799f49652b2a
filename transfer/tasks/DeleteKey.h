#pragma once
// DeleteKey forgets a key on this device only: it deletes every row of the
// key from the transfer history, without asking the key server, for the
// box of sent items. The deletion runs on a thread of its own; the delegate
// hears deleteKeyOnDeleted afterwards on the main thread.
//
// The delegate is held weakly: a screen that went away hears nothing (the
// rows go all the same). Each call tells the delegate it was given. Any
// thread.
//
// One shared instance per sandbox (PerSandbox.h).

#include <memory>
#include <string>

#include "data/base/PerSandbox.h"
#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"

namespace fv {

class DeleteKeyDelegate {
 public:
  virtual ~DeleteKeyDelegate() = default;
  // The key's history rows are deleted.
  virtual void deleteKeyOnDeleted() {}
};

class DeleteKey : public std::enable_shared_from_this<DeleteKey> {
 public:
  static std::shared_ptr<DeleteKey> sharedInstance();

  DeleteKey(const DeleteKey&) = delete;
  DeleteKey& operator=(const DeleteKey&) = delete;

  // Deletes the history rows of `key` on a new thread, then tells
  // `delegate` on the main thread.
  void runWithKey(const std::string& key, std::weak_ptr<DeleteKeyDelegate> delegate);

  // The key and the delegate of the last call.
  platform::OptionalText key() const EXCLUDES(mutex_);
  std::shared_ptr<DeleteKeyDelegate> delegate() const EXCLUDES(mutex_);

 private:
  friend class PerSandbox<DeleteKey>;
  DeleteKey() = default;

  // The background thread's work.
  static void doRunWithKey(const std::string& key, std::weak_ptr<DeleteKeyDelegate> delegate);

  mutable platform::Mutex mutex_;
  platform::OptionalText key_ GUARDED_BY(mutex_);
  std::weak_ptr<DeleteKeyDelegate> delegate_ GUARDED_BY(mutex_);
};

}  // namespace fv
