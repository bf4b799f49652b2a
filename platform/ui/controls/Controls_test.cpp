/*
 * Exercises the controls end to end: target-action delivery and pruning, Button's per-state
 * fallback and sizing, Label text repair, wrapping and shadows, Switch, ProgressView and
 * ActivityIndicator, and TextField and TextView editing through their delegates. The text fixtures
 * reset the shared application and put the view in a key visible window before each test, and
 * reset it again after, so first responder and keyboard state do not carry across tests. Checks
 * drive the views the way the driver does, with tap, insertText, deleteBackward and pressReturn,
 * and read the results back through printedText, frames and the delegates' logs.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/views/ProgressView.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/Switch.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/views/Window.h"

namespace platform {
namespace {

// Each action appends one entry to the log, so a test can compare the events and their order as a
// vector.
struct Target {
  std::vector<std::string> log;
  void pressed() { log.push_back("pressed"); }
  void pressedWithSender(Button& sender) { log.push_back("pressed " + sender.currentTitle()); }
  void changed(Switch& sender) { log.push_back(sender.isOn() ? "on" : "off"); }
  void custom() { log.push_back("custom"); }
};

TEST(ControlTest, ActionsReachLiveTargetsForTheirEventsOnly) {
  auto button = std::make_shared<Button>(ButtonType::System);
  button->setTitle("Send");
  auto screen = std::make_shared<Target>();
  button->addTarget(screen, &Target::pressed, kControlEventTouchUpInside);
  button->addTarget(screen, &Target::pressedWithSender, kControlEventTouchDown);
  constexpr ControlEvents kCustom = 1u << 24;  // an application-reserved bit
  button->addTarget(screen, &Target::custom, kCustom);
  // tap sends TouchDown before TouchUpInside, so the sender-taking action logs first, with the
  // title.
  button->tap();
  EXPECT_EQ(screen->log, (std::vector<std::string>{"pressed Send", "pressed"}));
  button->sendActionsForControlEvents(kCustom);
  EXPECT_EQ(screen->log.back(), "custom");

  // Removes only this target's TouchDown pair; its TouchUpInside and custom pairs stay.
  button->removeTarget(screen.get(), kControlEventTouchDown);
  screen->log.clear();
  button->tap();
  EXPECT_EQ(screen->log, (std::vector<std::string>{"pressed"}));

  // A disabled tap sends nothing, so the log keeps its single entry.
  button->setEnabled(false);
  button->tap();
  EXPECT_EQ(screen->log.size(), 1u);

  button->setEnabled(true);
  screen.reset();  // the target is gone: the action is dropped, nothing dangles
  button->tap();
  // With its only target gone, the tap drops every pair, leaving no events registered.
  EXPECT_EQ(button->allControlEvents(), 0u);
}

TEST(ButtonTest, StatesFallBackToTheNormalTitleAndImage) {
  Button button(ButtonType::Custom);
  button.setTitle("Normal");
  button.setTitle("Chosen", kControlStateSelected);
  // Highlighted has no title of its own and neither has it without highlighting, so normal's is
  // used.
  EXPECT_EQ(button.titleForState(kControlStateHighlighted), "Normal");
  // Selected plus highlighted drops the highlight and finds the selected title.
  EXPECT_EQ(button.titleForState(kControlStateSelected | kControlStateHighlighted), "Chosen");
  button.setSelected(true);
  EXPECT_EQ(button.currentTitle(), "Chosen");
  button.setEnabled(false);
  // Selected and disabled together has no title of its own: the normal one.
  EXPECT_EQ(button.printedText(), "button \"Normal\" (disabled) (selected)");
  button.setTitleColor(Color::red());
  // A colour set for normal beats the highlighted fallback of a faded tint.
  EXPECT_EQ(button.titleColorForState(kControlStateHighlighted), Color::red());
  Button plain(ButtonType::System);
  // With no colours set, disabled falls back to grey 0.6.
  EXPECT_EQ(plain.titleColorForState(kControlStateDisabled), Color::grey(0.6));
  // A title shadow reaches the title label by state.
  EXPECT_EQ(plain.titleShadowColorForState(kControlStateNormal), std::nullopt);
  plain.setTitleShadowColor(Color::white(), kControlStateNormal);
  plain.titleLabel()->setShadowOffset(Size{0, 1});
  plain.setTitle("Log in");
  // The shadow reaches the label only through layout, which copies the resolved shadow colour.
  plain.layoutIfNeeded();
  EXPECT_EQ(plain.titleLabel()->shadowColor(), Color::white());
  // Highlighted finds no shadow of its own and falls back to normal's.
  EXPECT_EQ(plain.titleShadowColorForState(kControlStateHighlighted), Color::white());
}

TEST(LabelTest, OutsideTextIsRepairedAndSizedByItsLines) {
  Label label;
  label.setText("name\xff.txt");
  // The stray byte is repaired on set rather than kept.
  EXPECT_EQ(label.text(), "name\xef\xbf\xbd.txt");
  label.setText("<b>bold</b>");
  // Markup is kept and printed literally, and it is measured as plain text.
  EXPECT_EQ(label.printedText(), "label \"<b>bold</b>\"");
  EXPECT_EQ(label.sizeThatFits(Size{}), textSize("<b>bold</b>", label.font()));
  // Zero lines lets the text wrap without limit, so ten words in 80 points take more than three
  // lines.
  label.setNumberOfLines(0);
  label.setText("one two three four five six seven eight nine ten");
  const Size wrapped = label.sizeThatFits(Size{80, 1000});
  EXPECT_LE(wrapped.width, 80);
  EXPECT_GT(wrapped.height, 3 * label.font().lineHeight());
  label.setNumberOfLines(2);
  // Two lines cap the height at two rounded-up line heights, allowing one point.
  EXPECT_LE(label.sizeThatFits(Size{80, 1000}).height, std::ceil(2 * label.font().lineHeight()) + 1);
  const std::string longText(500, 'x');
  label.setText(longText);
  // Printed text is cut to its first 200 characters, with three dots added.
  EXPECT_EQ(label.printedText(), "label \"" + std::string(200, 'x') + "...\"");
}

TEST(LabelTest, AShadowIsDrawnOffsetBehindTheText) {
  auto label = std::make_shared<Label>(Rect{0, 0, 120, 30});
  label->setText("Log in");
  label->setFont(Font::boldSystemFont(20));
  // Counts only strongly red, opaque pixels, which the text alone does not produce.
  const auto reddish = [](Rgba c) { return c.a > 100 && c.r > 150 && c.g < 90; };
  const auto plain = renderView(*label);
  ASSERT_TRUE(plain);
  EXPECT_EQ(fvtest::countPixels(*plain, Rect{0, 0, 120, 30}, 2, reddish), 0);
  label->setShadowColor(Color::red());
  label->setShadowOffset(Size{0, 3});
  const auto shadowed = renderView(*label);
  ASSERT_TRUE(shadowed);
  // A red shadow 3 points below the text must add more than 50 of them.
  EXPECT_GT(fvtest::countPixels(*shadowed, Rect{0, 0, 120, 30}, 2, reddish), 50);
}

TEST(ControlTest, SwitchesFlipAndIndicatorsKeepTheirRange) {
  auto toggle = std::make_shared<Switch>();
  auto screen = std::make_shared<Target>();
  toggle->addTarget(screen, &Target::changed, kControlEventValueChanged);
  toggle->tap();
  toggle->tap();
  // Each tap flips the switch and sends ValueChanged, so two taps from off log on, then off.
  EXPECT_EQ(screen->log, (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(toggle->frame().size, (Size{51, 31}));

  ProgressView progress;
  progress.setProgress(1.7);
  // Progress is clamped to 0 to 1, and NaN becomes 0.
  EXPECT_EQ(progress.progress(), 1.0);
  progress.setProgress(std::nan(""));
  EXPECT_EQ(progress.progress(), 0.0);
  progress.setProgress(0.426);
  // 0.426 prints as 42%, so the percentage is truncated, not rounded.
  EXPECT_EQ(progress.printedText(), "progress 42%");

  ActivityIndicator spinner(ActivityIndicatorStyle::WhiteLarge);
  EXPECT_EQ(spinner.frame().size, (Size{37, 37}));
  // The spinner is hidden until it animates and hidden again once stopped.
  EXPECT_TRUE(spinner.isHidden());
  spinner.startAnimating();
  EXPECT_FALSE(spinner.isHidden());
  spinner.stopAnimating();
  EXPECT_TRUE(spinner.isHidden());
}

// Records the delegate's questions and answers as told.
struct FieldDelegate : TextFieldDelegate {
  std::vector<std::string> log;
  bool allowChange = true;
  bool textFieldShouldBeginEditing(TextField&) override {
    log.push_back("shouldBegin");
    return true;
  }
  void textFieldDidBeginEditing(TextField&) override { log.push_back("didBegin"); }
  bool textFieldShouldEndEditing(TextField&) override {
    log.push_back("shouldEnd");
    return true;
  }
  void textFieldDidEndEditing(TextField&) override { log.push_back("didEnd"); }
  bool shouldChangeCharactersInRange(TextField&, TextRange range, const std::string& replacement) override {
    log.push_back("change " + std::to_string(range.location) + "," + std::to_string(range.length) + " \"" +
                  replacement + "\"");
    return allowChange;
  }
  bool textFieldShouldReturn(TextField& field) override {
    log.push_back("return");
    // Resigning here is what triggers the shouldEnd and didEnd entries after return.
    field.resignFirstResponder();
    return true;
  }
};

class TextFieldTest : public ::testing::Test {
 protected:
  // The field is placed in a visible key window before any test taps it, and the delegate is held
  // by the fixture for the whole test.
  TextFieldTest() {
    Application::sharedApplication().reset();
    window->makeKeyAndVisible();
    window->addSubview(field);
    field->setDelegate(delegate);
  }
  ~TextFieldTest() override {
    // The keyboard is the process's: a test that ends while editing must not
    // leave it up for the next one.
    field->resignFirstResponder();
    Application::sharedApplication().reset();
  }

  std::shared_ptr<Window> window = std::make_shared<Window>();
  std::shared_ptr<TextField> field = std::make_shared<TextField>(Rect{10, 10, 200, 31});
  std::shared_ptr<FieldDelegate> delegate = std::make_shared<FieldDelegate>();
};

TEST_F(TextFieldTest, TypingGoesThroughTheDelegateInTheUsualOrder) {
  std::vector<std::string> keyboard;
  auto sub = NotificationCenter::defaultCenter().observe("", [&](const Notification& n) {
    // Keeps the part of each keyboard notification name after its first 10 characters, e.g.
    // WillShowNotification.
    if (n.name.starts_with("UIKeyboard")) keyboard.push_back(n.name.substr(10));
  });
  // Text is refused until the field is editing, and the delegate is not asked.
  EXPECT_FALSE(field->insertText("x"));  // not editing yet
  field->tap();
  EXPECT_TRUE(field->isFirstResponder());
  EXPECT_TRUE(field->insertText("a"));
  EXPECT_TRUE(field->insertText("\xf0\x9f\x98\x80"));  // one character, two UTF-16 units
  EXPECT_TRUE(field->insertText("b"));
  EXPECT_TRUE(field->deleteBackward());
  EXPECT_TRUE(field->deleteBackward());
  EXPECT_TRUE(field->pressReturn());
  EXPECT_EQ(field->text(), "a");
  EXPECT_FALSE(field->isFirstResponder());
  // Ranges count UTF-16 units: b goes in at 3 because the emoji takes units 1 and 2. The first
  // delete removes b at 3,1, and the second removes the emoji as 1,2, leaving a.
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"shouldBegin", "didBegin", "change 0,0 \"a\"",
                                                     "change 1,0 \"\xf0\x9f\x98\x80\"", "change 3,0 \"b\"",
                                                     "change 3,1 \"\"", "change 1,2 \"\"", "return", "shouldEnd",
                                                     "didEnd"}));
  // The keyboard shows on becoming first responder and hides on resigning, each with a will and a
  // did notification.
  EXPECT_EQ(keyboard, (std::vector<std::string>{"WillShowNotification", "DidShowNotification",
                                                "WillHideNotification", "DidHideNotification"}));
}

TEST_F(TextFieldTest, ARefusedChangeLeavesTheTextAndSecureTextNeverPrints) {
  field->setSecureTextEntry(true);
  field->tap();
  EXPECT_TRUE(field->insertText("pw"));
  delegate->allowChange = false;
  // A refused insert returns false and leaves the text as it was.
  EXPECT_FALSE(field->insertText("x"));
  EXPECT_EQ(field->text(), "pw");
  // The two-character secret prints as two copies of one mark, never as the text.
  EXPECT_EQ(field->printedText(), "field \"\xe2\x80\xa2\xe2\x80\xa2\" (secure) (editing)");

  // Editing events reach the field's targets.
  auto screen = std::make_shared<Target>();
  field->addTarget(screen, &Target::pressed, kControlEventEditingDidEnd);
  // Resigning sends EditingDidEnd to the field's targets as well as to the delegate.
  field->resignFirstResponder();
  EXPECT_EQ(screen->log, (std::vector<std::string>{"pressed"}));
}

// A field may hold a key's secret words: text it lets go of leaves nothing
// in the storage it keeps (read here up to that storage's capacity).
TEST_F(TextFieldTest, TextLetGoLeavesNothingInTheFieldsStorage) {
  // Each case starts from empty, inserts the whole phrase in one call, lets it go, then scans the
  // field's whole buffer up to its capacity, not just its size.
  const std::string secret = "482913 orbit velvet canyon mosaic";
  struct Case {
    const char* how;
    std::function<void(TextField&)> letGo;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"set to something shorter", [](TextField& f) { f.setText("48"); }, "48"},
      {"the clear button", [](TextField& f) { EXPECT_TRUE(f.pressClearButton()); }, ""},
  };
  // Always shows the clear button, so the second case can press it.
  field->setClearButtonMode(TextFieldViewMode::Always);
  field->tap();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    field->setText("");
    ASSERT_TRUE(field->insertText(secret));  // pasted
    c.letGo(*field);
    EXPECT_EQ(field->text(), c.left);
    // Bytes past the text's end but within its capacity are part of the scan, since that is where
    // left-over text would stay.
    const std::string_view kept(field->text().data(), field->text().capacity());
    for (const char* word : {"orbit", "velvet", "canyon", "mosaic"}) EXPECT_EQ(kept.find(word), std::string_view::npos) << word;
  }
}

TEST_F(TextFieldTest, TheEditMenuOffersWhatTheTextAllows) {
  Pasteboard::general()->setString("");
  // An empty field offers nothing to copy or select, and paste waits until editing.
  EXPECT_FALSE(field->canPerformAction(EditAction::Copy));
  EXPECT_FALSE(field->canPerformAction(EditAction::SelectAll));
  EXPECT_FALSE(field->canPerformAction(EditAction::Paste));  // not editing
  field->tap();
  EXPECT_TRUE(field->canPerformAction(EditAction::Paste));
  field->insertText("pw");
  EXPECT_TRUE(field->canPerformAction(EditAction::Copy));
  field->setSecureTextEntry(true);
  // Secure entry takes away copy and cut but still allows select all.
  EXPECT_FALSE(field->canPerformAction(EditAction::Copy));
  EXPECT_FALSE(field->canPerformAction(EditAction::Cut));
  EXPECT_TRUE(field->canPerformAction(EditAction::SelectAll));
}

TEST_F(TextFieldTest, SideViewsShowByTheirModes) {
  auto left = std::make_shared<View>(Rect{0, 0, 20, 20});
  auto right = std::make_shared<View>(Rect{0, 0, 30, 20});
  field->setLeftView(left);
  field->setLeftViewMode(TextFieldViewMode::Always);
  field->setRightView(right);
  field->setRightViewMode(TextFieldViewMode::WhileEditing);
  field->layoutIfNeeded();
  EXPECT_FALSE(left->isHidden());
  // WhileEditing keeps the right view hidden until the field is editing.
  EXPECT_TRUE(right->isHidden());
  // The left view is centred vertically, (31 - 20) / 2 = 5.5, at the field's left edge.
  EXPECT_EQ(left->frame(), (Rect{0, 5.5, 20, 20}));
  field->tap();
  field->layoutIfNeeded();
  EXPECT_FALSE(right->isHidden());
  // The right view sits against the right edge: 200 - 30 = 170.
  EXPECT_EQ(right->frame().minX(), 170);
}

TEST_F(TextFieldTest, CaretPositionsBeyondTheTextAreClampedToItsEnd) {
  field->setBorderStyle(TextBorderStyle::RoundedRect);
  // What a token field keeps in an empty field: one zero-width space.
  field->setText("\xe2\x80\x8b");
  field->tap();
  const Rect start = field->caretRectForPosition(0);
  EXPECT_EQ(start.minX(), 7);  // the border's inset
  // Position 2 is past the one-character text, so it gives the caret at its end, position 1.
  EXPECT_EQ(field->caretRectForPosition(2), field->caretRectForPosition(1));
  EXPECT_GT(start.height(), 15);
  field->setText("ann");
  EXPECT_GT(field->caretRectForPosition(2).minX(), field->caretRectForPosition(1).minX());
  // 99 is clamped to the end of ann, position 3.
  EXPECT_EQ(field->caretRectForPosition(99), field->caretRectForPosition(3));
  // A subclass that moves its text moves the caret with it.
  struct Shifted : TextField {
    // The caret follows the overridden text rect, so it lands 40 points to the right of a plain
    // field's.
    Rect textRectForBounds(const Rect& b) const override { return TextField::textRectForBounds(b).offsetBy(40, 0); }
  } shifted;
  shifted.setFrame(field->frame());
  shifted.setText("ann");
  TextField plain(field->frame());
  plain.setText("ann");
  EXPECT_EQ(shifted.caretRectForPosition(1).minX(), plain.caretRectForPosition(1).minX() + 40);
}

TEST(SizeToFitTest, LabelsAndButtonsTakeTheSizeOfWhatTheyShow) {
  Label label(Rect{10, 10, 0, 0});
  label.setText("Send to a computer");
  label.sizeToFit();
  // sizeToFit changes only the size; the origin stays.
  EXPECT_EQ(label.frame().origin, (Point{10, 10}));
  EXPECT_EQ(label.frame().size, textSize("Send to a computer", label.font()));
  Button button(ButtonType::System, Rect{5, 5, 0, 0});
  button.setTitle("Log in");
  button.sizeToFit();
  const Size title = textSize("Log in", button.titleLabel()->font());
  // A System button is at least as big as its title.
  EXPECT_GE(button.frame().width(), title.width);
  EXPECT_GE(button.frame().height(), title.height);
  button.setContentEdgeInsets(EdgeInsets{4, 20, 4, 20});
  const double before = button.frame().width();
  button.sizeToFit();
  // Insets of 20 on the left and right add 40 to the fitted width.
  EXPECT_EQ(button.frame().width(), before + 40);
}

class TextViewTest : public ::testing::Test, public TextViewDelegate {
 protected:
  // The fixture is its own delegate: it records the text after each change and refuses any change
  // at or past limit.
  TextViewTest() {
    Application::sharedApplication().reset();
    window->makeKeyAndVisible();
    window->addSubview(text);
  }
  ~TextViewTest() override { Application::sharedApplication().reset(); }
  void textViewDidChange(TextView& view) override { changes.push_back(view.text()); }
  bool shouldChangeTextInRange(TextView&, TextRange range, const std::string&) override {
    return range.location < limit;
  }

  std::shared_ptr<Window> window = std::make_shared<Window>();
  std::shared_ptr<TextView> text = std::make_shared<TextView>(Rect{0, 0, 150, 60});
  std::vector<std::string> changes;
  std::size_t limit = 1000;
};

TEST_F(TextViewTest, TypingWrapsGrowsTheContentAndKeepsTheCaretInSight) {
  // A shared_ptr with a no-op deleter lends the fixture as the delegate without ever deleting it.
  auto self = std::shared_ptr<TextViewDelegate>(this, [](TextViewDelegate*) {});
  text->setDelegate(self);
  EXPECT_FALSE(text->insertText("x"));  // not editing
  text->tap();
  ASSERT_TRUE(text->isEditing());
  const double oneLine = text->contentSize().height;
  // An empty view's content height is within one point of one line plus 16.
  EXPECT_NEAR(oneLine, 16 + text->font().lineHeight(), 1);
  for (const char* word : {"Five ", "friends ", "get ", "this ", "key"}) ASSERT_TRUE(text->insertText(word));
  ASSERT_TRUE(text->pressReturn());
  ASSERT_TRUE(text->insertText("ok"));
  EXPECT_EQ(text->text(), "Five friends get this key\nok");
  // Seven changes: the five words, the return and ok.
  EXPECT_EQ(changes.size(), 7u);
  // The text now takes at least three lines, allowing one point.
  EXPECT_GT(text->contentSize().height, oneLine + 2 * text->font().lineHeight() - 1);
  // The last line is in sight.
  const Rect caret = text->caretRectForPosition(1000);
  // The view has scrolled so the caret's bottom is inside the visible area, allowing half a point.
  EXPECT_LE(caret.maxY(), text->contentOffset().y + text->bounds().height() + 0.5);
  EXPECT_GT(text->contentOffset().y, 0);
  // The fitting height at the view's width equals the content height.
  EXPECT_EQ(text->sizeThatFits(Size{150, 0}).height, text->contentSize().height);
  // The delegate may refuse; a refused key changes nothing.
  limit = 0;
  EXPECT_FALSE(text->deleteBackward());
  EXPECT_EQ(text->printedText(), "text view \"Five friends get this key\\nok\" (editing)");
  text->setEditable(false);
  EXPECT_FALSE(text->isEditing());
  // A view that is not editable stops editing and cannot become first responder again.
  EXPECT_FALSE(text->becomeFirstResponder());
  text->setText("bad \xff byte");
  // The stray byte is repaired as in a label.
  EXPECT_EQ(text->text(), "bad \xef\xbf\xbd byte");
}

}  // namespace
}  // namespace platform
