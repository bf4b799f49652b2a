#include "ui/progress/UTSRKeyCell.h"

#include <algorithm>
#include <cmath>

#include "data/files/Utils.h"
#include "platform/core/Clock.h"
#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "transfer/sharing/ShorUrlGenerator.h"
#include "ui/frame/BaseController.h"
#include "ui/frame/CopyToClipboardUtils.h"
#include "ui/frame/KeyUtils.h"
#include "ui/share/GenertorQRCodeViewController.h"

namespace fv {

namespace {

constexpr double kServerKeyLineHeight = 44;
constexpr double kServerKeyMargin = 10;
constexpr double kServerKeyButtonWidth = 72;

platform::Font linkFont() { return platform::Font::systemFont(14); }

platform::Font serverKeyFont() {
  return platform::Font::named("Helvetica", 24).value_or(platform::Font::systemFont(24));
}

std::shared_ptr<platform::Button> serverKeyButton(const char* titleKey) {
  auto button = std::make_shared<platform::Button>(platform::ButtonType::System);
  button->setTitle(platform::localized(titleKey));
  button->titleLabel()->setFont(platform::Font::systemFont(15));
  return button;
}

}  // namespace

// Hears the shortening of one link and hands the answer to the cell with
// the link it was asked for, so that the cell can tell a stale answer.
class UTSRKeyCell::LinkRequest : public ShorUrlGeneratorDelegate {
 public:
  LinkRequest(std::weak_ptr<UTSRKeyCell> cell, std::string link) : cell_(std::move(cell)), link_(std::move(link)) {}
  void ShorUrlGeneratorOnNotify(const OptionalText& url) override {
    if (auto cell = cell_.lock()) cell->linkShortened(link_, url);
  }
  void ShorUrlGeneratorOnEnd() override {
    if (auto cell = cell_.lock()) cell->linkShorteningEnded(link_);
  }

 private:
  std::weak_ptr<UTSRKeyCell> cell_;
  std::string link_;
};

UTSRKeyCell::UTSRKeyCell()
    : platform::TableViewCell(platform::TableViewCellStyle::Default, kIdentifier),
      viewKey_(std::make_shared<KeyLettersView>()),
      ivHelp_(std::make_shared<platform::ImageView>(platform::Bundle::main().imageNamed("ic_help.png"))),
      lblExpireTime_(std::make_shared<platform::Label>()),
      lblLink_(std::make_shared<platform::Label>()),
      btnCopy_(serverKeyButton("btn_copy")),
      btnQRCode_(serverKeyButton("btn_qrcode")) {
  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  lblExpireTime_->setFont(platform::Font::systemFont(13));
  lblExpireTime_->setTextColor(platform::Color::darkGray());
  lblExpireTime_->setTextAlignment(platform::TextAlignment::Center);
  lblLink_->setFont(linkFont());
  lblLink_->setTextColor(platform::Color::rgb255(0, 122, 204));
  // Wrapped rather than cut: fitLink keeps the host whole.
  lblLink_->setNumberOfLines(0);
  lblLink_->setLineBreakMode(platform::LineBreakMode::WordWrap);
  for (const auto& view : std::initializer_list<std::shared_ptr<platform::View>>{viewKey_, lblExpireTime_, lblLink_,
                                                                                 btnCopy_, btnQRCode_})
    contentView()->addSubview(view);
}

UTSRKeyCell::~UTSRKeyCell() {
  if (shorUrlGenerator_) shorUrlGenerator_->cancel();
}

std::shared_ptr<UTSRKeyCell> UTSRKeyCell::self() { return std::static_pointer_cast<UTSRKeyCell>(shared_from_this()); }

void UTSRKeyCell::connectButtons() {
  if (connected_) return;
  connected_ = true;
  const auto me = self();
  btnCopy_->addTarget(me, &UTSRKeyCell::onPressedCopy, platform::kControlEventTouchUpInside);
  btnQRCode_->addTarget(me, &UTSRKeyCell::onPressedQRCode, platform::kControlEventTouchUpInside);
}

void UTSRKeyCell::setKey(const std::string& key) {
  if (key.empty()) return;
  connectButtons();
  // Every reload of the row sets the key again: the same key is drawn once.
  if (key == key_ && !keyLabels_.empty()) return;
  key_ = key;
  for (const auto& label : keyLabels_) label->removeFromSuperview();
  keyLabels_.clear();
  ivHelp_->removeFromSuperview();
  const auto colors =
      KeyUtils::getColors(key_, KeyUtils::getDarkColor(transferType_), KeyUtils::getLightColor(transferType_));
  const auto characters = KeyUtils::characters(key_);
  for (std::size_t i = 0; i < characters.size(); ++i) {
    auto label = std::make_shared<platform::Label>();
    label->setFont(serverKeyFont());
    label->setText(characters[i]);
    label->setTextColor(i < colors.size() ? colors[i] : platform::Color::black());
    viewKey_->addSubview(label);
    keyLabels_.push_back(std::move(label));
  }
  viewKey_->addSubview(ivHelp_);
  placeKey();
}

void UTSRKeyCell::placeKey() {
  platform::Font font = serverKeyFont();
  platform::Size whole = platform::textSize(key_, font);
  const platform::Size icon = ivHelp_->sizeThatFits(platform::Size{44, 44});
  const platform::Rect area = viewKey_->bounds();
  // A typed parked key (its digits and six words) is longer than the line
  // at the key's size: drawn smaller, whole, rather than cut.
  if (const double room = area.width() - 2 * kServerKeyMargin - icon.width; room > 0 && whole.width > room) {
    const double size = std::max(12.0, std::floor(font.pointSize() * room / whole.width));
    font = platform::Font::named("Helvetica", size).value_or(platform::Font::systemFont(size));
    whole = platform::textSize(key_, font);
  }
  const double top = (area.height() - whole.height) / 2;
  double x = (area.width() - whole.width - icon.width) / 2;
  for (const auto& label : keyLabels_) {
    label->setFont(font);
    const platform::Size size = platform::textSize(label->text(), font);
    label->setFrame(platform::Rect{x, top, size.width, size.height});
    x += size.width;
  }
  ivHelp_->setFrame(platform::Rect{x, top, icon.width, icon.height});
}

void UTSRKeyCell::setExpirationTime(std::int64_t expireTime) {
  const auto now = static_cast<std::int64_t>(std::floor(platform::Clock::current()->now().secondsSince1970));
  // An expiry of 0 (none known) or in the past is not shown as a date.
  const std::string expire = expireTime > 0 && expireTime > now ? Utils::getLocalFormatTimeString(expireTime)
                                                                 : platform::localized("progdlg_caculating");
  lblExpireTime_->setText(platform::localized("sent2server_box_expire", {{"EXPIRE", expire}}));
}

namespace {

// A link as the row shows it: without "https://" (or "http://"), which says
// nothing to a person and costs the room where the host would go.
std::string shownLink(const std::string& link) {
  for (const std::string_view scheme : {"https://", "http://"})
    if (link.starts_with(scheme)) return link.substr(scheme.size());
  return link;
}

// Whether `text` wrapped within `box`'s width takes no more lines than its
// height holds.
bool fitsWrapped(const std::string& text, const platform::Font& font, platform::Size box) {
  const int lines = std::max(1, static_cast<int>(box.height / font.lineHeight()));
  return platform::textLineCount(text, font, platform::Size{box.width, 0}, platform::LineBreakMode::WordWrap) <= lines;
}

// `host` and the path with all but `keep` of its characters left out of
// its middle.
std::string shortenedPath(const std::string& host, const std::vector<std::string>& path, std::size_t keep) {
  std::string out = host + "/";
  const std::size_t head = (keep + 1) / 2;
  for (std::size_t i = 0; i < head; ++i) out += path[i];
  out += "\u2026";
  for (std::size_t i = path.size() - (keep - head); i < path.size(); ++i) out += path[i];
  return out;
}

}  // namespace

UTSRKeyCell::FittedLink UTSRKeyCell::fitLink(const std::string& link, const platform::Font& font, platform::Size box) {
  const std::size_t slash = link.find('/');
  const std::string host = link.substr(0, slash);
  const std::vector<std::string> path =
      slash == std::string::npos ? std::vector<std::string>{} : KeyUtils::characters(link.substr(slash + 1));
  // The host is what a person checks: it is never cut. Smaller type comes
  // only when the host and a trace of the path do not fit otherwise.
  const double sizes[] = {font.pointSize(), font.pointSize() - 2, font.pointSize() - 4, font.pointSize() - 6};
  for (const double size : sizes) {
    const platform::Font face = font.withSize(size);
    if (fitsWrapped(link, face, box)) return {link, face};
    if (path.empty()) continue;
    if (!fitsWrapped(shortenedPath(host, path, 0), face, box)) continue;
    // The most of the path that fits, its middle left out.
    std::size_t fits = 0, tooMany = path.size();
    while (tooMany - fits > 1) {
      const std::size_t keep = fits + (tooMany - fits) / 2;
      if (fitsWrapped(shortenedPath(host, path, keep), face, box)) fits = keep;
      else tooMany = keep;
    }
    return {shortenedPath(host, path, fits), face};
  }
  // A host too long for the row even in the smallest type: the host, as far
  // as the row goes.
  return {path.empty() ? host : shortenedPath(host, path, 0), font.withSize(sizes[std::size(sizes) - 1])};
}

void UTSRKeyCell::setLink(const OptionalText& link) {
  if (!link || link->empty() || link == link_) return;
  link_ = link;
  if (shorUrlGenerator_) shorUrlGenerator_->cancel();
  showLink("");
  linkRequest_ = std::make_shared<LinkRequest>(self(), *link);
  shorUrlGenerator_ = ShorUrlGenerator::create(linkRequest_);
  shorUrlGenerator_->start(*link);
}

void UTSRKeyCell::linkShortened(const std::string& link, const OptionalText& url) {
  if (link != link_) return;
  ShorUrlGeneratorOnNotify(url);
}

// No short link could be had (no service named, or it answered none): the
// full link works the same, only longer.
void UTSRKeyCell::linkShorteningEnded(const std::string& link) {
  if (link != link_ || !shownLink_.empty()) return;
  showLink(shownLink(link));
}

void UTSRKeyCell::ShorUrlGeneratorOnNotify(const OptionalText& url) {
  if (url) showLink(shownLink(*url));
}

void UTSRKeyCell::showLink(const std::string& link) {
  shownLink_ = link;
  placeLink();
}

// The link in the room beside the buttons, whole or with the middle of its
// path left out; measured again whenever that room changes.
void UTSRKeyCell::placeLink() {
  if (shownLink_.empty()) {
    lblLink_->setText("");
    return;
  }
  const FittedLink fitted = fitLink(shownLink_, linkFont(), lblLink_->frame().size);
  lblLink_->setFont(fitted.font);
  lblLink_->setText(fitted.text);
}

void UTSRKeyCell::onPressedCopy() {
  // The confirmation goes by itself; the timer holds neither cell nor alert,
  // and closes the alert itself when the screen went away meanwhile.
  std::weak_ptr<platform::AlertView> alert = CopyToClipboardUtils::copy(key_);
  std::weak_ptr<BaseController> parent = parent_;
  platform::RunLoop::main()->schedule(platform::Duration(kClipboardAlertSeconds), [alert, parent] {
    auto shown = alert.lock();
    if (!shown) return;
    if (auto closer = std::dynamic_pointer_cast<UTSRKeyCellParent>(parent.lock())) {
      closer->dismissAlertDialog(*shown);
      return;
    }
    shown->dismissWithClickedButtonIndex(0, false);
  });
}

void UTSRKeyCell::onPressedQRCode() {
  if (auto parent = parent_.lock()) parent->presentInNavigation(GenertorQRCodeViewController::create());
}

void UTSRKeyCell::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  const platform::Rect bounds = contentView()->bounds();
  viewKey_->setFrame(platform::Rect{0, 0, bounds.width(), kServerKeyLineHeight});
  placeKey();
  const double width = bounds.width() - 2 * kServerKeyMargin;
  lblExpireTime_->setFrame(platform::Rect{kServerKeyMargin, kServerKeyLineHeight, width, 20});
  const double row = kServerKeyLineHeight + 24;
  const double linkWidth = std::max(0.0, width - 2 * kServerKeyButtonWidth);
  // Two lines of the link's type: the rest of the row's height.
  const double linkHeight = std::max(30.0, getHeight() - row);
  lblLink_->setFrame(platform::Rect{kServerKeyMargin, row, linkWidth, linkHeight});
  placeLink();
  btnCopy_->setFrame(platform::Rect{kServerKeyMargin + linkWidth, row, kServerKeyButtonWidth, linkHeight});
  btnQRCode_->setFrame(platform::Rect{kServerKeyMargin + linkWidth + kServerKeyButtonWidth, row,
                                      kServerKeyButtonWidth, linkHeight});
}

}  // namespace fv
