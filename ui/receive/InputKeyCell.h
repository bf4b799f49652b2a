#pragma once
// InputKeyCell is the row the receive screen takes a key in: a text field
// with a hint over it while it is empty. Every change of the text and the
// Return key go to the delegate with the field's whole text; the cell keeps
// no copy of it, so the screen's redraw puts the key back with setKey().
//
// Main thread only. Make it with load() (the field's delegate and action are
// the cell itself), then send it onLoaded().

#include <memory>
#include <string>

#include "platform/ui/controls/TextField.h"
#include "platform/ui/tables/TableViewCell.h"

namespace platform {
class Label;
}  // namespace platform

namespace fv {

class InputKeyCellDelegate {
 public:
  virtual ~InputKeyCellDelegate() = default;
  virtual void inputKeyCellOnChanged(const std::string& /*text*/) {}
  virtual void inputKeyCellOnReturn(const std::string& /*text*/) {}
};

class InputKeyCell : public platform::TableViewCell, public platform::TextFieldDelegate {
 public:
  static constexpr const char* kIdentifier = "InputKeyCell";

  static std::shared_ptr<InputKeyCell> load();
  InputKeyCell();

  // Shows the hint, unless the field holds text.
  void onLoaded();
  // Puts `key` into the field and reports it as a change.
  void setKey(const std::string& key);
  // The field's editing-changed action.
  void txtfKeyEditingChanged();
  bool textFieldShouldReturn(platform::TextField& field) override;

  std::shared_ptr<InputKeyCellDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<InputKeyCellDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<platform::TextField>& txtfKey() const { return txtfKey_; }
  const std::shared_ptr<platform::Label>& lblKeyHint() const { return lblKeyHint_; }

  void layoutSubviews() override;

 private:
  std::shared_ptr<platform::TextField> txtfKey_;
  std::shared_ptr<platform::Label> lblKeyHint_;
  std::weak_ptr<InputKeyCellDelegate> delegate_;
};

}  // namespace fv
