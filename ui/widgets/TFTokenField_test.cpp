/*
 * Tests for TFTokenField, each on a fresh field 320 wide at y 80 placed on a PlainAppTest screen
 * and driven by the UI driver. They cover the defaults, side-view widths, turning commas, pastes
 * and Return into tokens, selecting and removing tokens with backspace and taps, delegate refusal,
 * edit actions, collapsing into one line when editing ends, line-wrapping geometry, frame-change
 * event timing, results mode inside a scroll view, and rendering. RecordingFieldDelegate logs
 * every callback in order and can refuse adds and removes.
 */
#include "ui/widgets/TFTokenField.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/core/Clock.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/ScrollView.h"
#include "ui/widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using fvtest::succeeded;
using platform::Duration;
using platform::Rect;

// The field's text holds these markers: the empty marker when nothing is typed and the selected
// marker while a token is selected. The tests compare against the constants, not literal strings.
const std::string kEmpty(kTFTokenFieldEmptyMarker);
const std::string kSelected(kTFTokenFieldSelectedMarker);

// Records what the field tells its delegate; refuses what it is told to.
class RecordingFieldDelegate : public TFTokenFieldDelegate {
 public:
  // Tests compare the whole log, so the order of entries matters.
  std::vector<std::string> log;
  bool refuseAdding = false;
  bool refuseRemoving = false;
  // The return value decides whether the field adds the token.
  bool tokenFieldWillAddToken(TFTokenField&, TFToken& token) override {
    log.push_back("willAdd " + token.title());
    return !refuseAdding;
  }
  void tokenFieldDidAddToken(TFTokenField&, TFToken& token) override { log.push_back("didAdd " + token.title()); }
  bool tokenFieldWillRemoveToken(TFTokenField&, TFToken& token) override {
    log.push_back("willRemove " + token.title());
    return !refuseRemoving;
  }
  void tokenFieldDidRemoveToken(TFTokenField&, TFToken& token) override {
    log.push_back("didRemove " + token.title());
  }
  // Tests look for this as the last log entry after Return.
  bool textFieldShouldReturn(platform::TextField&) override {
    log.push_back("shouldReturn");
    return true;
  }
};

// Counts frame events; a shared_ptr holds it so it can be a target.
struct FrameEvents {
  int willChange = 0;
  int didChange = 0;
  void onWillChange() { ++willChange; }
  void onDidChange() { ++didChange; }
};

class TFTokenFieldTest : public fvtest::PlainAppTest {
 protected:
  std::shared_ptr<RecordingFieldDelegate> delegate = std::make_shared<RecordingFieldDelegate>();
  std::shared_ptr<TFTokenField> field;

  void SetUp() override {
    PlainAppTest::SetUp();
    // If the launch assertion failed, no field is placed.
    if (HasFatalFailure()) return;
    field = placeField(320);
  }

  // Every field uses the shared delegate; settle lets layout finish before anything is checked.
  std::shared_ptr<TFTokenField> placeField(double width) {
    auto made = TFTokenField::initWithFrame(Rect{0, 80, width, 42});
    made->setDelegate(delegate);
    host().addSubview(made);
    driver->settle();
    return made;
  }
  // An ASSERT here only returns from the helper, not from the test.
  void startEditing() { ASSERT_TRUE(succeeded(driver->tap(*field))); }
  void type(const std::string& text) { ASSERT_TRUE(succeeded(driver->type(text))); }
};

TEST_F(TFTokenFieldTest, SetsItselfUpWithPromptMarkerAndComma) {
  EXPECT_EQ(field->text(), kEmpty);
  EXPECT_EQ(field->promptText(), "To:");
  EXPECT_EQ(field->font(), platform::Font::systemFont(14));
  EXPECT_EQ(field->tokenizingCharacters(), std::vector<std::string>{","});
  EXPECT_EQ(field->autocorrectionType(), platform::TextAutocorrectionType::No);
  EXPECT_EQ(field->autocapitalizationType(), platform::TextAutocapitalizationType::None);
  EXPECT_TRUE(field->isEditable());
  EXPECT_TRUE(field->removesTokensOnEndEditing());
  auto prompt = std::dynamic_pointer_cast<platform::Label>(field->leftView());
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->font(), platform::Font::systemFont(15));
  EXPECT_EQ(prompt->textColor(), platform::Color::grey(0.5));
  // The shadow follows the frame.
  field->setFrame(Rect{0, 80, 300, field->frame().height()});
  EXPECT_EQ(field->shadowPath(), (Rect{0, 0, 300, field->frame().height()}));
  // Setting empty text puts the empty marker back.
  field->setText("");
  EXPECT_EQ(field->text(), kEmpty);
  EXPECT_NE(field->description().find("prompt = \"To:\""), std::string::npos);
}

TEST_F(TFTokenFieldTest, SideViewsCountOnlyWhileTheirModeShowsThem) {
  auto add = std::make_shared<platform::View>(Rect{0, 0, 29, 31});
  field->setRightView(add);
  field->setRightViewMode(platform::TextFieldViewMode::WhileEditing);
  // In WhileEditing mode the right view counts only once editing has begun.
  EXPECT_EQ(field->rightViewWidth(), 0);
  startEditing();
  EXPECT_EQ(field->rightViewWidth(), 29);
  const Rect b = field->bounds();
  // Six-point insets: the right edge is b.width - 35 + 29 = b.width - 6, and the bottom is
  // b.height - 37 + 31 = b.height - 6.
  EXPECT_EQ(field->rightViewRectForBounds(b), (Rect{b.width() - 35, b.height() - 37, 29, 31}));
  // Without a prompt the tokens start 12 points in.
  field->setPromptText(std::nullopt);
  EXPECT_FALSE(field->leftView());
  EXPECT_EQ(field->leftViewWidth(), 0);
  EXPECT_EQ(field->addTokenWithTitle("ann")->frame().minX(), 12);
  // The caret sits 4 points past the token's right edge.
  EXPECT_EQ(field->tokenCaret().x, 12 + field->tokens()[0]->frame().width() + 4);
}

TEST_F(TFTokenFieldTest, TypingCommasMakesTokensAndTheCommasNeverShow) {
  startEditing();
  type("ann,bob,");
  EXPECT_EQ(field->tokenTitles(), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(field->text(), kEmpty);
  // Each token gets a will/did pair, in order.
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"willAdd ann", "didAdd ann", "willAdd bob", "didAdd bob"}));
  // Typed tokens use their titles as represented objects.
  EXPECT_EQ(field->tokenObjects(), (std::vector<platform::Value>{"ann", "bob"}));

  // Blank and whitespace-only pieces make no tokens.
  type(" , ,");
  EXPECT_EQ(field->tokens().size(), 2u);

  type("carol");
  // Return turns the pending text into a token and still reaches textFieldShouldReturn.
  ASSERT_TRUE(succeeded(driver->pressReturn()));
  EXPECT_EQ(field->tokenTitles(), (std::vector<std::string>{"ann", "bob", "carol"}));
  EXPECT_EQ(delegate->log.back(), "shouldReturn");
}

TEST_F(TFTokenFieldTest, APasteWithCommasBecomesTokensOfEveryPiece) {
  startEditing();
  type("al");
  // A paste arrives as one replacement.
  field->insertText("ice, bob, cy");
  EXPECT_EQ(field->tokenTitles(), (std::vector<std::string>{"alice", "bob", "cy"}));
  EXPECT_EQ(field->text(), kEmpty);
}

TEST_F(TFTokenFieldTest, BackspaceSelectsThenRemovesAndACharacterReplaces) {
  startEditing();
  type("ann,bob,");
  // The first backspace only selects the last token; the text shows the selected marker.
  ASSERT_TRUE(succeeded(driver->backspace()));
  EXPECT_EQ(field->selectedToken(), field->tokens().back());
  EXPECT_TRUE(field->tokens().back()->isSelected());
  EXPECT_EQ(field->text(), kSelected);
  // The editing rect moves above the bounds so no caret shows.
  EXPECT_LT(field->editingRectForBounds(field->bounds()).minY(), 0);  // the caret is out of sight

  ASSERT_TRUE(succeeded(driver->backspace()));
  EXPECT_EQ(field->tokenTitles(), std::vector<std::string>{"ann"});
  EXPECT_EQ(field->text(), kEmpty);
  EXPECT_FALSE(field->selectedToken());

  // This selects "ann"; the character typed next replaces it and starts new text after the marker.
  ASSERT_TRUE(succeeded(driver->backspace()));
  type("x");
  EXPECT_TRUE(field->tokens().empty());
  EXPECT_EQ(field->text(), kEmpty + "x");

  // With no tokens a backspace on the bare marker leaves the marker.
  ASSERT_TRUE(succeeded(driver->backspace(3)));
  EXPECT_EQ(field->text(), kEmpty);
}

TEST_F(TFTokenFieldTest, TheDelegateMayRefuseAddingAndRemoving) {
  startEditing();
  delegate->refuseAdding = true;
  type("ann,");
  EXPECT_TRUE(field->tokens().empty());
  // While adding is refused, a direct add also returns no token.
  EXPECT_FALSE(field->addTokenWithTitle(""));
  delegate->refuseAdding = false;
  auto token = field->addTokenWithTitle("bob", platform::Value(7));
  ASSERT_TRUE(token);
  EXPECT_EQ(field->tokenObjects(), std::vector<platform::Value>{7});
  delegate->refuseRemoving = true;
  field->removeToken(token);
  EXPECT_EQ(field->tokens().size(), 1u);
  delegate->refuseRemoving = false;
  field->addTokenWithTitle("cy");
  delegate->log.clear();
  field->removeAllTokens();
  EXPECT_TRUE(field->tokens().empty());
  // removeAllTokens asks about the tokens from last to first, each as a will/did pair.
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"willRemove cy", "didRemove cy", "willRemove bob", "didRemove bob"}));
  EXPECT_EQ(field->text(), kEmpty);
}

TEST_F(TFTokenFieldTest, TouchesSelectTokensAndATouchOnTheFieldDeselects) {
  startEditing();
  type("ann,bob,");
  auto tokens = field->tokens();
  ASSERT_TRUE(succeeded(driver->tap(*tokens[0])));
  EXPECT_EQ(field->selectedToken(), tokens[0]);
  ASSERT_TRUE(succeeded(driver->tap(*tokens[1])));
  EXPECT_EQ(field->selectedToken(), tokens[1]);
  EXPECT_FALSE(tokens[0]->isSelected());
  // A tap on the field itself clears the selection and restores the empty marker.
  field->tap();
  EXPECT_FALSE(field->selectedToken());
  EXPECT_FALSE(tokens[1]->isSelected());
  EXPECT_EQ(field->text(), kEmpty);
}

TEST_F(TFTokenFieldTest, AFieldThatIsNotEditableNeitherEditsNorSelects) {
  field->setEditable(false);
  field->addTokenWithTitle("ann");
  // A field that is not editable refuses first responder, and its taps select nothing.
  EXPECT_FALSE(field->becomeFirstResponder());
  EXPECT_FALSE(field->isEditing());
  ASSERT_TRUE(succeeded(driver->tap(*field->tokens()[0])));
  EXPECT_FALSE(field->selectedToken());
  EXPECT_FALSE(field->tokens()[0]->isSelected());
}

TEST_F(TFTokenFieldTest, EditActionsNeedMoreThanTheMarker) {
  startEditing();
  platform::Pasteboard::general()->setString("ann");
  using platform::EditAction;
  // With only the marker there is nothing to cut, copy or select; paste is allowed because the
  // pasteboard holds a string.
  for (auto action : {EditAction::Cut, EditAction::Copy, EditAction::Select, EditAction::SelectAll})
    EXPECT_FALSE(field->canPerformAction(action)) << static_cast<int>(action);
  EXPECT_TRUE(field->canPerformAction(EditAction::Paste));
  type("an");
  EXPECT_TRUE(field->canPerformAction(EditAction::Copy));
  EXPECT_TRUE(field->canPerformAction(EditAction::SelectAll));
}

// Resigning joins the titles with ", " when they fit, shows a count when they do not, shows a
// single long token whole, and leaves the marker when there are none. The tokens leave the view
// hierarchy but stay in tokens().
TEST_F(TFTokenFieldTest, EndingEditingCollapsesTokensIntoOneLine) {
  struct Case {
    const char* name;
    double width;
    std::vector<std::string> titles;
    std::string shown;
  } cases[] = {
      {"wide", 320, {"ann", "bob"}, "ann, bob"},
      {"narrow", 60, {"ann", "bob"}, "2 recipients"},
      {"one long token", 60, {"Bartholomew Fairweather"}, "Bartholomew Fairweather"},
      {"none", 320, {}, kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own field at the case's width.
    field->removeFromSuperview();
    field = placeField(c.width);
    startEditing();
    for (const auto& title : c.titles) type(title + ",");
    ASSERT_TRUE(field->resignFirstResponder());
    EXPECT_EQ(field->text(), c.shown);
    EXPECT_EQ(field->tokens().size(), c.titles.size());
    for (const auto& token : field->tokens()) EXPECT_FALSE(token->superview());
    // Editing again shows the tokens again.
    startEditing();
    EXPECT_EQ(field->text(), kEmpty);
    for (const auto& token : field->tokens()) EXPECT_EQ(token->superview(), field);
    ASSERT_TRUE(field->resignFirstResponder());
  }
}

TEST_F(TFTokenFieldTest, TextLeftWhenEditingEndsBecomesATokenWithoutEditingAgain) {
  startEditing();
  // "carol" is still pending text when editing ends.
  type("ann,carol");
  ASSERT_TRUE(field->resignFirstResponder());
  driver->settle();
  EXPECT_FALSE(field->isEditing());
  EXPECT_EQ(field->tokenTitles(), (std::vector<std::string>{"ann", "carol"}));
  // The pending text became a token without editing starting again, and the collapsed text lists
  // both tokens.
  EXPECT_EQ(field->text(), "ann, carol");
}

TEST_F(TFTokenFieldTest, TheTypingPositionWrapsWhenFewerThanFiftyPointsRemain) {
  const double lineHeight = field->font().lineHeight();
  // Layout numbers: with a line height of 17, top = floor(9.71) = 9 and advance = 9 + 17 + 5 = 31;
  // tokens sit at y top - 1.
  const double top = std::floor(lineHeight * 4 / 7);
  const double advance = top + lineHeight + 5;
  const double leftMargin = field->leftViewWidth() + 12;
  const double rightMargin = 8;
  startEditing();

  auto first = field->addTokenWithTitle("ann");
  EXPECT_EQ(field->numberOfLines(), 1);
  EXPECT_EQ(first->frame().origin, (platform::Point{leftMargin, top - 1}));
  EXPECT_EQ(field->tokenCaret().x, leftMargin + first->frame().width() + 4);

  // A token that leaves less than 50 points sends the typing position to
  // the next line, 8 points in.
  std::shared_ptr<TFToken> second;
  // Grows the second token one 'b' at a time, replacing the previous one, until the layout wraps.
  // Each step first checks that at least 50 points were left; the bound of 60 stops the loop.
  for (int n = 1; n < 60 && field->numberOfLines() == 1; ++n) {
    EXPECT_GE(320 - field->tokenCaret().x - rightMargin, 50);
    if (second) field->removeToken(second);
    second = field->addTokenWithTitle(std::string(n, 'b'));
  }
  ASSERT_EQ(field->numberOfLines(), 2);
  // The wrapping token stays on the first line; only the typing position moves to the next line.
  EXPECT_EQ(field->tokens().back()->frame().minY(), top - 1);  // the token itself stayed
  EXPECT_EQ(field->tokenCaret(), (platform::Point{8, top - 1 + advance}));
  // With a line height of 17 that is 8 + 62 = 70.
  EXPECT_EQ(field->frame().height(), top - 1 + 2 * advance);
}

TEST_F(TFTokenFieldTest, AHeightChangeIsAnnouncedAtOnceAndFinishedAfterTheAnimation) {
  // Lets the first layout's animation end so its events are not counted.
  ASSERT_TRUE(succeeded(driver->advance(Duration(0.5))));  // the field's first layout
  auto events = std::make_shared<FrameEvents>();
  field->addTarget(events, &FrameEvents::onWillChange, kTFTokenFieldControlEventFrameWillChange);
  field->addTarget(events, &FrameEvents::onDidChange, kTFTokenFieldControlEventFrameDidChange);
  startEditing();
  const double before = field->frame().height();
  field->addTokenWithTitle(std::string(60, 'm'));  // fills the first line
  EXPECT_GT(field->frame().height(), before);
  // The height is already larger when the will-change event has fired, and did-change waits for
  // the animation.
  EXPECT_EQ(events->willChange, 1);
  EXPECT_EQ(events->didChange, 0);
  ASSERT_TRUE(succeeded(driver->advance(Duration(0.25))));
  EXPECT_EQ(events->didChange, 0);
  // On the manual clock, did-change arrives between 0.25 and 0.35 seconds after the change.
  ASSERT_TRUE(succeeded(driver->advance(Duration(0.1))));
  EXPECT_EQ(events->didChange, 1);
  // Laying out again at the same height announces nothing.
  field->layoutTokensAnimated(true);
  ASSERT_TRUE(succeeded(driver->advance(Duration(0.5))));
  EXPECT_EQ(events->willChange, 1);
}

TEST_F(TFTokenFieldTest, ResultsModeStopsTheScrollViewAndScrollsTheTypingLineUp) {
  auto scroll = std::make_shared<platform::ScrollView>(Rect{0, 20, 320, 400});
  scroll->setContentSize(platform::Size{320, 800});
  host().addSubview(scroll);
  field->removeFromSuperview();
  field->setFrame(Rect{0, 10, 320, field->frame().height()});
  scroll->addSubview(field);
  // The field finds its enclosing scroll view.
  EXPECT_EQ(field->scrollView(), scroll);
  startEditing();
  field->addTokenWithTitle(std::string(60, 'm'));
  ASSERT_EQ(field->numberOfLines(), 2);

  field->setResultsModeEnabled(true, false);
  EXPECT_FALSE(scroll->isScrollEnabled());
  EXPECT_FALSE(scroll->scrollsToTop());
  EXPECT_FALSE(field->clipsToBounds());
  const double top = std::floor(field->font().lineHeight() * 4 / 7);
  // The scroll view is moved so the typing line comes to the top: the field's y of 10 plus the
  // caret's y, less top, plus one.
  EXPECT_EQ(scroll->contentOffset().y, 10 + field->tokenCaret().y - top + 1);

  field->setResultsModeEnabled(false, false);
  EXPECT_TRUE(scroll->isScrollEnabled());
  EXPECT_TRUE(scroll->scrollsToTop());
  EXPECT_TRUE(field->clipsToBounds());
  // Leaving results mode scrolls back to the field's y of 10.
  EXPECT_EQ(scroll->contentOffset().y, 10);
}

TEST_F(TFTokenFieldTest, AFieldWithTokensPrintsAndRenders) {
  startEditing();
  type("ann,bob,");
  ASSERT_TRUE(succeeded(driver->backspace()));
  const std::string printed = driver->printScreen();
  // The printed screen marks the selected token with an asterisk.
  EXPECT_NE(printed.find("token field \"To:\" [ann] [bob*]"), std::string::npos) << printed;
  ASSERT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("TFTokenField.png").string())));
  auto bitmap = driver->renderScreen();
  ASSERT_TRUE(bitmap);
  // The selected token is solid blue; the prompt is grey ink.
  const auto selected = field->tokens()[1];
  const platform::Rect inWindow = selected->convertRectTo(selected->bounds(), nullptr);
  // Counts strongly blue pixels inside the selected token.
  EXPECT_GT(fvtest::countPixels(*bitmap, inWindow, 2, [](platform::Rgba c) { return c.b > 200 && c.r < 120; }), 50);
  // No caret anywhere while the token is selected, not even above the field.
  const auto bluish = [](platform::Rgba c) { return c.a > 100 && c.b > c.r + 60; };
  // This strip covers the field's left edge and the space above it, where a caret would be drawn;
  // it must contain no bluish pixels.
  EXPECT_EQ(fvtest::countPixels(*bitmap, field->convertRectTo(Rect{0, -25, 12, 60}, nullptr), 2, bluish), 0);
  const auto prompt = field->leftView();
  // The prompt's grey ink has equal red and blue channels in the middle range.
  EXPECT_GT(fvtest::countPixels(*bitmap, prompt->convertRectTo(prompt->bounds(), nullptr), 2,
                                [](platform::Rgba c) { return c.r < 200 && c.r > 60 && c.r == c.b; }),
            5);
}

}  // namespace
}  // namespace fv
