#pragma once
// PrefChoiceViewController is a settings sub-screen choosing one duration
// of a fixed list of three: the row of the stored value is marked, and a tap
// stores the row's value and marks it, the screen staying open. The stored
// value is read every time a cell is built, so a change made elsewhere
// shows at the next reload. Subclasses name the list and the preference.
//
// Main thread only; make it with std::make_shared.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "ui/settings/PrefSubViewController.h"

namespace fv {

// One row: the key of its text and its value in milliseconds.
struct PrefChoice {
  const char* textKey;
  std::uint64_t milliseconds;
};

class PrefChoiceViewController : public PrefSubViewController {
 public:
  static constexpr const char* kCellIdentifier = "Cell";
  using Choices = std::array<PrefChoice, 3>;

  PrefChoiceViewController(std::string title, std::string nibName, const Choices& choices);

  const Choices& choices() const { return choices_; }

  int numberOfRowsInSection(platform::TableView&, int) override { return static_cast<int>(choices_.size()); }
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 const platform::IndexPath& path) override;
  void didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) override;

 protected:
  virtual std::uint64_t storedValue() const = 0;
  virtual void storeValue(std::uint64_t milliseconds) = 0;

 private:
  const Choices& choices_;
};

}  // namespace fv
