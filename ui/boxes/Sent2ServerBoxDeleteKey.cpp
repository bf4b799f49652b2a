/*
 * Deletes one server key through the shared DeleteKeyTaskManager, which holds this object weakly
 * and answers by key. The matching answer clears isDeleting_ and shows an outcome alert; closing
 * that alert passes success or failure, with the key, to the weakly held delegate. Answers are
 * filtered by key_, so a deletion starts with runWithKey to set that filter.
 */
#include "ui/boxes/Sent2ServerBoxDeleteKey.h"

#include "platform/device/Localized.h"

namespace fv {

std::shared_ptr<Sent2ServerBoxDeleteKey> Sent2ServerBoxDeleteKey::create() {
  return std::shared_ptr<Sent2ServerBoxDeleteKey>(new Sent2ServerBoxDeleteKey());
}

void Sent2ServerBoxDeleteKey::runWithKey(const std::string& key) {
  key_ = key;
  deleteByKey(key);
}

// Does not store the key, so answers are matched against whatever key_ already holds.
void Sent2ServerBoxDeleteKey::deleteByKey(const std::string& key) {
  isDeleting_ = true;
  DeleteKeyTaskManager::sharedInstance()->runWithKey(key, weak_from_this());
}

std::shared_ptr<platform::AlertView> Sent2ServerBoxDeleteKey::showOutcome(const char* messageKey) {
  isDeleting_ = false;
  std::weak_ptr<platform::AlertViewDelegate> alertDelegate;
  // With no live delegate the alert gets no delegate either, so closing it reports nothing.
  if (delegate_.lock()) alertDelegate = weak_from_this();
  auto alert = std::make_shared<platform::AlertView>(std::string(), platform::localized(messageKey, {{"KEY", key_}}),
                                                     alertDelegate, platform::localized("btn_confirm"));
  alert->show();
  return alert;
}

void Sent2ServerBoxDeleteKey::deleteKeyTaskManagerOnSuccess(const std::string& key) {
  if (key != key_) return;
  alertSuccess_ = showOutcome("sent2server_box_deleted_message");
}

void Sent2ServerBoxDeleteKey::deleteKeyTaskManagerOnFail(const std::string& key) {
  if (key != key_) return;
  alertFailed_ = showOutcome("sent2server_box_delete_failed_message");
}

void Sent2ServerBoxDeleteKey::didDismissWithButtonIndex(platform::AlertView& alert, int) {
  auto delegate = delegate_.lock();
  // The two alerts are told apart by address, and each is released before the delegate hears of
  // it.
  if (alertSuccess_.get() == &alert) {
    alertSuccess_.reset();
    if (delegate) delegate->sent2ServerBoxDeleteKeyOnSuccess(key_);
  } else if (alertFailed_.get() == &alert) {
    alertFailed_.reset();
    if (delegate) delegate->sent2ServerBoxDeleteKeyOnFail(key_);
  }
}

}  // namespace fv
