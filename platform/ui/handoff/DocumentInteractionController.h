#pragma once
// DocumentInteractionController lets the user look at a local file or hand
// it to another application. A preview is a modal screen, presented from
// the screen the delegate names: a picture for JPEG and PNG files, the
// first lines of a text file, the name and size (and kind) for documents
// the platform knows but does not draw here (PDF, office documents, audio
// and video, other image formats); a file of a type it does not know is
// refused. The open-in menu lists the applications that take the file and
// copies it to the one chosen.
//
// There are no other applications here: which ones take which files is a
// registry that programs and tests fill (registerApplication), empty by
// default, so that the menu is refused. Choosing an application copies the
// file into tmp/OpenIn/<application>/ (see Outbox.h: a counter and a
// confined name), between the will-begin and did-end sending messages.
//
// Easy to get wrong: the file comes from outside. Pictures go through the
// hardened media decoders, decoded no larger than the screen needs; of a
// text only the first 64 KiB (and 200 lines) are read; nothing is read
// whole. A controller stays alive while its preview or menu shows (they
// hold it). The delegate is held weakly. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Geometry.h"
#include "platform/core/Url.h"
#include "platform/ui/alerts/ActionSheet.h"

namespace platform {

class BarButtonItem;
class DocumentInteractionController;
class View;
class ViewController;

class DocumentInteractionControllerDelegate {
 public:
  virtual ~DocumentInteractionControllerDelegate() = default;
  // The screen that presents the preview; none refuses the preview.
  virtual std::shared_ptr<ViewController> viewControllerForPreview(DocumentInteractionController&) { return nullptr; }
  virtual void willBeginPreview(DocumentInteractionController&) {}
  virtual void didEndPreview(DocumentInteractionController&) {}
  virtual void willPresentOpenInMenu(DocumentInteractionController&) {}
  virtual void didDismissOpenInMenu(DocumentInteractionController&) {}
  virtual void willBeginSendingToApplication(DocumentInteractionController&, const std::string& /*application*/) {}
  virtual void didEndSendingToApplication(DocumentInteractionController&, const std::string& /*application*/) {}
};

// How a preview shows a file.
enum class DocumentPreviewKind { Unsupported, Picture, Text, NameAndSize };

class DocumentInteractionController : public std::enable_shared_from_this<DocumentInteractionController>,
                                      public ActionSheetDelegate {
 public:
  static std::shared_ptr<DocumentInteractionController> forUrl(const Url& url);
  explicit DocumentInteractionController(Url url);

  const Url& url() const { return url_; }
  // The file's name (the URL's last component), whole and printable: the
  // preview's title, which the bar cuts as it draws it. A copy handed to an
  // application gets a confined one (Outbox.h).
  std::string name() const;
  DocumentPreviewKind previewKind() const;
  void setDelegate(std::weak_ptr<DocumentInteractionControllerDelegate> delegate) { delegate_ = std::move(delegate); }

  // False (and nothing shown) for a URL that is not an existing local file,
  // a type the preview does not show, or no screen to present from.
  bool presentPreviewAnimated(bool animated);
  void dismissPreviewAnimated(bool animated);
  // False (and nothing shown) when no application takes the file. `rect` is
  // in `view`'s coordinates.
  bool presentOpenInMenuFromRect(const Rect& rect, const View& view, bool animated);
  bool presentOpenInMenuFromBarButtonItem(const BarButtonItem& item, bool animated);
  void dismissMenuAnimated(bool animated);

  // --- The registry of applications that take files
  // `extensions` (without the dot, any case); "*" for every file.
  static void registerApplication(std::string name, std::vector<std::string> extensions);
  static void clearApplications();
  static std::vector<std::string> applicationsForFile(const std::string& path);
  // Where the files handed to `application` go.
  static std::string openInDirectory(const std::string& application);

  void clickedButtonAtIndex(ActionSheet& sheet, int buttonIndex) override;
  void didDismissWithButtonIndex(ActionSheet& sheet, int buttonIndex) override;

 private:
  class PreviewScreen;
  bool isExistingFile() const;
  std::shared_ptr<ActionSheet> makeMenu();
  void sendTo(const std::string& application);
  void previewEnded();

  Url url_;
  std::weak_ptr<DocumentInteractionControllerDelegate> delegate_;
  std::weak_ptr<ViewController> preview_;  // each holds this controller while shown
  std::weak_ptr<ActionSheet> menu_;
  std::vector<std::string> menuApplications_;
};

}  // namespace platform
