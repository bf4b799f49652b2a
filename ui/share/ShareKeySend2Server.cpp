/*
 * Fills the server-key share channels. Every text uses the overloads that take expireTime(). The
 * text message, the post and the tweet all share the one subject-and-body text that subjectAndBody
 * builds.
 */
#include "ui/share/ShareKeySend2Server.h"

#include "platform/ui/handoff/SocialComposeViewController.h"

namespace fv {

std::shared_ptr<ShareKeySend2Server> ShareKeySend2Server::create() {
  return std::shared_ptr<ShareKeySend2Server>(new ShareKeySend2Server());
}

void ShareKeySend2Server::startFromRect(const platform::Rect& rect) {
  ShareKeyBase::startFromRect(rect);
  // The sheet gets the expiry, where the device sheet gets the key timeout.
  showSelectAction(SelectActionSend2Server::create(key(), expireTime(), asSelectActionDelegate()), rect);
}

void ShareKeySend2Server::EXE_ACTION_EMAIL() {
  presentMail(shareKeyMessage().getSubjectWithKey(key()),
              shareKeyMessage().getBodyWithUrl(sharedUrl(), fileSize(), filesCount(), expireTime()));
}

void ShareKeySend2Server::EXE_ACTION_TEXT_MESSAGE() { presentTextMessage(subjectAndBody()); }

void ShareKeySend2Server::EXE_ACTION_PLAZA_POST() {
  // Post and tweet differ only in the service type handed to the social sheet.
  presentSocialSheet(platform::kSocialServiceTypeNetwork, subjectAndBody());
}

void ShareKeySend2Server::EXE_ACTION_TWEET() {
  presentSocialSheet(platform::kSocialServiceTypeMicroblog, subjectAndBody());
}

std::string ShareKeySend2Server::subjectAndBody() const {
  return shareKeyMessage().getSubjectBodyWithKey(key(), sharedUrl(), fileSize(), filesCount(),
                                                 expireTime());
}

}  // namespace fv
