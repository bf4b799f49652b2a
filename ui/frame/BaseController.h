#pragma once
// BaseController is the base of every screen on the main navigation stack.
// While on top it accepts its buttons and is the transfer session's
// delegate, so session reports always reach the screen the user sees; it
// carries the option-menu button; and it is where every link, document and
// notification key handed to the application ends (receivedContent).
//
// Easy to get wrong: main thread only, made with std::make_shared (the
// screen hands itself out as a target and delegate). The delayed navigation
// steps hold the screen weakly: a screen that is gone by then does nothing.
// A document is taken only from the documents directory's "Inbox" folder.

#include <memory>
#include <string>

#include "platform/core/Clock.h"
#include "platform/core/Url.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/handoff/DocumentInteractionController.h"
#include "transfer/session/TransferManager.h"
#include "ui/frame/FVUIViewController.h"
#include "ui/frame/BoxDelegates.h"
#include "ui/frame/MenuDelegates.h"

namespace platform {
class BarButtonItem;
class TableView;
class TableViewDataSource;
class TableViewDelegate;
class View;
}  // namespace platform

namespace fv {

// What the application's delegate offers its screens: the one session.
class TransferSessionOwner {
 public:
  virtual ~TransferSessionOwner() = default;
  virtual std::shared_ptr<TransferManager> transferManager() const = 0;
};

class BaseController : public FVUIViewController,
                       public TransferManagerDelegate,
                       public platform::AlertViewDelegate,
                       public platform::DocumentInteractionControllerDelegate,
                       public OptionMenuDelegate,
                       public PrefViewControllerDelegate,
                       public Sent2ServerBoxViewControllerDelegate,
                       public SentImmediatelyViewControllerDelegate,
                       public ReceivedBoxViewControllerDelegate {
 public:
  // The tag of the busy alert.
  static constexpr int kAlertRunningTag = 2;
  // Handed-over content waits this long for a closing screen.
  static constexpr platform::Duration kContentDelay{0.5};

  explicit BaseController(std::string nibName = {});

  void setTitle(std::string title) override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void willRotateToInterfaceOrientation(platform::InterfaceOrientation to, platform::Duration duration) override;

  const std::shared_ptr<TransferManager>& transferManager() const { return transferManager_; }
  const std::shared_ptr<platform::BarButtonItem>& barButtonMore() const { return barButtonMore_; }
  const std::shared_ptr<platform::View>& bottomView() const { return bottomView_; }
  bool isReceivableButtonEvent() const { return isReceivableButtonEvent_; }
  void setIsReceivableButtonEvent(bool receivable) { isReceivableButtonEvent_ = receivable; }

  // True when the press must be ignored (the screen is not on top).
  // Subclasses answer true only when this answers true.
  virtual bool btnPressed();
  // Whether handed-over content may replace what this screen shows.
  virtual bool isEnableReceiveContent() const { return true; }
  void TransferManagerOnNotify(TaskState state, DetailedState detailedState, const platform::Value& object) override;

  // Pops this screen and closes what it presents.
  void showBack();
  void onPressedMore();

  // --- Handed-over content. Answers true in every case.
  bool receivedContent(const platform::Url& url);

  // --- Preview and "open in" of a file.
  void showPreview(const std::string& path);
  void showOpenIn(const std::string& path);
  void showPreviewWithUrl(const std::optional<platform::Url>& url);
  void showOpenInWithUrl(const std::optional<platform::Url>& url);
  // A result row's two ways with its file: where the host opens files (a
  // desktop), Open with the host's default program and Show in folder in
  // its file manager; else the preview and the "open in" menu.
  void openOrPreviewWithUrl(const std::optional<platform::Url>& url);
  void showInFolderOrOpenInWithUrl(const std::optional<platform::Url>& url);
  std::shared_ptr<platform::ViewController> viewControllerForPreview(platform::DocumentInteractionController&) override;
  void didEndPreview(platform::DocumentInteractionController&) override;

  void showAlertRunning();

  // --- Navigation steps, each with its main-thread and delayed companions.
  void showSendTo4ReceiveContent(const std::vector<platform::Url>& fileUrls);
  void showSendTo4ReceiveContentOnMainThread(const std::vector<platform::Url>& fileUrls);
  void showSendTo4ReceiveContentOnMainThread(const std::vector<platform::Url>& fileUrls, platform::Duration delay);
  void showTransferProgress4ReceiveContent(const std::string& text);
  void showTransferProgress4ReceiveContentOnMainThread(const std::string& text);
  void showTransferProgress4ReceiveContentOnMainThread(const std::string& text, platform::Duration delay);
  void showSendTo(const std::shared_ptr<platform::ViewController>& sendTo);
  void showSendToOnMainThread(const std::shared_ptr<platform::ViewController>& sendTo);
  void showSendToOnMainThread(const std::shared_ptr<platform::ViewController>& sendTo, platform::Duration delay);
  void dismissModalView();
  void dismissModalViewOnMainThread();
  void dismissModalViewOnMainThread(platform::Duration delay);

  // Presents `screen` in a navigation controller of its own, as a form
  // sheet sliding up.
  void presentInNavigation(std::shared_ptr<platform::ViewController> screen);

  // --- The option menu's rows and the screens they open. Each screen is
  // presented in a navigation controller of its own; a screen whose maker
  // is not installed (LaterScreens) opens nothing.
  void optionMenuDelegateOnSelectedUserInfo() override;
  void optionMenuDelegateOnSelectedReceivedFile() override;
  void optionMenuDelegateOnSelectedSendImmediately() override;
  void optionMenuDelegateOnSelectedSendOnServer() override;
  void optionMenuDelegateOnSelectedFriends() override;
  void optionMenuDelegateOnSelectedAppSettings() override;
  void optionMenuDelegateOnSelectedIntroduceApp() override;

  void showPreference();
  // Closes the settings this screen presents.
  void prefViewControllerOnDone(platform::ViewController& settings) override;
  void showSent2ServerBox();
  // Offers a resend only while this screen takes new content.
  void showSentImmediatelyBox();
  // Offers a resend only while this screen takes new content.
  void showReceivedBox();
  void showFreindsViewController();
  void showUserInfo();

  // --- What the boxes ask of the screen.
  // Deleted: on a phone the box closes and opens again (a tablet's box
  // reads itself again); Close: the box closes.
  void Sent2ServerBoxOnNotify(Sent2ServerBoxNotify kind, const std::shared_ptr<platform::ViewController>& box) override;
  // The box closes, then the send-key screen opens for the key.
  void sent2ServerBoxOnSendKey(const std::string& key) override;
  // Unless a transfer runs (busy alert): a new session, the box closes and
  // the send screen opens with the items.
  void sentImmediatelyViewControllerOnSend(const std::shared_ptr<platform::ViewController>& box,
                                           const std::vector<std::string>& files,
                                           const std::vector<platform::Asset>& assets,
                                           const std::vector<platform::Person>& contacts,
                                           const std::map<std::string, std::string>& names) override;
  // On a phone the box closes and opens again.
  void sentImmediatelyViewControllerOnDeleted() override;
  // On a phone the received box closes and opens again.
  void receivedBoxOnDeleted() override;
  // Unless a transfer runs (busy alert): a new session, the box closes and
  // the send screen opens with that one item.
  void receivedBoxItemCellSendByPath(const std::string& path, const std::string& name) override;
  void receivedBoxItemCellSendByAsset(const platform::Asset& asset, const std::string& name) override;
  // The box closes, then the preview opens.
  void receivedBoxItemCellSendPriview(const std::string& path) override;

 protected:
  // The bar hooks viewDidLoad runs, in this order.
  virtual void viewDidLoadBarbuttonItemLeft();
  virtual void viewDidLoadBarbuttonItemRight();
  virtual void viewDidLoadBarbuttonItemBottom();
  // Makes this screen the session's delegate. A reset of the session drops
  // its delegate, so a screen that resets as it appears calls this after.
  void becomeSessionDelegate();
  // The screen's table: it fills the view above the bottom bar and grows
  // with the view, `screen` is its data source and delegate, and it is
  // added to the view. Called before BaseController::viewDidLoad, so the
  // bottom bar is added after it.
  template <class Screen>
  std::shared_ptr<platform::TableView> addTableAboveBottomBar(const std::shared_ptr<Screen>& screen) {
    return addTableAboveBottomBar(std::weak_ptr<platform::TableViewDataSource>(screen),
                                  std::weak_ptr<platform::TableViewDelegate>(screen));
  }

 private:
  struct GatheredDocument {
    platform::Url url;
    std::string nameInFolder;  // empty for a document taken from the inbox
  };

  std::shared_ptr<platform::TableView> addTableAboveBottomBar(std::weak_ptr<platform::TableViewDataSource> dataSource,
                                                              std::weak_ptr<platform::TableViewDelegate> delegate);
  std::shared_ptr<BaseController> self();
  void presentMadeScreen(std::shared_ptr<platform::ViewController> screen);
  // The box closes, then `sendTo` (if any) is shown after `delay`.
  void closeBoxAndShowSendTo(std::shared_ptr<platform::ViewController> sendTo, platform::Duration delay);
  bool takeDocument(const platform::Url& url);
  // Gathers a taken document; the first of a hand-over schedules the send
  // screen for all of them.
  void gatherDocument(GatheredDocument document);
  void showSendTo4GatheredDocuments(const std::vector<GatheredDocument>& documents);

  std::shared_ptr<platform::BarButtonItem> barButtonMore_;
  std::shared_ptr<TransferManager> transferManager_;
  std::shared_ptr<platform::View> bottomView_;
  bool isReceivableButtonEvent_ = false;
  std::shared_ptr<platform::DocumentInteractionController> document_;
  // Documents handed over together (several files opened or dropped at
  // once) arrive one by one within the content delay; they gather here
  // and become one send.
  std::vector<GatheredDocument> gatheredDocuments_;
  std::weak_ptr<platform::AlertView> runningAlert_;
};

}  // namespace fv
