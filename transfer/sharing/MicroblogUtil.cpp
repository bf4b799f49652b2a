/*
 * Chooses the tweet composer by interface version: below 6.0 the older microblog composer and its
 * canSendTweet check, from 6.0 on the social sheet for the microblog service type. Either way the
 * returned composer carries the caller's text.
 */
#include "transfer/sharing/MicroblogUtil.h"

#include "platform/device/Device.h"

namespace fv {

namespace {

// True only below 6.0, so version 6.0 itself takes the social sheet.
bool microblogBeforeSix() { return platform::Device::current().isInterfaceSystemVersionBefore("6.0"); }

}  // namespace

bool MicroblogUtil::isAvailable() {
  if (microblogBeforeSix()) return platform::MicroblogComposeViewController::canSendTweet();
  return platform::SocialComposeViewController::isAvailableForServiceType(platform::kSocialServiceTypeMicroblog);
}

std::shared_ptr<platform::SocialComposeViewController> MicroblogUtil::getViewController(const std::string& text) {
  std::shared_ptr<platform::SocialComposeViewController> composer;
  if (microblogBeforeSix()) composer = std::make_shared<platform::MicroblogComposeViewController>();
  else composer = platform::SocialComposeViewController::forServiceType(platform::kSocialServiceTypeMicroblog);
  composer->setInitialText(text);
  return composer;
}

}  // namespace fv
