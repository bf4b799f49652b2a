#include "ui/receive/InputKeyCell.h"

#include <algorithm>

#include "platform/device/Localized.h"
#include "platform/security/SecureMemory.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/Label.h"

namespace fv {

namespace {
constexpr double kInputKeyMargin = 15;
}  // namespace

std::shared_ptr<InputKeyCell> InputKeyCell::load() {
  auto cell = std::make_shared<InputKeyCell>();
  cell->txtfKey_->setDelegate(std::weak_ptr<platform::TextFieldDelegate>(cell));
  cell->txtfKey_->addTarget(cell, &InputKeyCell::txtfKeyEditingChanged, platform::kControlEventEditingChanged);
  return cell;
}

InputKeyCell::InputKeyCell()
    : platform::TableViewCell(platform::TableViewCellStyle::Default, kIdentifier),
      txtfKey_(std::make_shared<platform::TextField>()),
      lblKeyHint_(std::make_shared<platform::Label>()) {
  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  // A key or a link is typed as it stands: no corrections, no capitals.
  txtfKey_->setAutocorrectionType(platform::TextAutocorrectionType::No);
  txtfKey_->setAutocapitalizationType(platform::TextAutocapitalizationType::None);
  txtfKey_->setKeyboardType(platform::KeyboardType::ASCIICapable);
  txtfKey_->setReturnKeyType(platform::ReturnKeyType::Go);
  txtfKey_->setFont(platform::Font::systemFont(17));
  lblKeyHint_->setFont(platform::Font::systemFont(17));
  lblKeyHint_->setTextColor(platform::Color::lightGray());
  // The hint lies over the field; taps go through it to the field.
  lblKeyHint_->setUserInteractionEnabled(false);
  contentView()->addSubview(txtfKey_);
  contentView()->addSubview(lblKeyHint_);
}

void InputKeyCell::onLoaded() {
  lblKeyHint_->setText(platform::localized("mvrcv_input_file_input_key_edtbx"));
  lblKeyHint_->setHidden(!txtfKey_->text().empty());
}

void InputKeyCell::setKey(const std::string& key) {
  txtfKey_->setText(key);
  txtfKeyEditingChanged();
}

// The delegate gets a copy (it may change the field while it reads), wiped
// afterwards: the text may hold a key's secret part.
void InputKeyCell::txtfKeyEditingChanged() {
  std::string text = txtfKey_->text();
  lblKeyHint_->setHidden(!text.empty());
  if (auto listener = delegate()) listener->inputKeyCellOnChanged(text);
  platform::secureZero(text);
}

bool InputKeyCell::textFieldShouldReturn(platform::TextField& field) {
  field.resignFirstResponder();
  std::string text = field.text();
  if (auto listener = delegate()) listener->inputKeyCellOnReturn(text);
  platform::secureZero(text);
  return true;
}

void InputKeyCell::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  const platform::Rect bounds = contentView()->bounds();
  const platform::Rect line{kInputKeyMargin, 0, std::max(0.0, bounds.width() - 2 * kInputKeyMargin), bounds.height()};
  txtfKey_->setFrame(line);
  lblKeyHint_->setFrame(line);
}

}  // namespace fv
