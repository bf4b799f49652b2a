#pragma once
// ShareKeySend2Server shares a key whose files are parked on the server:
// its sheet names the expiry, and every channel's text carries it. E-mail
// and text message open the platform's composers (or say that the device
// cannot send); a post and a tweet open the platform's sheet for the
// social network or the microblogging service with the short link
// attached. See ShareKeyBase for the flow. Main thread only.

#include <memory>

#include "ui/share/ShareKeyBase.h"

namespace fv {

class ShareKeySend2Server : public ShareKeyBase {
 public:
  static std::shared_ptr<ShareKeySend2Server> create();

  // The share starts, then the server sheet shows from `rect`.
  void startFromRect(const platform::Rect& rect) override;

  void EXE_ACTION_EMAIL() override;
  void EXE_ACTION_TEXT_MESSAGE() override;
  void EXE_ACTION_PLAZA_POST() override;
  void EXE_ACTION_TWEET() override;

 private:
  ShareKeySend2Server() = default;
  std::string subjectAndBody() const;
};

}  // namespace fv
