#pragma once
// The stand-in of the platform's "Social" framework for run-time loaders:
// registered with the in-process library registry at the framework's path,
// it exports the class "SLComposeViewController" (its factory answers the
// class object below, whose composeViewControllerForServiceType makes
// sheets) and the string constant "SLServiceTypePlaza" (the social
// network's service type). Registration is explicit, idempotent and
// thread-safe, like registerPlatformFrameworks().

#include <memory>
#include <string>

#include "platform/core/Value.h"

namespace platform {

class SocialComposeViewController;

// The class object of the compose sheet.
class SocialComposeViewControllerClass final : public Object {
 public:
  // A sheet for the service; null for a service the platform lacks.
  std::shared_ptr<SocialComposeViewController> composeViewControllerForServiceType(
      const std::string& serviceType) const;
  std::string description() const override { return "SLComposeViewController"; }
};

void registerSocialFramework();

}  // namespace platform
