/*
 * Shares a transfer key for send-to-device. Starting shows a select-action view at the given rect,
 * built with the key and the timeout text. The email and text-message actions build their messages
 * from the key, the short URL, the file size and the file count.
 */
#include "ui/ShareKeySend2Device.h"

#include "data/PrefManager.h"

namespace fv {

std::shared_ptr<ShareKeySend2Device> ShareKeySend2Device::create() {
  return std::shared_ptr<ShareKeySend2Device>(new ShareKeySend2Device());
}

void ShareKeySend2Device::startFromRect(const platform::Rect& rect) {
  ShareKeyBase::startFromRect(rect);
  showSelectAction(SelectActionSend2Device::create(key(), PrefManager::getTimeoutString(), asSelectActionDelegate()),
                   rect);
}

void ShareKeySend2Device::EXE_ACTION_EMAIL() {
  presentMail(shareKeyMessage().getSubjectWithKey(key()),
              shareKeyMessage().getBodyWithUrl(shortUrl().value_or(""), fileSize(), filesCount()));
}

void ShareKeySend2Device::EXE_ACTION_TEXT_MESSAGE() {
  presentTextMessage(
      shareKeyMessage().getSubjectBodyWithKey(key(), shortUrl().value_or(""), fileSize(), filesCount()));
}

}  // namespace fv
