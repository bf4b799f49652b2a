#pragma once
// PrefTimeoutViewController chooses how long a new key waits for its
// receiver: 5, 10 or 30 minutes (PrefManager's key timeout).
//
// Main thread only; make it with std::make_shared.

#include "ui/settings/PrefChoiceViewController.h"

namespace fv {

class PrefTimeoutViewController : public PrefChoiceViewController {
 public:
  static const Choices& timeoutChoices();

  PrefTimeoutViewController();

 protected:
  std::uint64_t storedValue() const override;
  void storeValue(std::uint64_t milliseconds) override;
};

}  // namespace fv
