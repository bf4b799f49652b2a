#pragma once
// Sent2ServerBoxDeleteKey deletes one key parked on the server for the box
// of keys on the server: it asks the shared DeleteKeyTaskManager, then shows
// the outcome in an alert, and once that alert is closed tells the box
// whether the key went.
//
// The shared manager answers for every deletion it runs; answers for a key
// other than the one asked for here are ignored. The manager holds this
// object weakly, so a deleter that is released hears nothing more; the box
// is held weakly too and a box that closed hears nothing. Main thread only;
// make it with create().

#include <memory>
#include <string>

#include "platform/ui/alerts/AlertView.h"
#include "transfer/tasks/DeleteKeyTaskManager.h"

namespace platform {
class View;
}  // namespace platform

namespace fv {

class Sent2ServerBoxDeleteKeyDelegate {
 public:
  virtual ~Sent2ServerBoxDeleteKeyDelegate() = default;
  virtual void sent2ServerBoxDeleteKeyOnSuccess(const std::string& key) = 0;
  virtual void sent2ServerBoxDeleteKeyOnFail(const std::string& key) = 0;
};

class Sent2ServerBoxDeleteKey : public DeleteKeyTaskManagerDelegate,
                                public platform::AlertViewDelegate,
                                public std::enable_shared_from_this<Sent2ServerBoxDeleteKey> {
 public:
  static std::shared_ptr<Sent2ServerBoxDeleteKey> create();
  Sent2ServerBoxDeleteKey(const Sent2ServerBoxDeleteKey&) = delete;
  Sent2ServerBoxDeleteKey& operator=(const Sent2ServerBoxDeleteKey&) = delete;

  // Keeps the key and deletes it.
  void runWithKey(const std::string& key);
  void deleteByKey(const std::string& key);

  bool isDeleting() const { return isDeleting_; }
  const std::string& key() const { return key_; }
  void setDelegate(std::weak_ptr<Sent2ServerBoxDeleteKeyDelegate> delegate) { delegate_ = std::move(delegate); }
  void setParentView(std::weak_ptr<platform::View> view) { parentView_ = std::move(view); }
  // The outcome's alert while it is up.
  const std::shared_ptr<platform::AlertView>& alertSuccess() const { return alertSuccess_; }
  const std::shared_ptr<platform::AlertView>& alertFailed() const { return alertFailed_; }

  void deleteKeyTaskManagerOnSuccess(const std::string& key) override;
  void deleteKeyTaskManagerOnFail(const std::string& key) override;
  void didDismissWithButtonIndex(platform::AlertView& alert, int buttonIndex) override;

 private:
  Sent2ServerBoxDeleteKey() = default;
  std::shared_ptr<platform::AlertView> showOutcome(const char* messageKey);

  std::weak_ptr<Sent2ServerBoxDeleteKeyDelegate> delegate_;
  std::weak_ptr<platform::View> parentView_;
  std::string key_;
  bool isDeleting_ = false;
  std::shared_ptr<platform::AlertView> alertSuccess_;
  std::shared_ptr<platform::AlertView> alertFailed_;
};

}  // namespace fv
