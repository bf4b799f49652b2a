/*
 * Implements the compose sheet and the device's accounts. A process-wide map from service type to
 * user name, guarded by a mutex, answers whether a service is available. A sheet collects text,
 * images and URLs only until its view loads; loadView then copies them into one ComposeScreen and
 * pushes it. Send runs post, which writes a header, the text and PNG files to the outbox. Cancel,
 * a missing account, the no-account alert and a failed write all end in finish, which runs once,
 * dismisses a presented sheet and only then calls the completion handler.
 */
#include "platform/ui/handoff/SocialComposeViewController.h"

#include <mutex>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/media/Image.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/handoff/ComposeScreen.h"
#include "platform/ui/handoff/Outbox.h"

namespace platform {

namespace {

// One user name per service type. The mutex guards every read and write, since setAccount may be
// called from any program or test.
struct Accounts {
  std::mutex mutex;
  std::map<std::string, std::string> byService;
};

// A function-local static, so the map is built on first use and shared by all sheets.
Accounts& accounts() {
  static Accounts a;
  return a;
}

bool isKnownService(const std::string& type) {
  return type == kSocialServiceTypeNetwork || type == kSocialServiceTypeMicroblog;
}

}  // namespace

bool SocialComposeViewController::isAvailableForServiceType(const std::string& serviceType) {
  return account(serviceType).has_value();
}

// A name replaces any earlier one for the service, and nullopt removes the entry.
void SocialComposeViewController::setAccount(const std::string& serviceType, std::optional<std::string> userName) {
  std::lock_guard lock(accounts().mutex);
  if (userName) accounts().byService[serviceType] = *userName;
  else accounts().byService.erase(serviceType);
}

// The name is copied into the result while the lock is still held.
std::optional<std::string> SocialComposeViewController::account(const std::string& serviceType) {
  std::lock_guard lock(accounts().mutex);
  auto it = accounts().byService.find(serviceType);
  if (it == accounts().byService.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<SocialComposeViewController> SocialComposeViewController::forServiceType(const std::string& serviceType) {
  // Only the two known types get a sheet; calling the constructor directly skips this check.
  if (!isKnownService(serviceType)) return nullptr;
  return std::make_shared<SocialComposeViewController>(serviceType);
}

SocialComposeViewController::SocialComposeViewController(std::string serviceType)
    : serviceType_(std::move(serviceType)) {
  checkMainThread("SocialComposeViewController");
}

std::string SocialComposeViewController::serviceName() const {
  // Every type other than the microblog one is named Plaza.
  return serviceType_ == kSocialServiceTypeMicroblog ? "Microblog" : "Plaza";
}

std::string SocialComposeViewController::screenName() const { return "SocialComposeViewController"; }

bool SocialComposeViewController::setInitialText(std::string text) {
  // Refused once the view has loaded, because loadView has already copied these values into the
  // screen and later changes would not show. The same rule holds for the other setters below.
  if (isViewLoaded()) return false;
  text_ = toValidUtf8(text);
  return true;
}

bool SocialComposeViewController::addImage(std::shared_ptr<const Image> image) {
  // Null images are refused so that post can call pngData on each one without checking.
  if (isViewLoaded() || !image) return false;
  images_.push_back(std::move(image));
  return true;
}

bool SocialComposeViewController::addUrl(const Url& url) {
  if (isViewLoaded()) return false;
  urls_.push_back(url);
  return true;
}

bool SocialComposeViewController::removeAllImages() {
  if (isViewLoaded()) return false;
  images_.clear();
  return true;
}

bool SocialComposeViewController::removeAllUrls() {
  if (isViewLoaded()) return false;
  urls_.clear();
  return true;
}

// Once the screen exists, its body, with the user's edits, wins over the initial text.
std::string SocialComposeViewController::text() const { return screen_ ? screen_->body() : text_; }

void SocialComposeViewController::loadView() {
  NavigationController::loadView();
  // If controllers were already pushed, the screen is not built again.
  if (!viewControllers().empty()) return;
  screen_ = std::make_shared<ComposeScreen>(serviceName(), "Post");
  screen_->setScreenName("SocialComposeScreen");
  // The Account field appears only when an account exists at load time.
  if (auto user = account(serviceType_)) screen_->fields = {{"Account:", *user}};
  screen_->initialBody = text_;
  screen_->images = images_;
  for (const auto& url : urls_) screen_->attachmentNames.push_back(url.absoluteString());
  // The callbacks hold a weak pointer. The sheet owns screen_, so a strong capture would keep both
  // alive; after the sheet is gone, Send and Cancel do nothing.
  std::weak_ptr<SocialComposeViewController> weak =
      std::static_pointer_cast<SocialComposeViewController>(shared_from_this());
  screen_->onSend = [weak] {
    if (auto self = weak.lock()) self->post();
  };
  screen_->onCancel = [weak] {
    if (auto self = weak.lock()) self->finish(SocialComposeResult::Cancelled);
  };
  pushViewController(screen_, false);
}

void SocialComposeViewController::viewDidAppear(bool animated) {
  NavigationController::viewDidAppear(animated);
  // Nothing is shown once finished, or while the service has an account.
  if (finished_ || isAvailableForServiceType(serviceType_)) return;
  const std::string name = serviceName();
  auto alert = std::make_shared<AlertView>(
      format("No %@ Accounts", name),
      format("There are no %@ accounts configured. You can add or create a %@ account in Settings.", name, name),
      std::static_pointer_cast<SocialComposeViewController>(shared_from_this()), "OK");
  alert->show();
}

void SocialComposeViewController::clickedButtonAtIndex(AlertView&, int) { finish(SocialComposeResult::Cancelled); }

void SocialComposeViewController::post() {
  if (finished_) return;
  // The account is looked up again at send time because it may have been removed since the sheet
  // appeared.
  const auto user = account(serviceType_);
  if (!user) {
    finish(SocialComposeResult::Cancelled);
    return;
  }
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& image : images_)
    if (auto png = image->pngData()) files.emplace_back("image.png", std::move(*png));
  std::vector<std::string> header{"Service: " + serviceName(), "Account: " + *user, "Date: " + Outbox::dateNow()};
  for (const auto& url : urls_) header.push_back("URL: " + url.absoluteString());
  // text() is used rather than text_ so that the user's edits are posted.
  auto written = Outbox::writeText("post.txt", header, "Image", files, text());
  if (!written.ok()) {
    logf("Social: the post could not be written: %@", written.error().localizedDescription());
    finish(SocialComposeResult::Cancelled);
    return;
  }
  // Set only on success, so postedFiles stays empty after a cancel or a failed write.
  postedFiles_ = *written;
  finish(SocialComposeResult::Done);
}

void SocialComposeViewController::finish(SocialComposeResult result) {
  if (finished_) return;
  // Set before any dismissal so that a later Send, Cancel or alert answer finds the sheet finished
  // and returns.
  finished_ = true;
  auto self = std::static_pointer_cast<SocialComposeViewController>(shared_from_this());
  // Held until it has run: the presenter lets go of the sheet on dismissal.
  const auto complete = [self, result] {
    if (self->completion_) self->completion_(result);
  };
  // The sheet goes by itself, then tells.
  if (presentingViewController()) dismissViewController(true, complete);
  else complete();
}

// Same account check as isAvailableForServiceType for the microblog type.
bool MicroblogComposeViewController::canSendTweet() { return isAvailableForServiceType(kSocialServiceTypeMicroblog); }

}  // namespace platform
