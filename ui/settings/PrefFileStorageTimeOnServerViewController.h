#pragma once
// PrefFileStorageTimeOnServerViewController chooses how long files parked
// on the server stay there: 12, 24 or 48 hours (PrefManager's storage time
// on the server).
//
// Main thread only; make it with std::make_shared.

#include "ui/settings/PrefChoiceViewController.h"

namespace fv {

class PrefFileStorageTimeOnServerViewController : public PrefChoiceViewController {
 public:
  static const Choices& storageTimeChoices();

  PrefFileStorageTimeOnServerViewController();

 protected:
  std::uint64_t storedValue() const override;
  void storeValue(std::uint64_t milliseconds) override;
};

}  // namespace fv
