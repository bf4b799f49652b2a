/*
 * Builds and lays out the compose screen shared by the composers. viewDidLoad adds one row per
 * header field with a rule under it, the body text view, image thumbnails and attachment labels.
 * ComposeView::layoutSubviews stacks the headers from the top and the attachments from the bottom,
 * and gives the body whatever height lies between. When recipientsEditable is set, the first row
 * is a text field whose edits enable or disable Send through recipientsChanged, and sendPressed
 * refuses an empty recipient list. Before the view loads, recipients() and body() read the public
 * fields and initialBody directly.
 */
#include "platform/ui/handoff/ComposeScreen.h"

#include "platform/media/Image.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"

namespace platform {

namespace {

constexpr double kComposeFieldHeight = 36;
constexpr double kComposeMargin = 15;
constexpr double kComposeThumbnail = 60;

}  // namespace

// Header lines on top, the body filling the middle, what is attached below.
class ComposeScreen::ComposeView : public View {
 public:
  using View::View;
  // Example on a view 480 high with two header rows, one image and one attachment line. The
  // headers fill y 0 to 72. bottom goes 480 → 456 → 388, so the body gets y 76 and height 388 - 72
  // - 8 = 308.
  void layoutSubviews() override {
    const Rect b = bounds();
    double y = 0;
    for (auto& line : fieldLines) {
      line->setFrame(Rect{kComposeMargin, y, b.width() - 2 * kComposeMargin, kComposeFieldHeight});
      y += kComposeFieldHeight;
    }
    for (auto& rule : rules) {
      // A rule's tag is its 1-based row number, so it sits half a point above the bottom of that
      // header row. It runs to the view's right edge, not to the right margin.
      rule->setFrame(Rect{kComposeMargin, rule->tag() * kComposeFieldHeight - 0.5, b.width() - kComposeMargin, 0.5});
    }
    double bottom = b.height();
    for (auto it = attachmentLines.rbegin(); it != attachmentLines.rend(); ++it) {
      bottom -= 24;
      (*it)->setFrame(Rect{kComposeMargin, bottom, b.width() - 2 * kComposeMargin, 24});
    }
    if (!thumbnails.empty()) {
      bottom -= kComposeThumbnail + 8;
      double x = kComposeMargin;
      for (auto& t : thumbnails) {
        t->setFrame(Rect{x, bottom, kComposeThumbnail, kComposeThumbnail});
        x += kComposeThumbnail + 8;
      }
    }
    // The body sticks out 5 points past the margin on each side. Its height is clamped at zero
    // when the attachments take up all the room below the headers.
    if (body)
      body->setFrame(
          Rect{kComposeMargin - 5, y + 4, b.width() - 2 * kComposeMargin + 10, std::max(0.0, bottom - y - 8)});
  }
  std::vector<std::shared_ptr<View>> fieldLines;
  std::vector<std::shared_ptr<View>> rules;
  std::vector<std::shared_ptr<Label>> attachmentLines;
  std::vector<std::shared_ptr<ImageView>> thumbnails;
  std::shared_ptr<TextView> body;
};

ComposeScreen::ComposeScreen(std::string title, std::string sendTitle) : sendTitle_(std::move(sendTitle)) {
  setTitle(std::move(title));
  // Below the bars, not under them.
  setEdgesForExtendedLayout(kRectEdgeNone);
}

void ComposeScreen::cancelPressed() {
  if (onCancel) onCancel();
}

void ComposeScreen::sendPressed() {
  // This repeats the disabled button's rule on its own. It checks only a typed To line; a fixed
  // first field is not checked.
  if (recipientsField_ && recipients().empty()) return;
  if (onSend) onSend();
}

void ComposeScreen::recipientsChanged() {
  // Send's state follows the text only when there is an editable recipients field; otherwise the
  // button is left as it is.
  if (sendItem_ && recipientsField_) sendItem_->setEnabled(!recipients().empty());
}

std::vector<std::string> ComposeScreen::recipients() const {
  // Without an editable field, including before viewDidLoad has made one, the first header's value
  // is split instead. With no fields at all the result is empty.
  const std::string typed = recipientsField_ ? recipientsField_->text()
                                             : (fields.empty() ? std::string() : fields.front().second);
  std::vector<std::string> out;
  std::size_t start = 0;
  // Using <= makes the piece after the last comma count. For example, " a , ,b," gives "a" and
  // "b", because blank and empty pieces are dropped.
  while (start <= typed.size()) {
    std::size_t comma = typed.find(',', start);
    if (comma == std::string::npos) comma = typed.size();
    std::string one = typed.substr(start, comma - start);
    const auto first = one.find_first_not_of(" \t");
    const auto last = one.find_last_not_of(" \t");
    // last is always found when first is, since the piece then has a character other than space or
    // tab.
    if (first != std::string::npos) out.push_back(one.substr(first, last - first + 1));
    start = comma + 1;
  }
  return out;
}

std::string ComposeScreen::body() const { return bodyView_ ? bodyView_->text() : initialBody; }

void ComposeScreen::loadView() {
  auto view = std::make_shared<ComposeView>(Screen::main().bounds());
  view->setBackgroundColor(Color::white());
  view->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  setView(view);
}

void ComposeScreen::viewDidLoad() {
  // The cast relies on loadView having installed a ComposeView.
  auto& view = static_cast<ComposeView&>(*this->view());
  // The buttons and the field target this shared pointer, so the screen must be owned by a
  // shared_ptr by the time its view loads.
  auto self = std::static_pointer_cast<ComposeScreen>(shared_from_this());
  auto cancel = BarButtonItem::system(BarButtonSystemItem::Cancel);
  cancel->setTarget(self, &ComposeScreen::cancelPressed);
  auto send = BarButtonItem::withTitle(sendTitle_, BarButtonItemStyle::Done);
  send->setTarget(self, &ComposeScreen::sendPressed);
  navigationItem().setLeftBarButtonItem(cancel);
  navigationItem().setRightBarButtonItem(send);
  sendItem_ = send;
  int row = 0;
  for (const auto& [name, value] : fields) {
    // Only row 0 can become the editable field. Its header name serves as the placeholder and its
    // value as the starting text.
    if (recipientsEditable && row == 0) {
      recipientsField_ = std::make_shared<TextField>();
      recipientsField_->setFont(Font::systemFont(15));
      recipientsField_->setPlaceholder(name);
      recipientsField_->setText(value);
      recipientsField_->addTarget(self, &ComposeScreen::recipientsChanged, kControlEventEditingChanged);
      view.addSubview(recipientsField_);
      view.fieldLines.push_back(recipientsField_);
    } else {
      auto line = std::make_shared<Label>();
      line->setFont(Font::systemFont(15));
      line->setText(name + " " + value);
      view.addSubview(line);
      view.fieldLines.push_back(line);
    }
    auto rule = std::make_shared<View>();
    rule->setBackgroundColor(Color::grey(0.8));
    // Tags start at 1 and equal the number of rows so far; layoutSubviews uses them to put each
    // rule under its row.
    rule->setTag(++row);
    view.addSubview(rule);
    view.rules.push_back(rule);
  }
  // Called once now so Send starts disabled when the starting recipients are empty.
  recipientsChanged();
  bodyView_ = std::make_shared<TextView>();
  // From here on body() reads this view, so the user's edits are what the composers send.
  bodyView_->setText(initialBody);
  view.addSubview(bodyView_);
  view.body = bodyView_;
  for (const auto& image : images) {
    auto thumbnail = std::make_shared<ImageView>(image);
    thumbnail->setContentMode(ContentMode::ScaleAspectFill);
    thumbnail->setClipsToBounds(true);
    view.addSubview(thumbnail);
    view.thumbnails.push_back(thumbnail);
  }
  for (const auto& name : attachmentNames) {
    auto line = std::make_shared<Label>();
    line->setFont(Font::systemFont(13));
    line->setTextColor(Color::grey(0.4));
    line->setText("Attached: " + name);
    view.addSubview(line);
    view.attachmentLines.push_back(line);
  }
}

}  // namespace platform
