#pragma once
// AlertView asks the user something in a box over a dimmed screen: a title,
// a message, optional text fields, and buttons numbered as the platform
// numbers them (the cancel button 0 when given, then the others in order,
// then any added later). A tap on a button tells the delegate (held weakly)
// which, then the alert goes; "did" messages come on the next turn of the
// main loop. Screens may subclass it to carry their own data.
// Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/alerts/AlertPanel.h"

namespace platform {

class AlertView;
class TextField;

class AlertViewDelegate {
 public:
  virtual ~AlertViewDelegate() = default;
  virtual void clickedButtonAtIndex(AlertView&, int /*buttonIndex*/) {}
  virtual void alertViewCancel(AlertView&) {}
  virtual void willPresentAlertView(AlertView&) {}
  virtual void didPresentAlertView(AlertView&) {}
  virtual void willDismissWithButtonIndex(AlertView&, int /*buttonIndex*/) {}
  virtual void didDismissWithButtonIndex(AlertView&, int /*buttonIndex*/) {}
  // Asked as the text fields change; false disables the first other button.
  virtual bool alertViewShouldEnableFirstOtherButton(AlertView&) { return true; }
};

// The platform's numbers.
enum class AlertViewStyle { Default = 0, SecureTextInput = 1, PlainTextInput = 2, LoginAndPasswordInput = 3 };

class AlertView : public AlertPanel {
 public:
  AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate = {},
            std::optional<std::string> cancelButtonTitle = std::nullopt, std::vector<std::string> otherButtonTitles = {});

  const std::string& message() const { return message_; }
  void setMessage(std::string_view message);
  void setDelegate(std::weak_ptr<AlertViewDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<AlertViewDelegate> delegate() const { return delegate_.lock(); }

  int firstOtherButtonIndex() const;

  AlertViewStyle alertViewStyle() const { return style_; }
  void setAlertViewStyle(AlertViewStyle style);
  // The style's text fields: one, or login and password; null otherwise.
  std::shared_ptr<TextField> textFieldAtIndex(int index) const;
  bool isFirstOtherButtonEnabled() const { return firstOtherEnabled_; }

  void show();
  // Takes the alert away as if the button was chosen (the delegate hears
  // the dismissal, not a click).
  void dismissWithClickedButtonIndex(int index, bool animated);
  bool tapButton(int index) override;
  std::optional<int> buttonIndexAtPoint(Point point) const override;
  std::optional<Rect> buttonFrame(int index) const override;

  void layoutSubviews() override;
  void draw(GraphicsContext& context, const Rect& rect) override;
  std::string printedText() const override;
  bool printsSubviews() const override { return false; }

 protected:
  Rect placement(Size window) const override;

 private:
  struct Metrics {
    double titleHeight = 0, messageHeight = 0, fieldsHeight = 0, buttonsHeight = 0;
    bool sideBySide = false;
    double total() const;
  };
  Metrics metrics() const;
  // Button indexes in the order shown (cancel first of two, else last).
  std::vector<int> displayOrder() const;
  std::vector<Rect> buttonFrames() const;
  void updateFirstOtherButton();

  std::string message_;
  std::weak_ptr<AlertViewDelegate> delegate_;
  AlertViewStyle style_ = AlertViewStyle::Default;
  std::vector<std::shared_ptr<TextField>> fields_;
  std::vector<std::shared_ptr<void>> watchers_;  // follow the fields while shown
  bool firstOtherEnabled_ = true;
};

}  // namespace platform
