// The roads of a key passed on: its link shared by each channel of the
// share sheet (mail, text message, post, tweet, clipboard), each message
// ending in the outbox and the copy on the clipboard; and the key's help
// pages, from the upload's result (a key parked on the server) and from the
// send screen (a key waiting for a receiver), each showing the key.

#include <algorithm>
#include <ostream>
#include <string_view>

#include "platform/device/Localized.h"
#include "e2e/Keys.h"
#include "platform/core/Try.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/WebView.h"
#include "ui/menu/KeyHelpViewController.h"
#include "ui/progress/UploadToServerResult.h"
#include "ui/send/STKeyCell.h"
#include "ui/send/SendTo.h"
#include "roads/MenuSteps.h"
#include "roads/RoadSteps.h"
#include "roads/Roads.h"
#include "roads/TransferRoads.h"

namespace roads {

using namespace steps;
using platform::IndexPath;
using platform::localized;
using platform::Status;
using platform::UiDriver;

namespace {

// A channel of the share sheet: the word a road takes, the sheet's row and
// the composer's send button (none: the clipboard).
struct ShareChannel {
  std::string_view word;
  const char* rowKey;
  const char* sendTitle;
};

constexpr ShareChannel kShareChannels[] = {
    {"mail", "share_email", "Send"},     {"text", "share_text_message", "Send"},
    {"post", "share_plaza_post", "Post"}, {"tweet", "share_tweet", "Post"},
    {"copy", "share_copy_to_clipboard", nullptr},
};

const ShareChannel* findChannel(std::string_view word) {
  for (const auto& channel : kShareChannels)
    if (channel.word == word) return &channel;
  return nullptr;
}

// The copy: the confirmation, what the clipboard holds (printed as
// "clipboard: <text>"), and the confirmation going by itself.
Status noteClipboard(RoadCall& call) {
  auto& driver = call.driver();
  FERRO_TRY(waitForStep(
      call, [&] { return std::dynamic_pointer_cast<platform::AlertView>(driver.topPanel()) != nullptr; },
      "the clipboard's confirmation"));
  call.check("the confirmation: " + describePanel(*driver.topPanel()));
  (void)driver.recordMoment("copied");
  call.out() << "clipboard: " << platform::Pasteboard::general()->string().value_or("") << std::endl;
  return waitForStep(call, [&] { return driver.topPanel() == nullptr; }, "the confirmation to go by itself");
}

// From the upload's result: the share row, the sheet, the channel's row,
// then its composer sent (or the clipboard noted).
Status shareFromUploadResult(RoadCall& call, fv::UploadToServerResult& result, const ShareChannel& channel) {
  auto& driver = call.driver();
  auto& table = *result.mainTableView();
  const IndexPath row{fv::UploadToServerResult::kSectionOptions, fv::UploadToServerResult::kRowShareLink};
  FERRO_TRY(during("showing the share row", driver.scrollTo(table, row)));
  FERRO_TRY(during("tapping the share row", driver.tapRow(table, row)));
  FERRO_TRY(waitForStep(
      call, [&] { return driver.topPanel() != nullptr; }, "the share sheet"));
  call.check("the share sheet: " + describePanel(*driver.topPanel()));
  const std::string title = localized(channel.rowKey);
  FERRO_TRY(during("choosing " + title, driver.tapPanelButton(title)));
  if (!channel.sendTitle) return noteClipboard(call);
  return sendComposed(call, std::string(channel.word), channel.sendTitle);
}

// From the send screen: the key row's Share, the sheet, the channel's row,
// then its composer sent (or the clipboard noted).
Status shareFromSendScreen(RoadCall& call, fv::SendTo& send, const ShareChannel& channel) {
  auto& driver = call.driver();
  const auto& cell = send.keyCell();
  if (!cell || !cell->btnShare()) return roadError("the key row has no share button");
  FERRO_TRY(during("tapping the key's share", driver.tap(*cell->btnShare())));
  FERRO_TRY(waitForStep(
      call, [&] { return driver.topPanel() != nullptr; }, "the share sheet"));
  call.check("the share sheet: " + describePanel(*driver.topPanel()));
  const std::string title = localized(channel.rowKey);
  FERRO_TRY(during("choosing " + title, driver.tapPanelButton(title)));
  if (!channel.sendTitle) return noteClipboard(call);
  return sendComposed(call, std::string(channel.word), channel.sendTitle);
}

// The key help page on top once loaded: each line printed as "page:
// <line>"; an error unless the key is one of them.
Status notePageShowingKey(RoadCall& call, const std::string& key) {
  auto& driver = call.driver();
  std::shared_ptr<fv::KeyHelpViewController> help;
  if (auto status = waitForStep(
          call,
          [&] {
            help = topAs<fv::KeyHelpViewController>(driver);
            return help && help->webView() && !help->webView()->isLoading() && !help->webView()->textLines().empty();
          },
          "the key's help page");
      !status.ok())
    return status;
  (void)driver.recordMoment("help");
  // The page names the key by its digits (an encrypted key's words are
  // kept out of the page's address).
  const auto typed = fv::e2e::parseTypedKey(key);
  const std::string digits = typed.ok() ? typed->lookedUp : key;
  bool showsKey = false;
  for (const auto& line : help->webView()->textLines()) {
    call.out() << "page: " << line.text << std::endl;
    if (line.text == digits) showsKey = true;
  }
  if (!showsKey) return roadError("the help page does not show the key " + key);
  call.check("the help page shows the key " + key);
  return {};
}

// On the help page: the link to the page for computers, which the browser
// opens; then Done.
Status followComputerLinkAndLeave(RoadCall& call) {
  auto& driver = call.driver();
  auto help = topAs<fv::KeyHelpViewController>(driver);
  const auto opened = platform::Application::sharedApplication().openedURLs().size();
  const auto& links = help->webView()->links();
  const auto link = std::find_if(links.begin(), links.end(), [](const platform::WebLink& candidate) {
    return candidate.href == std::string(fv::KeyHelpViewController::kPageCallScheme) + "goToPC";
  });
  if (link == links.end()) return roadError("the help page has no link to the page for computers");
  FERRO_TRY(during("tapping \"" + link->text + "\"", driver.tapLink(*help->webView(), link->text)));
  const auto urls = platform::Application::sharedApplication().openedURLs();
  if (urls.size() == opened) return roadError("\"" + link->text + "\" opened nothing");
  call.check("the browser opened " + urls.back());
  if (topAs<fv::KeyHelpViewController>(driver) != help) return roadError("the help page left on its link");
  FERRO_TRY(tapDone(driver));
  return waitForStep(call, [&] { return topAs<fv::KeyHelpViewController>(driver) == nullptr; },
                     "the help page to close");
}

}  // namespace

// ENTRY is parked on the server; on the upload's result the key's link is
// shared by each CHANNEL in turn ("mail", "text", "post", "tweet",
// "copy"): the composers are sent and what reached the outbox printed,
// the clipboard's text printed; then home.
RoadEnd shareParkedRoad(RoadCall& call) {
  if (call.words().size() < 2) return RoadEnd::Misused;
  std::vector<const ShareChannel*> channels;
  for (auto word = call.words().begin() + 1; word != call.words().end(); ++word) {
    const auto* channel = findChannel(*word);
    if (!channel) return RoadEnd::Misused;
    channels.push_back(channel);
  }
  auto& driver = call.driver();
  RoadReport report;
  auto parked = uploadResultScreen(call, {call.words().front()}, report);
  if (!parked.ok()) return call.failed(parked.error().localizedDescription());
  const auto& result = *parked;
  const std::string key = shownKeyRow(driver);
  if (key.empty()) return call.failed("the upload's result shows no key");
  call.out() << "parked key: " << key << std::endl;

  for (const auto* channel : channels) {
    const std::string by = "sharing by " + std::string(channel->word);
    if (auto status = during(by, shareFromUploadResult(call, *result, *channel));
        !status.ok())
      return call.failed(status.error().localizedDescription());
    call.out() << "shared: " << channel->word << std::endl;
  }
  if (auto status = during("tapping the way home", driver.tap(*result->btnDone())); !status.ok())
    return call.failed(status.error().localizedDescription());
  return call.done(RoadEnd::AsItShould, "the link shared by " + std::to_string(channels.size()) + " channels");
}

// ENTRY is sent to a device; on the send screen the waiting key is shared
// by each CHANNEL in turn ("mail", "text", "copy"), as on the parked key's
// result; then the files go to whoever takes the key.
RoadEnd shareWaitingRoad(RoadCall& call) {
  if (call.words().size() < 2) return RoadEnd::Misused;
  std::vector<const ShareChannel*> channels;
  for (auto word = call.words().begin() + 1; word != call.words().end(); ++word) {
    const auto* channel = findChannel(*word);
    if (!channel) return RoadEnd::Misused;
    channels.push_back(channel);
  }
  RoadReport report;
  auto send = sendScreenWithKey(call, {call.words().front()}, report);
  if (!send.ok()) return call.failed(send.error().localizedDescription());
  for (const auto* channel : channels) {
    const std::string by = "sharing by " + std::string(channel->word);
    if (auto status = during(by, shareFromSendScreen(call, **send, *channel)); !status.ok())
      return call.failed(status.error().localizedDescription());
    call.out() << "shared: " << channel->word << std::endl;
  }
  if (auto status = finishSend(call.driver(), call.options(), report); !status.ok())
    return call.failed(status.error().localizedDescription());
  return endOfTransfer(call, report, TransferEnd::EveryFileSucceeded);
}

// The key's help page, for each kind of key: ENTRY is parked on the server
// and the key's row on the upload's result opens the page; home, and ENTRY
// sent to a device, and the send screen's help button opens it for the key
// waiting for a receiver. Each page shows its key (printed first as "help
// for: <kind> <key>"), and its link opens the page for computers in the
// browser; Done closes it.
RoadEnd keyHelpRoad(RoadCall& call) {
  if (call.words().size() != 1) return RoadEnd::Misused;
  auto& driver = call.driver();
  RoadReport report;
  auto parked = uploadResultScreen(call, call.words(), report);
  if (!parked.ok()) return call.failed(parked.error().localizedDescription());
  const auto& result = *parked;
  const std::string parkedKey = shownKeyRow(driver);
  if (parkedKey.empty()) return call.failed("the upload's result shows no key");
  call.out() << "help for: parked " << parkedKey << std::endl;
  const IndexPath keyRow{fv::UploadToServerResult::kSectionKey, 0};
  if (auto status = during("tapping the key's row", driver.tapRow(*result->mainTableView(), keyRow)); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = notePageShowingKey(call, parkedKey); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = followComputerLinkAndLeave(call); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = during("tapping the way home", driver.tap(*result->btnDone())); !status.ok())
    return call.failed(status.error().localizedDescription());

  RoadReport sent;
  auto send = sendScreenWithKey(call, call.words(), sent);
  if (!send.ok()) return call.failed(send.error().localizedDescription());
  call.out() << "help for: waiting " << sent.key << std::endl;
  const auto& cell = (*send)->keyCell();
  if (!cell || !cell->btnKeyHelp()) return call.failed("the key row has no help button");
  if (auto status = during("tapping the key's help", driver.tap(*cell->btnKeyHelp())); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = notePageShowingKey(call, sent.key); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = followComputerLinkAndLeave(call); !status.ok())
    return call.failed(status.error().localizedDescription());
  return call.done(RoadEnd::AsItShould, "both help pages show their key");
}

}  // namespace roads
