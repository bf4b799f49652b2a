/*
 * Registers, once per process, an in-process library at the Social framework's binary path. It
 * exports a class factory that always answers one shared class object, which forwards to
 * forServiceType, and a string holding the network service type.
 */
#include "platform/ui/handoff/SocialFramework.h"

#include <mutex>

#include "platform/runtime/InProcessLibraries.h"
#include "platform/core/Format.h"
#include "platform/ui/handoff/SocialComposeViewController.h"

namespace platform {

std::shared_ptr<SocialComposeViewController> SocialComposeViewControllerClass::composeViewControllerForServiceType(
    const std::string& serviceType) const {
  return SocialComposeViewController::forServiceType(serviceType);
}

void registerSocialFramework() {
  static std::once_flag once;
  // call_once runs the body a single time even when registration is repeated or concurrent.
  std::call_once(once, [] {
    // Process-lifetime objects: loaders keep their addresses.
    static const ClassFactory composeClass = []() -> std::shared_ptr<Object> {
      static const auto object = std::make_shared<SocialComposeViewControllerClass>();
      return object;
    };
    // Static so the address handed to the symbol stays valid.
    static const std::string networkService = kSocialServiceTypeNetwork;
    InProcessLibrary library;
    library.symbols.emplace(format(kClassSymbolFormat, "SLComposeViewController"),
                            InProcessSymbol::classFactory(&composeClass));
    library.symbols.emplace("SLServiceTypePlaza", InProcessSymbol::string(&networkService));
    InProcessLibraries::shared().add(frameworkBinaryPath("Social"), std::move(library));
  });
}

}  // namespace platform
