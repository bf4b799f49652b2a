/*
 * Asks before sending files the desktop hands to the window. A single question at a time is held
 * by the function-local static `open()`. `askToSendHandedFiles` either joins new files to the open
 * question or creates and shows a new one. Joining detaches and dismisses the old alert, then
 * shows a new one for the combined list. Send opens each file as a handed document, and any answer
 * or dismissal drops the held question.
 */
#include "app/compose/HandedFiles.h"

#include <filesystem>
#include <memory>

#include "data/files/Utils.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/device/Localized.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/views/Application.h"

namespace fv {
namespace {

// The question that is up, with the files it asks about; gone once
// answered.
class HandedFilesQuestion : public platform::AlertViewDelegate,
                            public std::enable_shared_from_this<HandedFilesQuestion> {
 public:
  HandedFilesQuestion(std::vector<platform::HandedDocument> paths, std::string sourceApplication, std::ostream& err)
      : paths_(std::move(paths)), sourceApplication_(std::move(sourceApplication)), err_(err) {}

  // This slot is the question's owner; the alert holds its delegate only weakly.
  static std::shared_ptr<HandedFilesQuestion>& open() {
    static std::shared_ptr<HandedFilesQuestion> question;
    return question;
  }

  void show() {
    const std::string title =
        paths_.size() == 1 ? platform::localized("handed_files_title_one")
                           : platform::format(platform::localized("handed_files_title_many"), paths_.size());
    // `shared_from_this` needs the question already owned by a `shared_ptr`, which
    // `askToSendHandedFiles` ensures before `show`.
    alert_ = std::make_shared<platform::AlertView>(title, handedFilesMessage(paths_),
                                                   std::weak_ptr<platform::AlertViewDelegate>(shared_from_this()),
                                                   platform::localized("btn_cancel"),
                                                   std::vector<std::string>{platform::localized("btn_send")});
    alert_->show();
  }

  // Files handed in meanwhile join the question that is up.
  void join(const std::vector<platform::HandedDocument>& more) {
    paths_.insert(paths_.end(), more.begin(), more.end());
    // The delegate is cleared first so the old alert's dismissal does not reset `open()` and drop
    // the question being joined.
    alert_->setDelegate({});
    alert_->dismissWithClickedButtonIndex(0, false);
    show();
  }

  void clickedButtonAtIndex(platform::AlertView& alert, int index) override {
    // `self` keeps the question alive while it finishes, after `open()` lets it go.
    auto self = shared_from_this();
    if (open() == self) open().reset();
    // Cancel, or any button but Send, opens nothing.
    if (index != alert.firstOtherButtonIndex()) return;
    auto& app = platform::Application::sharedApplication();
    for (const auto& file : paths_)
      if (auto opened = app.openHandedDocument(file, sourceApplication_); !opened.ok())
        err_ << "window: " << platform::escapeForTerminal(file.path) << ": "
             << platform::escapeForTerminal(opened.error().localizedDescription()) << std::endl;
  }
  // Taken away by the application (not answered): nothing is sent.
  void didDismissWithButtonIndex(platform::AlertView&, int) override {
    // Reset only if this is still the held question, so an alert replaced by a join clears
    // nothing.
    if (open() == shared_from_this()) open().reset();
  }

 private:
  std::vector<platform::HandedDocument> paths_;
  std::string sourceApplication_;
  std::ostream& err_;
  std::shared_ptr<platform::AlertView> alert_;
};

}  // namespace

std::string handedFilesMessage(const std::vector<platform::HandedDocument>& paths) {
  std::string message;
  // Seven files give five named lines plus a "more" line counting two.
  for (std::size_t i = 0; i < paths.size() && i < kHandedFilesNamed; ++i) {
    const std::filesystem::path path(paths[i].path);
    std::error_code error;
    // The `error_code` form does not throw; a size that cannot be read just leaves out the
    // parentheses.
    const auto bytes = std::filesystem::file_size(path, error);
    if (!message.empty()) message += "\n";
    // A file from a folder is named by `nameInFolder` when it has one.
    message += platform::toValidUtf8(paths[i].nameInFolder.empty() ? path.filename().string() : paths[i].nameInFolder);
    // Appended piece by piece: GCC 12's -Wrestrict misreads `"..." + std::string&&` at -O3.
    if (!error) {
      message += " (";
      message += Utils::getStringFileSize(bytes);
      message += ")";
    }
  }
  if (paths.size() > kHandedFilesNamed) {
    message += "\n";
    message += platform::format(platform::localized("handed_files_more"), paths.size() - kHandedFilesNamed);
  }
  return message;
}

void askToSendHandedFiles(const std::vector<platform::HandedDocument>& paths, const std::string& sourceApplication,
                          std::ostream& err) {
  // An empty hand-over shows no question.
  if (paths.empty()) return;
  auto& question = HandedFilesQuestion::open();
  if (question) {
    question->join(paths);
    return;
  }
  question = std::make_shared<HandedFilesQuestion>(paths, sourceApplication, err);
  question->show();
}

}  // namespace fv
