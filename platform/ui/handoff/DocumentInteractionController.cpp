/*
 * Previews a file and offers to copy it to registered applications. presentPreviewAnimated
 * presents a PreviewScreen inside a PreviewNavigation from the delegate's screen. The navigation
 * holds the controller while it is shown and calls previewEnded once it has gone, however it was
 * dismissed. The open-in menu is an OpenInMenu listing applications from a process-wide registry
 * guarded by a mutex; it likewise holds the controller until dismissed. Choosing an application
 * copies the file into that application's OpenIn folder under a numbered name. The weak preview_
 * and menu_ pointers tell whether either is already showing.
 */
#include "platform/ui/handoff/DocumentInteractionController.h"

#include <algorithm>
#include <map>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/SizeText.h"
#include "platform/core/Strings.h"
#include "platform/media/Image.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/handoff/Outbox.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"

namespace platform {

namespace {

// A text preview stops at 64 KB or 200 lines, whichever comes first.
constexpr std::size_t kMaxPreviewTextBytes = 64 * 1024;
constexpr int kMaxPreviewTextLines = 200;

struct Kind {
  const char* extensions;  // space-separated
  DocumentPreviewKind kind;
  const char* description;
};

// What the preview knows. Pictures only in the formats the hardened
// decoders read; the rest of the platform's formats show name and size.
constexpr Kind kKinds[] = {
    {"jpg jpeg png", DocumentPreviewKind::Picture, "Image"},
    {"txt text csv log md json xml html htm vcf ics", DocumentPreviewKind::Text, "Text"},
    {"pdf", DocumentPreviewKind::NameAndSize, "PDF document"},
    {"doc docx xls xlsx ppt pptx key pages numbers rtf", DocumentPreviewKind::NameAndSize, "Document"},
    {"gif bmp tif tiff heic", DocumentPreviewKind::NameAndSize, "Image"},
    {"mp3 m4a wav aac", DocumentPreviewKind::NameAndSize, "Audio"},
    {"mp4 mov m4v 3gp", DocumentPreviewKind::NameAndSize, "Video"},
};

// The match is case-insensitive, and the first row that lists the extension wins. So "JPG" is a
// Picture and "gif" falls to the name-and-size "Image" row; an empty extension matches nothing.
const Kind* kindOf(const std::string& extension) {
  const std::string lower = toLowerAscii(extension);
  if (lower.empty()) return nullptr;
  for (const auto& k : kKinds)
    for (const auto& e : split(k.extensions, " "))
      if (e == lower) return &k;
  return nullptr;
}

struct ApplicationRegistry {
  Mutex mutex;
  // in the order registered
  std::vector<std::pair<std::string, std::vector<std::string>>> applications GUARDED_BY(mutex);
};

// A function-local static, so it is created once, on first use, with thread-safe initialisation.
ApplicationRegistry& applicationRegistry() {
  static ApplicationRegistry r;
  return r;
}

// The first lines of a text file, read in pieces up to the limits.
std::string firstLines(const std::string& path) {
  auto file = FileHandle::openForReading(path);
  if (!file) return {};
  std::string text;
  int lines = 0;
  while (text.size() < kMaxPreviewTextBytes && lines < kMaxPreviewTextLines) {
    // Each read asks for at most 8 KB and never more than the bytes left under the limit.
    auto piece = file->read(std::min<std::size_t>(8192, kMaxPreviewTextBytes - text.size()));
    if (!piece || piece->empty()) break;
    for (std::uint8_t byte : *piece) {
      // The newline that reaches the 200th line is not kept. The break ends only this piece; the
      // outer loop then stops on the line count, and the rest of the piece is dropped.
      if (byte == '\n' && ++lines >= kMaxPreviewTextLines) break;
      text += static_cast<char>(byte);
    }
  }
  // The byte limit can end the text in the middle of a multi-byte character before it goes through
  // toValidUtf8.
  return toValidUtf8(text);
}

}  // namespace

// The preview: the file's name as the title, Done on the right, and what
// the file shows beneath.
class DocumentInteractionController::PreviewScreen : public ViewController {
 public:
  PreviewScreen(std::string path, std::string name, DocumentPreviewKind kind)
      : path_(std::move(path)), name_(std::move(name)), kind_(kind) {
    setTitle(name_);
    setEdgesForExtendedLayout(kRectEdgeNone);
  }
  std::function<void()> onDone;

  void viewDidLoad() override {
    auto done = BarButtonItem::system(BarButtonSystemItem::Done);
    done->setTarget(std::static_pointer_cast<PreviewScreen>(shared_from_this()), &PreviewScreen::donePressed);
    navigationItem().setRightBarButtonItem(done);
    auto container = view();
    container->setBackgroundColor(Color::white());
    const Rect b = container->bounds();
    if (kind_ == DocumentPreviewKind::Picture) {
      const Size screen = Screen::main().bounds().size;
      const double scale = Screen::main().scale();
      ImageDecodeOptions options;
      // Asks for at least the screen's size in pixels. For example, a 320×480-point screen at
      // scale 2 asks for 640×960.
      options.minimumSize = PixelSize{static_cast<int>(screen.width * scale), static_cast<int>(screen.height * scale)};
      auto image = Image::fromFile(path_, options);
      if (image) {
        auto picture = std::make_shared<ImageView>(std::make_shared<const Image>(std::move(*image)), b);
        picture->setContentMode(ContentMode::ScaleAspectFit);
        picture->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        container->addSubview(picture);
        return;
      }
      // A picture that fails to decode falls through to the name-and-size lines below.
      logf("Preview: %@ cannot be shown: %@", name_, image.error().localizedDescription());
    } else if (kind_ == DocumentPreviewKind::Text) {
      auto text = std::make_shared<TextView>(b);
      text->setEditable(false);
      text->setFont(Font::systemFont(14));
      text->setText(firstLines(path_));
      text->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
      container->addSubview(text);
      return;
    }
    // Name, kind and size, centred.
    const auto size = FileManager::fileSize(path_);
    // The description comes from the table by extension; an extension the table does not know
    // reads "File".
    const Kind* kind = kindOf(Url::fileUrl(path_).pathExtension());
    const std::vector<std::pair<std::string, Font>> lines{
        {name_, Font::boldSystemFont(20)},
        {std::string(kind ? kind->description : "File") + " - " + (size ? sizeText(*size) : "size unknown"),
         Font::systemFont(15)}};
    // Two labels, 30 high and 34 apart, start 40 above the middle. Flexible top and bottom margins
    // keep them in place on resize.
    double y = b.height() / 2 - 40;
    for (const auto& [text, font] : lines) {
      auto label = std::make_shared<Label>(Rect{20, y, b.width() - 40, 30});
      label->setText(text);
      label->setFont(font);
      label->setTextAlignment(TextAlignment::Center);
      label->setLineBreakMode(LineBreakMode::TruncatingMiddle);
      label->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin |
                                 kAutoresizingFlexibleBottomMargin);
      container->addSubview(label);
      y += 34;
    }
  }
  std::string screenName() const override { return "DocumentPreview"; }

 private:
  void donePressed() {
    if (onDone) onDone();
  }
  std::string path_;
  std::string name_;
  DocumentPreviewKind kind_;
};

namespace {

// Holds the controller while shown and tells it when the preview has gone,
// however it went.
class PreviewNavigation : public NavigationController {
 public:
  std::shared_ptr<DocumentInteractionController> owner;
  std::function<void()> onGone;
  void viewDidDisappear(bool animated) override {
    NavigationController::viewDidDisappear(animated);
    // A navigation that is still presented has only been covered by something else, so the preview
    // has not ended.
    if (presentingViewController()) return;
    // exchange clears onGone before calling it, so it runs at most once.
    if (onGone) std::exchange(onGone, nullptr)();
    // This may release the last reference to the controller.
    owner.reset();
  }
  std::string screenName() const override { return "DocumentPreviewNavigation"; }
};

// The open-in menu, which holds the controller while shown.
class OpenInMenu : public ActionSheet {
 public:
  using ActionSheet::ActionSheet;
  std::shared_ptr<DocumentInteractionController> owner;
};

}  // namespace

std::shared_ptr<DocumentInteractionController> DocumentInteractionController::forUrl(const Url& url) {
  return std::make_shared<DocumentInteractionController>(url);
}

DocumentInteractionController::DocumentInteractionController(Url url) : url_(std::move(url)) {
  checkMainThread("DocumentInteractionController");
}

// The name is taken from the URL's last path component, with "Document" as the fallback.
std::string DocumentInteractionController::name() const { return printableFileName(url_.lastPathComponent(), "Document"); }

DocumentPreviewKind DocumentInteractionController::previewKind() const {
  // A URL that is not a file URL is always Unsupported.
  const Kind* kind = url_.isFileUrl() ? kindOf(url_.pathExtension()) : nullptr;
  return kind ? kind->kind : DocumentPreviewKind::Unsupported;
}

bool DocumentInteractionController::isExistingFile() const {
  if (!url_.isFileUrl()) return false;
  const auto attributes = FileManager::attributes(url_.filePath());
  // True only when the path's attributes can be read, it exists, and it is not a directory.
  return attributes && FileManager::fileExists(url_.filePath()) && !FileManager::isDirectory(url_.filePath());
}

bool DocumentInteractionController::presentPreviewAnimated(bool animated) {
  checkMainThread("DocumentInteractionController::presentPreviewAnimated");
  // Only one preview at a time: a live preview_ means one is already showing.
  if (!preview_.expired() || !isExistingFile() || previewKind() == DocumentPreviewKind::Unsupported) return false;
  // self holds the controller through the delegate calls and the presentation below.
  auto self = shared_from_this();
  auto delegate = delegate_.lock();
  auto presenter = delegate ? delegate->viewControllerForPreview(*this) : nullptr;
  // The presenter must have a loaded view that is in a window. Otherwise this returns false before
  // the delegate hears anything.
  if (!presenter || !presenter->isViewLoaded() || !presenter->view()->window()) return false;
  auto screen = std::make_shared<PreviewScreen>(url_.filePath(), name(), previewKind());
  auto navigation = std::make_shared<PreviewNavigation>();
  navigation->pushViewController(screen, false);
  // The callbacks capture a weak pointer, so they do nothing once the controller is gone.
  std::weak_ptr<DocumentInteractionController> weak = self;
  screen->onDone = [weak] {
    if (auto c = weak.lock()) c->dismissPreviewAnimated(true);
  };
  navigation->onGone = [weak] {
    if (auto c = weak.lock()) c->previewEnded();
  };
  // willBeginPreview is sent before presenting, even when the presentation is then refused.
  if (delegate) delegate->willBeginPreview(*this);
  presenter->presentViewController(navigation, animated);
  // On refusal, preview_ stays empty and owner stays unset, so nothing holds the controller.
  if (!navigation->presentingViewController()) return false;  // the presentation was refused
  preview_ = navigation;
  navigation->owner = self;
  return true;
}

void DocumentInteractionController::dismissPreviewAnimated(bool animated) {
  // Does nothing when no preview is showing or it is no longer presented.
  if (auto preview = preview_.lock(); preview && preview->presentingViewController())
    preview->dismissViewController(animated);
}

void DocumentInteractionController::previewEnded() {
  // self holds the controller while the delegate is told.
  auto self = shared_from_this();
  preview_.reset();
  if (auto delegate = delegate_.lock()) delegate->didEndPreview(*this);
}

std::shared_ptr<ActionSheet> DocumentInteractionController::makeMenu() {
  // Returns null when a menu is already up, the file is missing, or no registered application
  // takes it.
  if (!menu_.expired() || !isExistingFile()) return nullptr;
  // The list is kept so clickedButtonAtIndex can map a button index back to a name. The
  // applications fill indexes 0 to n-1, and Cancel comes after them.
  menuApplications_ = applicationsForFile(url_.filePath());
  if (menuApplications_.empty()) return nullptr;
  auto sheet = std::make_shared<OpenInMenu>("", weak_from_this(), std::nullopt, std::nullopt,
                                             std::vector<std::string>(menuApplications_.begin(),
                                                                      menuApplications_.end()));
  sheet->setCancelButtonIndex(sheet->addButtonWithTitle("Cancel"));
  // The sheet holds the controller until didDismissWithButtonIndex releases it.
  sheet->owner = shared_from_this();
  return sheet;
}

bool DocumentInteractionController::presentOpenInMenuFromRect(const Rect& rect, const View& view, bool animated) {
  checkMainThread("DocumentInteractionController::presentOpenInMenuFromRect");
  auto sheet = makeMenu();
  if (!sheet) return false;
  auto self = shared_from_this();
  if (auto delegate = delegate_.lock()) delegate->willPresentOpenInMenu(*this);
  // menu_ is set before showing, so a second request while this menu is up returns false.
  menu_ = sheet;
  sheet->showFromRect(rect, view, animated);
  return true;
}

bool DocumentInteractionController::presentOpenInMenuFromBarButtonItem(const BarButtonItem& item, bool animated) {
  checkMainThread("DocumentInteractionController::presentOpenInMenuFromBarButtonItem");
  auto sheet = makeMenu();
  if (!sheet) return false;
  auto self = shared_from_this();
  if (auto delegate = delegate_.lock()) delegate->willPresentOpenInMenu(*this);
  menu_ = sheet;
  sheet->showFromBarButtonItem(item, animated);
  return true;
}

void DocumentInteractionController::dismissMenuAnimated(bool animated) {
  // Dismissing with the cancel index means no application is chosen, and the dismissal still
  // reaches didDismissWithButtonIndex.
  if (auto menu = menu_.lock()) menu->dismissWithClickedButtonIndex(menu->cancelButtonIndex(), animated);
}

void DocumentInteractionController::clickedButtonAtIndex(ActionSheet&, int index) {
  // Cancel's index lies past the applications, so it, like any index outside the list, sends
  // nothing.
  if (index >= 0 && index < static_cast<int>(menuApplications_.size()))
    sendTo(menuApplications_[static_cast<std::size_t>(index)]);
}

void DocumentInteractionController::didDismissWithButtonIndex(ActionSheet& sheet, int) {
  auto self = shared_from_this();
  menu_.reset();
  if (auto delegate = delegate_.lock()) delegate->didDismissOpenInMenu(*this);
  // The owner is released after the delegate is told; self keeps the controller alive until this
  // returns.
  static_cast<OpenInMenu&>(sheet).owner.reset();
}

void DocumentInteractionController::sendTo(const std::string& application) {
  auto delegate = delegate_.lock();
  if (delegate) delegate->willBeginSendingToApplication(*this, application);
  // Copies into the application's OpenIn folder under a numbered name such as 0001-report.pdf, so
  // an earlier copy is never replaced.
  auto target = numberedPathIn(openInDirectory(application), name());
  Status copied = target.ok() ? FileManager::copyItem(url_.filePath(), *target) : Status(target.error());
  if (!copied) {
    // On failure the delegate has heard willBeginSendingToApplication but never hears
    // didEndSendingToApplication.
    logf("Open in: %@ could not be handed to %@: %@", name(), application, copied.error().localizedDescription());
    return;
  }
  if (delegate) delegate->didEndSendingToApplication(*this, application);
}

void DocumentInteractionController::registerApplication(std::string name, std::vector<std::string> extensions) {
  // Extensions are stored lowercased so lookups can compare them with the file's lowercased
  // extension.
  for (auto& e : extensions) e = toLowerAscii(e);
  MutexLock lock(applicationRegistry().mutex);
  auto& apps = applicationRegistry().applications;
  // Registering a name again replaces its earlier entry and moves it to the end of the order.
  apps.erase(std::remove_if(apps.begin(), apps.end(), [&](const auto& a) { return a.first == name; }), apps.end());
  apps.emplace_back(std::move(name), std::move(extensions));
}

void DocumentInteractionController::clearApplications() {
  MutexLock lock(applicationRegistry().mutex);
  applicationRegistry().applications.clear();
}

std::vector<std::string> DocumentInteractionController::applicationsForFile(const std::string& path) {
  const std::string extension = toLowerAscii(Url::fileUrl(path).pathExtension());
  MutexLock lock(applicationRegistry().mutex);
  std::vector<std::string> out;
  for (const auto& [name, extensions] : applicationRegistry().applications)
    if (std::any_of(extensions.begin(), extensions.end(),
                    [&](const std::string& e) { return e == "*" || (!extension.empty() && e == extension); }))
      out.push_back(name);
  return out;
}

std::string DocumentInteractionController::openInDirectory(const std::string& application) {
  // The application's name becomes a single confined path component, with "Application" when
  // nothing usable remains.
  return Sandbox::current()->temporaryDirectory() + "/OpenIn/" + confinedFileName(application, "Application");
}

}  // namespace platform
