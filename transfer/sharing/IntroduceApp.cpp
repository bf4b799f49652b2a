/*
 * Builds and shows the tell-a-friend action sheet, maps the chosen button index to a channel, and
 * opens the matching composer over the weakly held parent screen. The mail and message composers
 * report back through the delegate methods here, which take the composer away again. The list of
 * buttons depends on the interface version that beforeSix checks. The same check is made again
 * when a choice arrives, so indexes 3 and 4 act only where those buttons exist.
 */
#include "transfer/sharing/IntroduceApp.h"

#include "platform/core/Log.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/device/Localized.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/handoff/SocialComposeViewController.h"
#include "platform/ui/navigation/ViewController.h"
#include "transfer/sharing/MicroblogUtil.h"

namespace fv {

using platform::localized;

namespace {

// Asked anew on each call, so both the sheet that is built and the meaning of an index follow the
// current interface version.
bool beforeSix() { return platform::Device::current().isInterfaceSystemVersionBefore("6.0"); }

void showFailure(const char* messageKey) {
  // An untitled alert with only the confirm button and no delegate, so tapping it just closes it.
  auto alert = std::make_shared<platform::AlertView>("", localized(messageKey), std::weak_ptr<platform::AlertViewDelegate>(),
                                                     localized("btn_confirm"));
  alert->show();
}

}  // namespace

std::shared_ptr<IntroduceApp> IntroduceApp::sharedInstance() {
  static const std::shared_ptr<IntroduceApp> shared(new IntroduceApp());
  return shared;
}

void IntroduceApp::showFromBarButtonItem(const platform::BarButtonItem& item, bool animated,
                                         const std::shared_ptr<platform::ViewController>& parent) {
  platform::checkMainThread("IntroduceApp::showFromBarButtonItem");
  // The parent is kept before the old sheet goes, and dismiss(false) reports index 5, which
  // selects nothing, so replacing a sheet never opens a composer.
  parent_ = parent;
  dismiss(false);
  uiActionSheet_ = getUIActionSheet();
  uiActionSheet_->showFromBarButtonItem(item, animated);
}

std::shared_ptr<platform::ActionSheet> IntroduceApp::getUIActionSheet() {
  std::vector<std::string> channels{localized("share_email"), localized("share_text_message")};
  if (!beforeSix()) {
    channels.push_back(localized("share_plaza_post"));
    channels.push_back(localized("share_tweet"));
  }
  // This object is the sheet's delegate, held weakly. The heading text takes the
  // destructive-button slot, numbered 0, and cancel lands after the last channel, at 3 or 5.
  return std::make_shared<platform::ActionSheet>("", weak_from_this(), localized("btn_cancel"),
                                                 localized("menu_introduce_ferrovane"), std::move(channels));
}

void IntroduceApp::dismiss(bool animated) {
  if (uiActionSheet_) uiActionSheet_->dismissWithClickedButtonIndex(kButtonDismiss, animated);
}

void IntroduceApp::didDismissWithButtonIndex(platform::ActionSheet&, int buttonIndex) {
  switch (buttonIndex) {
    // Index 0, the heading, falls to the default case along with any index no sheet has, such as
    // -1 or 6.
    case kButtonEmail: return onSelected_ACTION_EMAIL();
    case kButtonTextMessage: return onSelected_ACTION_TEXT_MESSAGE();
    case kButtonFeedPlaza:
      // Below 6.0 this is the cancel button.
      if (!beforeSix()) onSelected_ACTION_FEED_PLAZA();
      return;
    case kButtonTweet:
      if (!beforeSix()) onSelected_ACTION_TWEET();
      return;
    default: return;
  }
}

void IntroduceApp::onSelected_ACTION_EMAIL() {
  // Without a mail account the alert takes the composer's place, and no parent is needed.
  if (!platform::MailComposeViewController::canSendMail()) return showFailure("altdlg_fail_open_email_sender_message");
  auto composer = std::make_shared<platform::MailComposeViewController>();
  composer->setMailComposeDelegate(weak_from_this());
  composer->setMessageBody(localized("announce_ferrovane"), false);
  present(std::move(composer));
}

void IntroduceApp::onSelected_ACTION_TEXT_MESSAGE() {
  if (!platform::MessageComposeViewController::canSendText()) return showFailure("altdlg_fail_open_sms_sender_message");
  auto composer = std::make_shared<platform::MessageComposeViewController>();
  composer->setMessageComposeDelegate(weak_from_this());
  composer->setBody(localized("announce_ferrovane"));
  present(std::move(composer));
}

void IntroduceApp::onSelected_ACTION_FEED_PLAZA() {
  auto sheet = platform::SocialComposeViewController::forServiceType(platform::kSocialServiceTypeNetwork);
  sheet->setInitialText(localized("announce_ferrovane"));
  // The home page is optional: without it the post still opens, and the log names the setting that
  // is missing.
  if (auto home = homePageUrl()) sheet->addUrl(*home);
  else platform::logf("IntroduceApp: no home page to attach (%@ is not set to an http or https URL)", kHomePageUrlInfoKey);
  present(std::move(sheet));
}

// The tweet composer comes from MicroblogUtil, and no URL is attached to it.
void IntroduceApp::onSelected_ACTION_TWEET() { present(MicroblogUtil::getViewController(localized("announce_ferrovane"))); }

void IntroduceApp::mailComposeControllerDidFinish(platform::MailComposeViewController& composer,
                                                  platform::MailComposeResult, const std::optional<platform::Error>&) {
  // Whatever the result or error, sent, cancelled or failed, the composer is taken away.
  dismissComposer(composer);
}

void IntroduceApp::messageComposeViewControllerDidFinish(platform::MessageComposeViewController& composer,
                                                         platform::MessageComposeResult) {
  dismissComposer(composer);
}

std::optional<platform::Url> IntroduceApp::homePageUrl() {
  const platform::Value configured = platform::Bundle::main().objectForInfoDictionaryKey(kHomePageUrlInfoKey);
  if (!configured.isString()) return std::nullopt;
  auto url = platform::Url::parse(configured.asString());
  // Only an http or https address with a host is attached; "javascript:alert(1)", for example, has
  // another scheme and gives none.
  if (!url || (url->scheme() != "https" && url->scheme() != "http") || url->host().empty()) return std::nullopt;
  return url;
}

void IntroduceApp::present(std::shared_ptr<platform::ViewController> composer) {
  // When the parent screen is gone, the composer is dropped without being shown.
  if (auto parent = parent_.lock()) parent->presentViewController(std::move(composer), true);
}

void IntroduceApp::dismissComposer(platform::ViewController& composer) {
  // The parent dismisses what it presented; without the parent, the composer dismisses itself.
  if (auto parent = parent_.lock()) parent->dismissViewController(true);
  else composer.dismissViewController(true);
}

}  // namespace fv
