#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/TransferCommand.h"
#include "app/command/CommandOutput.h"
#include "app/command/FailureText.h"
#include "app/command/RunTask.h"
#include "app/command/ServerChoice.h"
#include "app/command/TypedKeyWords.h"
#include "data/prefs/PrefValue.h"
#include "e2e/KeySchedule.h"
#include "e2e/Keys.h"
#include "engine/DownloadTask.h"
#include "engine/KeyText.h"
#include "engine/QueryKeyTask.h"
#include "engine/SendKeyInfo.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/security/SecureMemory.h"
#include "platform/storage/FileManager.h"

// `ferrovane receive KEY`: the key read (with its words, or its link's
// secret), the folder checked, the sender looked up for the question, then
// the files received and what came of each said.

namespace fv {
namespace command {
namespace {

// A download that asks before its first byte: the file server's list is
// the first moment the names are known.
// The folder to receive into is made then too, once the files are wanted
// (`makeFolder`, which says why it cannot on failure): a receive that is
// declined or never starts leaves no folder behind.
class AskingDownloadTask : public DownloadTask {
 public:
  AskingDownloadTask(ConstructionKey constructionKey, std::string key,
                     std::function<bool(const FileStateList&)> ask,
                     std::function<std::optional<std::string>()> makeFolder)
      : DownloadTask(constructionKey, std::move(key)), ask_(std::move(ask)), makeFolder_(std::move(makeFolder)) {}

  bool declined() const { return declined_; }
  // Why the folder to receive into could not be made, when that ended it.
  const std::optional<std::string>& folderFailure() const { return folderFailure_; }

 protected:
  bool prepareDataPhase() override {
    // An encrypted key's names come with its file list, the first stream.
    if (!isEncrypted() && !askAndMakeFolder()) return false;
    return DownloadTask::prepareDataPhase();
  }
  bool didOpenFileList() override { return askAndMakeFolder(); }

 private:
  bool askAndMakeFolder() {
    if (ask_) {
      auto ask = std::exchange(ask_, nullptr);
      if (!ask(listedFiles())) {
        declined_ = true;
        cancel();
        return false;
      }
    }
    if (makeFolder_) {
      if (auto failure = std::exchange(makeFolder_, nullptr)()) {
        folderFailure_ = std::move(failure);
        (void)exitWithError(DetailedState::ErrorFileNoDownloadPath);
        return false;
      }
    }
    return true;
  }

 private:
  std::function<bool(const FileStateList&)> ask_;
  std::function<std::optional<std::string>()> makeFolder_;
  bool declined_ = false;
  std::optional<std::string> folderFailure_;
};

// Why `directory` cannot be made as mkdir -p would make it, looking only
// (nothing is made): the nearest of its folders that exists is no folder.
// None when it can be tried.
std::optional<std::string> whyFolderCannotBeMade(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code failure;
  for (fs::path at = fs::path(directory).lexically_normal(); !at.empty(); at = at.parent_path()) {
    const fs::file_status status = fs::status(at, failure);
    if (fs::exists(status)) return fs::is_directory(status) ? std::nullopt : std::optional(std::strerror(ENOTDIR));
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

// A failure of the local file system while receiving, in words.
std::string fileFailureText(const DownloadTask::FileFailure& failure) {
  const auto& posix = failure.error.underlying();
  const long number = posix ? posix->code() : 0;
  if (number == EFBIG) return "file too large for this system's limit: " + printable(failure.path);
  if (number == ENOSPC || number == EDQUOT) return "no space left on device: " + printable(failure.path);
  const std::string reason = number != 0 ? std::strerror(static_cast<int>(number))
                                         : failure.error.localizedDescription();
  return "cannot write " + printable(failure.path) + ": " + platform::toLowerAscii(reason);
}

// One receive, step by step in the order run() takes them; the steps share
// what the receive has found so far. The fields are declared in the order
// the receive makes them, so that the task goes before the server choice.
class ReceiveRun {
 public:
  ReceiveRun(const CommandOptions& options, std::ostream& out, std::ostream& err)
      : options_(options), out_(out), err_(err) {}
  ReceiveRun(const ReceiveRun&) = delete;
  ReceiveRun& operator=(const ReceiveRun&) = delete;

  ExitCode run(const std::string& typedKey) {
    if (auto stopped = readKey(typedKey)) return *stopped;
    if (!server_.select(options_, err_)) return ExitCode::Usage;
    if (!keyServerUsable(err_)) return ExitCode::Usage;
    if (auto stopped = checkFolder()) return *stopped;
    std::optional<e2e::Secret> wordsLinkSecret;
    if (typedWords_) {
      ExitCode ended = ExitCode::Failed;
      wordsLinkSecret = linkSecretByWords(*typedWords_, options_, server_, out_, err_, ended);
      if (!wordsLinkSecret) return ended;
    }
    if (auto stopped = lookUpSender()) return *stopped;
    if (auto stopped = makeTask(std::move(wordsLinkSecret))) return *stopped;
    const Outcome outcome = runTask(*task_, *printer_, options_, std::make_shared<CommandValue>(directory_));
    const std::size_t missing = sayWhatIsHere(outcome);
    if (const auto& failure = task_->contentFailure()) {
      server_.answered();
      err_ << failure->localizedDescription() << std::endl;
      return ExitCode::Failed;
    }
    if (outcome.finished == DetailedState::FinishedSuccess) return succeeded(outcome, missing);
    return failed(outcome);
  }

 private:
  // A key typed with its words: its digits are the key the server knows.
  std::optional<ExitCode> readKey(const std::string& typedKey) {
    if (options_.linkSecret.empty() && looksTyped(typedKey)) {
      auto parsed = e2e::parseTypedKey(typedKey);
      if (!parsed.ok()) {
        err_ << parsed.error().localizedDescription() << std::endl;
        return ExitCode::Usage;
      }
      typedWords_ = std::move(*parsed);
    }
    key_ = typedWords_ ? typedWords_->lookedUp : normalizedKey(typedKey);
    if (key_.empty()) {
      err_ << "no key given" << std::endl;
      return ExitCode::Usage;
    }
    return std::nullopt;
  }

  std::optional<ExitCode> checkFolder() {
    directory_ = options_.outputDirectory;
    if (directory_.empty()) {
      std::error_code failure;
      directory_ = std::filesystem::current_path(failure).string();
    }
    // A missing folder is made only once files are about to arrive (see
    // AskingDownloadTask); one that plainly cannot be is refused now.
    if (std::error_code failure; !std::filesystem::exists(directory_, failure)) {
      if (auto why = whyFolderCannotBeMade(directory_)) {
        err_ << "cannot make the folder " << printable(directory_) << ": " << *why << std::endl;
        return ExitCode::Usage;
      }
    } else if (!platform::FileManager::isDirectory(directory_)) {
      err_ << "not a directory: " << printable(directory_) << std::endl;
      return ExitCode::Usage;
    }
    return std::nullopt;
  }

  // Who sends, for the question: the key's own record.
  std::optional<ExitCode> lookUpSender() {
    if (!options_.confirm) return std::nullopt;
    auto printer = std::make_shared<ProgressPrinter>(out_, false);
    auto lookup = BaseTask::create<QueryKeyTask>(printer, key_);
    const Outcome looked = runTask(*lookup, *printer, options_, std::make_shared<PrefValue>());
    if (looked.interrupted) {
      err_ << "cancelled" << std::endl;
      return ExitCode::Interrupted;
    }
    if (!lookup->keyInfo()) {
      const DetailedState reason = looked.error.value_or(looked.finished);
      if (reason == DetailedState::ErrorNoExistKey) {
        server_.answered();
        err_ << "no such key: " << printable(key_) << std::endl;
      } else {
        err_ << failureText(reason, *lookup) << std::endl;
      }
      return ExitCode::Failed;
    }
    sender_ = lookup->keyInfo();
    return std::nullopt;
  }

  // The question before the first byte: the files, their size, the sender
  // and the folder.
  bool ask(const DownloadTask::FileStateList& files) const {
    std::uint64_t total = 0;
    std::string question;
    for (const auto& file : files) {
      total += file->contentSize();
      question += "  " + printable(file->name()) + " (" + sizeText(file->contentSize()) + ")\n";
    }
    std::string from = sender_ && sender_->deviceName() && !sender_->deviceName()->empty() ? *sender_->deviceName()
                       : sender_ && sender_->profileName()                                   ? *sender_->profileName()
                                                                                             : "an unnamed device";
    question = platform::format("%@, %@, from %@:\n", filesText(files.size()), sizeText(total), printable(from)) +
               question + "Receive them into " + printable(directory_) + "? [y/N] ";
    return options_.confirm(question);
  }

  // The download with its question, the folder it makes and the link
  // secret (by the words, or the link's fragment).
  std::optional<ExitCode> makeTask(std::optional<e2e::Secret> wordsLinkSecret) {
    printer_ = std::make_shared<ProgressPrinter>(out_, options_.outputIsTerminal);
    std::function<bool(const DownloadTask::FileStateList&)> asking;
    if (options_.confirm) asking = [this](const DownloadTask::FileStateList& files) { return ask(files); };
    // Made as mkdir -p makes it: the folders the person named.
    auto makeFolder = [directory = directory_]() -> std::optional<std::string> {
      std::error_code failure;
      if (!std::filesystem::create_directories(directory, failure) && failure) return failure.message();
      if (!platform::FileManager::isDirectory(directory)) return std::string(std::strerror(ENOTDIR));
      return std::nullopt;
    };
    task_ = BaseTask::create<AskingDownloadTask>(printer_, key_, asking, makeFolder);
    if (wordsLinkSecret) task_->setLinkSecret(std::move(*wordsLinkSecret));
    if (!options_.linkSecret.empty()) {
      std::optional<platform::Bytes> decoded = e2e::fromB64u(options_.linkSecret);
      const bool readable = decoded && decoded->size() == e2e::kLinkSecretSize;
      if (readable) task_->setLinkSecret(e2e::Secret(*decoded));
      if (decoded) platform::secureZero(std::span<std::uint8_t>(*decoded));
      if (!readable) {
        err_ << "the link's secret part (after '#') is damaged: copy the whole link again" << std::endl;
        return ExitCode::Usage;
      }
    }
    printer_->list = [this] { return task_->getFileStateList(); };
    printer_->onKey = [this](const std::string&) { server_.answered(); };
    if (!options_.outputIsTerminal) printer_->onFileEnd = [this](const TransferFileState& file) { sayStored(file); };
    return std::nullopt;
  }

  void sayStored(const TransferFileState& file) {
    const auto path = file.path();
    if (!path || saved_.contains(*path)) return;
    const auto attributes = platform::FileManager::attributes(*path);
    if (!attributes || attributes->type != platform::FileType::Regular || attributes->size != file.contentSize())
      return;
    saved_.insert(*path);
    out_ << "saved: " << printable(*path) << std::endl;
  }

  // Only what is on disk, whole, counts as saved (files received whole
  // before included); a successful receive says what is missing, and
  // answers how many are.
  std::size_t sayWhatIsHere(const Outcome& outcome) {
    std::size_t missing = 0;
    for (const auto& file : task_->listedFiles()) {
      sayStored(*file);
      if (outcome.finished == DetailedState::FinishedSuccess && !saved_.contains(file->path().value_or(""))) {
        err_ << "missing: " << printable(file->name()) << std::endl;
        ++missing;
      }
    }
    // A name that would read as another on disk is saved with those
    // characters replaced, and the person is told which.
    for (const auto& file : task_->listedFiles()) {
      const auto path = file->path();
      if (path && saved_.contains(*path) && DownloadTask::localFileName(file->name()) != file->name())
        err_ << "renamed: " << printable(file->name()) << " is saved as " << printable(*path)
             << " (characters that hide, turn or break text are replaced by _)" << std::endl;
    }
    return missing;
  }

  // Once the key can never be received again (its transfer ended for both
  // sides, or the key is gone), a partial file could never resume: it goes.
  // The words that say so, to add to the reason.
  std::string removePartialFiles() {
    std::size_t removed = 0;
    for (std::size_t i = 0; i < task_->getFileStateList().size(); ++i)
      if (auto partial = task_->partialFilePathOf(i); partial && ::unlink(partial->c_str()) == 0) ++removed;
    return removed == 0 ? "" : removed == 1 ? "; the partial file is removed" : "; the partial files are removed";
  }

  ExitCode succeeded(const Outcome& outcome, std::size_t missing) {
    server_.answered();
    if (missing > 0) return ExitCode::Failed;
    // Received: every file of the list but those an earlier receive of the
    // key left here whole (an empty file is received too).
    std::size_t received = 0;
    std::size_t already = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = task_->firstListedFile(); i < task_->getFileStateList().size(); ++i) {
      if (task_->wasAlreadyHere(i)) {
        ++already;
        continue;
      }
      ++received;
      bytes += task_->getFileStateList()[i]->contentSize();
    }
    // The time the transfer took, from its first byte (not the look-up or
    // the question before it).
    const double took = printer_->firstMoved() ? (outcome.end - *printer_->firstMoved()).count() : 0.0;
    out_ << platform::format("received %@ in %.2f s", filesText(received) + ", " + sizeText(bytes), took)
         << (already > 0 ? platform::format("; %@ already here", filesText(already)) : "") << " into "
         << printable(directory_) << std::endl;
    return ExitCode::Success;
  }

  ExitCode interruptedHere() {
    // A parked key's files stay on the server for whoever has the key. A
    // sender who waits is ended by a receiver that took part, and then no
    // partial file can ever resume.
    if (task_->isPassive()) {
      err_ << "interrupted: the partial files are kept; receiving " << printable(key_)
           << " again resumes them while the key lives" << std::endl;
    } else if (!printer_->anyMoved()) {
      err_ << "interrupted before anything arrived" << std::endl;
    } else {
      err_ << "interrupted: this transfer is cancelled for both sides (the sender must send the files again)"
           << removePartialFiles() << std::endl;
    }
    return ExitCode::Interrupted;
  }

  ExitCode failed(const Outcome& outcome) {
    if (outcome.interrupted) return interruptedHere();
    if (task_->declined()) {
      err_ << "nothing received" << std::endl;
      return ExitCode::Failed;
    }
    if (outcome.finished == DetailedState::FinishedCancel) {
      // Ended before this receive had the list: by whom, the file server
      // does not say.
      err_ << (task_->getFileStateList().empty()
                   ? "this transfer was cancelled before this receive began: ask the sender to send the files again"
                   : "the sender cancelled this transfer" + removePartialFiles())
           << std::endl;
      return ExitCode::Failed;
    }
    const DetailedState reason = outcome.error.value_or(outcome.finished);
    if (reason == DetailedState::ErrorWrongKey) {
      server_.answered();
      err_ << "no such key: " << printable(key_) << removePartialFiles() << std::endl;
      return ExitCode::Failed;
    }
    if (const auto& failure = task_->folderFailure()) {
      err_ << "cannot make the folder " << printable(directory_) << ": " << *failure << std::endl;
      return ExitCode::Failed;
    }
    if (const auto& failure = task_->fileFailure()) {
      err_ << fileFailureText(*failure) << "; the partial file is kept: receive the key again to resume" << std::endl;
      return ExitCode::Failed;
    }
    if (endedByTheOtherSide(outcome)) {
      err_ << "the sender's upload failed or stopped, so the transfer ended: ask the sender to send the files again"
           << removePartialFiles() << std::endl;
      return ExitCode::Failed;
    }
    return sayTransferFailed(reason, *task_, task_->fileServer().value_or(""), server_, err_);
  }

  const CommandOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  std::optional<e2e::TypedKey> typedWords_;
  std::string key_;
  ServerChoice server_;
  std::string directory_;
  std::optional<SendKeyInfo> sender_;
  std::shared_ptr<ProgressPrinter> printer_;
  std::shared_ptr<AskingDownloadTask> task_;
  std::set<std::string> saved_;
};

}  // namespace
}  // namespace command

ExitCode receiveFiles(const std::string& typedKey, const CommandOptions& options, std::ostream& out,
                      std::ostream& err) {
  command::ReceiveRun receive(options, out, err);
  return receive.run(typedKey);
}

}  // namespace fv
