#pragma once
// MicroblogUtil reaches the platform's tweet composer: before interface
// version 6.0 the older microblog composer, from 6.0 on the social
// framework's sheet for the microblogging service. Both stand-ins report
// the device's microblogging account as their availability.
// Class methods only; main thread only.

#include <memory>
#include <string>

#include "platform/ui/handoff/SocialComposeViewController.h"

namespace fv {

class MicroblogUtil {
 public:
  MicroblogUtil() = delete;

  // Whether the composer of this interface version can send a tweet.
  static bool isAvailable();
  // A new composer of this interface version with `text` as its initial text.
  static std::shared_ptr<platform::SocialComposeViewController> getViewController(const std::string& text);
};

}  // namespace fv
