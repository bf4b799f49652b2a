#pragma once
// TAGAdIdAccess is the tag manager's bridge to an optional advertising-
// identifier module, which lies outside the tag manager: whatever answers
// the platform's advertising identity (platform/device/AdvertisingIdentifier.h:
// an identifier text and a tracking flag). A module linked into the program
// installs that provider at start-up; with none installed, which is the
// default, there is no identifier and tracking counts as off. The provider
// is asked at every call, so a test may install one and take it away again.

#include <string>

namespace fv {

class TAGAdIdAccess {
 public:
  TAGAdIdAccess() = delete;

  // The module's identifier; "" without a module.
  static std::string retrieveId();
  // The module's tracking flag; false without a module.
  static bool retrieveTrackingFlag();
};

}  // namespace fv
