#include "app/TransferCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefValue.h"
#include "engine/DownloadTask.h"
#include "engine/KeyText.h"
#include "engine/QueryKeyTask.h"
#include "engine/TaskState.h"
#include "engine/UploadTask.h"
#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/UserDefaults.h"
#include "qrcode/QREncoder.h"
#include "transfer/base/RequestFailure.h"

namespace fv {
namespace {

// How long a device-to-device sender waits for the server to say that the
// receiver has the files, once they are all uploaded.
constexpr int kDeliveryChecks = 10;
constexpr platform::Duration kDeliveryCheckInterval{0.5};
// Modules of light margin around a QR code.
constexpr int kQuietZone = 2;

std::string sizeText(std::uint64_t bytes) {
  if (bytes < 1000) return platform::format("%llu B", bytes);
  if (bytes < 1000 * 1000) return platform::format("%.1f KB", bytes / 1e3);
  if (bytes < 1000ull * 1000 * 1000) return platform::format("%.1f MB", bytes / 1e6);
  return platform::format("%.2f GB", bytes / 1e9);
}

std::string filesText(std::size_t count) { return count == 1 ? "1 file" : platform::format("%u files", count); }

// What a sender named, fit for a terminal.
std::string printable(const std::string& text) { return platform::escapeControlCharacters(text); }

// A time in seconds since 1970 as local time.
std::string timeText(std::int64_t secondsSince1970) {
  const std::time_t time = static_cast<std::time_t>(secondsSince1970);
  std::tm local{};
  localtime_r(&time, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
  return text;
}

// The options of the command's tasks: the application's, with the received
// files going where the command says.
class CommandValue : public PrefValue {
 public:
  explicit CommandValue(std::string downloadPath) : downloadPath_(std::move(downloadPath)) {}
  OptionalText getDownloadPath() const override { return downloadPath_; }

 private:
  std::string downloadPath_;
};

// The --server of this run: stored for the tasks (the device credentials
// are kept per server), and put back as it was unless the server answered.
class ServerChoice {
 public:
  ServerChoice() = default;
  ServerChoice(const ServerChoice&) = delete;
  ServerChoice& operator=(const ServerChoice&) = delete;
  ~ServerChoice() {
    if (chosen_ && !answered_) PrefManager::restoreApiServer(previous_);
  }

  bool select(const std::string& server, std::ostream& err) {
    previous_ = platform::UserDefaults::standard().stringForKey(PrefManager::kApiServerKey);
    if (!selectServer(server, err)) return false;
    chosen_ = !server.empty();
    return true;
  }
  void answered() { answered_ = true; }

 private:
  std::optional<std::string> previous_;
  bool chosen_ = false;
  bool answered_ = false;
};

// Follows a task's reports: the key, the files as they end, and a progress
// bar on a terminal.
class ProgressPrinter : public TaskDelegate {
 public:
  ProgressPrinter(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

  void onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) override {
    if (state == TaskState::Error && !error_) error_ = detailedState;
    if (state == TaskState::Finished) finished_ = detailedState;
    if (detailedState == DetailedState::PreparingUpdatedKey) {
      if (onKey) onKey(object.asString());
    }
    auto file = object.asObject<TransferFileState>();
    if (state != TaskState::Transferring || !file) return;
    if (detailedState == DetailedState::TransferringStartNewFile ||
        detailedState == DetailedState::TransferringResume)
      started_.insert(file.get());
    if (detailedState == DetailedState::TransferringEndFile) {
      // A file that ends without having started was here already.
      if (ended_.insert(file.get()).second && started_.contains(file.get())) {
        bytes_ += file->totalSize();
        ++files_;
        if (onFileEnd) onFileEnd(*file);
      }
    }
    if (terminal_ && list) drawBar(*file);
  }

  // The files of the transfer, for the bar's totals.
  std::function<std::vector<std::shared_ptr<TransferFileStateEx>>()> list;
  std::function<void(const std::string& key)> onKey;
  std::function<void(const TransferFileState& file)> onFileEnd;

  std::optional<DetailedState> finished() const { return finished_; }
  std::optional<DetailedState> error() const { return error_; }
  // Whether any file began to move.
  bool anyStarted() const { return !started_.empty(); }
  // What moved: the files that started and ended, and their sizes.
  std::uint64_t bytes() const { return bytes_; }
  std::size_t files() const { return files_; }

  // Ends the bar's line, if one is drawn, leaving it as it stands.
  void endBar() {
    if (!barShown_) return;
    out_ << std::endl;
    barShown_ = false;
  }

 private:
  void drawBar(const TransferFileState& current) {
    // The other files are summed once per file, not at every report: a
    // list may have thousands.
    if (&current != barFile_) {
      barFile_ = &current;
      total_ = 0;
      others_ = 0;
      for (const auto& file : list()) {
        if (file->totalSize() == TransferFileState::kUnknownSize) continue;
        total_ += file->totalSize();
        if (file.get() != &current) others_ += std::min(file->transferSize(), file->totalSize());
      }
    }
    const std::uint64_t total = total_;
    const std::uint64_t done = others_ + std::min(current.transferSize(), current.totalSize());
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent == lastPercent_ && current.name() == lastName_) return;
    lastPercent_ = percent;
    lastName_ = current.name();
    constexpr int kWidth = 30;
    const int filled = percent * kWidth / 100;
    out_ << "\r\x1b[K[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] "
         << platform::format("%3d%%", percent) << "  " << sizeText(done) << " of " << sizeText(total) << "  "
         << printable(current.name()) << std::flush;
    barShown_ = true;
  }

  std::ostream& out_;
  const bool terminal_;
  std::set<const TransferFileState*> started_;
  std::set<const TransferFileState*> ended_;
  std::optional<DetailedState> finished_;
  std::optional<DetailedState> error_;
  bool barShown_ = false;
  int lastPercent_ = -1;
  const TransferFileState* barFile_ = nullptr;
  std::uint64_t total_ = 0;
  std::uint64_t others_ = 0;
  std::string lastName_;
  std::uint64_t bytes_ = 0;
  std::size_t files_ = 0;
};

struct Outcome {
  DetailedState finished = DetailedState::FinishedError;
  std::optional<DetailedState> error;
  bool interrupted = false;  // the user asked for the cancel
  double seconds = 0;
};

// Runs the task on this thread's loop until it finishes, cancelling it once
// when interrupted.
template <class Task>
Outcome runTask(Task& task, ProgressPrinter& printer, const CommandOptions& options,
                std::shared_ptr<DefaultValue> values) {
  auto loop = platform::RunLoop::current();
  auto clock = platform::Clock::current();
  const auto start = clock->monotonicNow();
  bool cancelled = false;
  task.setOptionValues(std::move(values));
  task.run();
  loop->runUntil([&] {
    if (options.interrupted && *options.interrupted && !cancelled) {
      cancelled = true;
      task.cancel();
    }
    return task.isFinished();
  });
  printer.endBar();
  return Outcome{printer.finished().value_or(DetailedState::FinishedError), printer.error(), cancelled,
                 (clock->monotonicNow() - start).count()};
}

// Why a server could not be reached, in words.
std::string unreachableText(const platform::Error& failure) {
  switch (failure.code()) {
    case platform::UrlErrorCode::CannotConnectToHost: return "connection refused";
    case platform::UrlErrorCode::CannotFindHost: return "no such host";
    case platform::UrlErrorCode::TimedOut: return "no answer in time";
    case platform::UrlErrorCode::NotConnectedToInternet: return "the network is unreachable";
    case platform::UrlErrorCode::NetworkConnectionLost: return "the connection was lost";
    case platform::UrlErrorCode::ServerCertificateUntrusted: return "its certificate is not trusted (see --trust-ca)";
    case platform::UrlErrorCode::ServerCertificateHasBadDate: return "its certificate has expired";
    default: return platform::toLowerAscii(failure.localizedDescription());
  }
}

// What a server meant by refusing with `status`, in words that follow its
// name ("the server at ... is out of storage").
std::string refusalWords(int status) {
  switch (status) {
    case 400: return "could not use this program's request";
    case 401: return "refused this device's credentials";
    case 403: return "refused this device";
    case 404: return "does not have what was asked for";
    case 408: return "gave up waiting for the request";
    case 409: return "refused the request as conflicting with what it has";
    case 410: return "has ended this transfer";
    case 413: return "refused the files as too large";
    case 416: return "could not resume the file where it stopped";
    case 429: return "is limiting this device's requests: try again later";
    case 500: return "failed while handling the request";
    case 502: return "is behind a gateway that got no usable answer from it";
    case 503: return "is busy: try again later";
    case 504: return "is behind a gateway that got no answer from it in time";
    case 507: return "is out of storage";
    default: return status >= 500 ? "failed" : "refused the request";
  }
}

// Why a server could not be used, in words: what the request that failed
// the task got (not whatever came after it), and the server's own reason
// when its reply gave one. The file server is named for the requests that
// went to it.
std::string serverFailure(const BaseTask& task, std::string_view fileServer) {
  const RequestOutcome failed = task.failedRequest().value_or(RequestOutcome{});
  const RequestFailure read = readRequestFailure(task.failedRequest());
  const std::string server = !fileServer.empty() && read.atFileServer
                                 ? "the file server at " + printable(std::string(fileServer))
                                 : "the server at " + PrefManager::getApiServer();
  switch (read.kind) {
    case RequestFailureKind::Refused: {
      std::string text = platform::format("%@ %@ (HTTP %d)", server, refusalWords(read.status), read.status);
      if (!failed.reason.empty()) text += "; it says: " + printable(failed.reason);
      return text;
    }
    case RequestFailureKind::Unreachable:
      return "cannot reach " + server + ": " + unreachableText(*failed.networkFailure);
    case RequestFailureKind::UnusableReply: return server + " sent a reply this program cannot use";
    case RequestFailureKind::Unknown: break;
  }
  return "cannot reach " + server;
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

// The words for a transfer that failed, on either side. `fileServer`: the
// file server the task used, if any.
std::string failureText(DetailedState reason, const BaseTask& task, std::string_view fileServer = {}) {
  switch (reason) {
    case DetailedState::ErrorServerNetwork:
    case DetailedState::ErrorServerWrongProtocol: return serverFailure(task, fileServer);
    case DetailedState::ErrorServerAuthentication: return "the server refused this device's credentials";
    case DetailedState::ErrorNeedUpdate: return "the server asks for a newer version of this program";
    case DetailedState::ErrorFileNetwork:
    case DetailedState::ErrorFileWrongProtocol: return "the file server could not be used";
    case DetailedState::ErrorWrongFileList: return "the file server's list of files could not be used";
    case DetailedState::ErrorFileReadFailed: return "a file could not be read";
    case DetailedState::ErrorFileNoDiskSpace: return "no space left on device";
    case DetailedState::ErrorFileWriteFailed: return "a file could not be written";
    case DetailedState::ErrorWrongKey: return "the server gave no key that can be used";
    case DetailedState::ErrorNoExistKey: return "the server does not know this key";
    case DetailedState::ErrorNoRequest: return "nobody asked for the files";
    case DetailedState::ErrorSendKeyFailed: return "the key could not be sent";
    case DetailedState::ErrorFileDiskNotMounted: return "the storage to receive into is not there";
    case DetailedState::ErrorFileNoDownloadPath: return "there is no folder to receive into";
    default: return "the transfer failed";
  }
}

// The file server ended the transfer as failed without this side failing:
// the other side's transfer failed or stopped.
bool endedByTheOtherSide(const Outcome& outcome) {
  return outcome.finished == DetailedState::FinishedError && !outcome.error;
}

// Checks that every path is a regular file this user can read, before any
// key is asked for.
bool openEveryFile(const std::vector<std::string>& paths, std::ostream& err) {
  for (const auto& path : paths) {
    if (platform::FileManager::isDirectory(path)) {
      err << "not a file: " << printable(path) << std::endl;
      return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int number = errno;
      err << (number == ENOENT ? "no such file: " + printable(path)
                               : "cannot read " + printable(path) + ": " + std::strerror(number))
          << std::endl;
      return false;
    }
    ::close(fd);
  }
  return true;
}

// Whether the server says that a receiver has fetched `key` whole.
bool deliveryConfirmed(const std::string& key, const CommandOptions& options) {
  auto loop = platform::RunLoop::current();
  for (int check = 0; check < kDeliveryChecks; ++check) {
    if (options.interrupted && *options.interrupted) return false;
    std::ostringstream unused;
    auto printer = std::make_shared<ProgressPrinter>(unused, false);
    auto task = BaseTask::create<QueryKeyTask>(printer, key);
    task->setOptionValues(std::make_shared<PrefValue>());
    task->run();
    loop->runUntil([&] { return task->isFinished(); });
    if (task->keyInfo() && task->keyInfo()->downloadCount() > 0) return true;
    if (!task->keyInfo()) return false;
    loop->runUntil([&] { return options.interrupted && *options.interrupted; }, kDeliveryCheckInterval);
  }
  return false;
}

// A download that asks before its first byte: the file server's list is
// the first moment the names are known.
class AskingDownloadTask : public DownloadTask {
 public:
  AskingDownloadTask(ConstructionKey constructionKey, std::string key,
                     std::function<bool(const FileStateList&)> ask)
      : DownloadTask(constructionKey, std::move(key)), ask_(std::move(ask)) {}

  bool declined() const { return declined_; }

 protected:
  bool prepareDataPhase() override {
    if (ask_) {
      auto ask = std::exchange(ask_, nullptr);
      if (!ask(getFileStateList())) {
        declined_ = true;
        cancel();
        return false;
      }
    }
    return DownloadTask::prepareDataPhase();
  }

 private:
  std::function<bool(const FileStateList&)> ask_;
  bool declined_ = false;
};

}  // namespace

std::ostream& operator<<(std::ostream& out, ExitCode code) {
  switch (code) {
    case ExitCode::Success: return out << "Success(0)";
    case ExitCode::Failed: return out << "Failed(1)";
    case ExitCode::Usage: return out << "Usage(2)";
    case ExitCode::Interrupted: return out << "Interrupted(130)";
  }
  return out << static_cast<int>(code);
}

std::optional<std::string> terminalQrCode(const std::string& text) {
  auto matrix = QREncoder::encodeWithECLevel(0, 0, text);
  if (!matrix) return std::nullopt;
  const int size = matrix->dimension();
  auto dark = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < size && y < size && matrix->valueAt(x, y) != 0;
  };
  // Black on white whatever the terminal's colours, so that a phone reads
  // it on dark terminals too.
  std::string drawn;
  for (int y = -kQuietZone; y < size + kQuietZone; y += 2) {
    drawn += "\x1b[30;47m";
    for (int x = -kQuietZone; x < size + kQuietZone; ++x) {
      const bool top = dark(x, y);
      const bool bottom = dark(x, y + 1);
      drawn += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    drawn += "\x1b[0m\n";
  }
  return drawn;
}

bool selectServer(const std::string& server, std::ostream& err) {
  if (server.empty()) return true;
  if (!PrefManager::selectApiServer(server).ok()) {
    err << "not an http or https URL: " << printable(server) << std::endl;
    return false;
  }
  return true;
}

ExitCode sendFiles(const std::vector<std::string>& paths, const CommandOptions& options, std::ostream& out,
                   std::ostream& err) {
  ServerChoice server;
  if (!server.select(options.server, err)) return ExitCode::Usage;
  if (!openEveryFile(paths, err)) return ExitCode::Usage;
  std::vector<UploadFileInfo> files;
  for (const auto& path : paths) files.emplace_back(platform::Url::fileUrl(path).lastPathComponent(), path);

  auto printer = std::make_shared<ProgressPrinter>(out, options.outputIsTerminal);
  auto task = BaseTask::create<UploadTask>(printer, files, options.park);
  printer->list = [&] { return task->getFileStateList(); };
  std::string key;
  printer->onKey = [&](const std::string& issued) {
    key = issued;
    server.answered();
    out << "key: " << printable(issued) << "\n";
    if (task->link()) {
      out << "link: " << printable(*task->link()) << "\n";
      if (options.outputIsTerminal)
        if (auto code = terminalQrCode(*task->link())) out << *code;
    }
    if (task->expiresTime() > 0) {
      out << "expires: " << timeText(task->expiresTime()) << "\n";
      if (!options.park)
        out << "waiting for a receiver until " << timeText(task->expiresTime()) << " (Ctrl-C cancels)\n";
    }
    out << std::flush;
  };
  if (!options.outputIsTerminal)
    printer->onFileEnd = [&](const TransferFileState& file) {
      out << "uploaded: " << printable(file.name()) << " (" << sizeText(file.totalSize()) << ")" << std::endl;
    };

  const Outcome outcome = runTask(*task, *printer, options, std::make_shared<PrefValue>());
  const std::string what = filesText(task->getFileStateList().size()) + ", " + sizeText(printer->bytes());
  if (outcome.finished == DetailedState::FinishedSuccess) {
    server.answered();
    if (options.park) {
      out << platform::format("uploaded %@ in %.2f s; parked on the server until %@", what, outcome.seconds,
                              timeText(task->expiresTime()))
          << std::endl;
    } else if (deliveryConfirmed(key, options)) {
      out << platform::format("delivered %@ in %.2f s: the server says the receiver has them", what,
                              outcome.seconds)
          << std::endl;
    } else {
      out << platform::format("uploaded %@ in %.2f s; the server has not said that the receiver has them "
                              "(it can fetch them until %@)",
                              what, outcome.seconds, timeText(task->expiresTime()))
          << std::endl;
    }
    return ExitCode::Success;
  }
  if (outcome.interrupted) {
    err << "cancelled" << (key.empty() ? "" : "; the key no longer works") << std::endl;
    return ExitCode::Interrupted;
  }
  if (outcome.finished == DetailedState::FinishedCancel) {
    err << "the receiver cancelled this transfer" << std::endl;
    return ExitCode::Failed;
  }
  const DetailedState reason = outcome.error.value_or(outcome.finished);
  if (reason == DetailedState::ErrorWrongKey && !key.empty()) {
    server.answered();
    // The server forgets a key when it expires; its sender is the only
    // one who could delete it.
    err << (printer->anyStarted() ? "the key expired before the transfer completed"
                                  : "nobody received the key before it expired")
        << std::endl;
    return ExitCode::Failed;
  }
  if (endedByTheOtherSide(outcome)) {
    err << "the receiver's download failed or stopped, so the transfer ended: send the files again" << std::endl;
    return ExitCode::Failed;
  }
  if (reason == DetailedState::ErrorServerAuthentication || reason == DetailedState::ErrorNeedUpdate)
    server.answered();
  err << failureText(reason, *task, task->fileServer().value_or("")) << std::endl;
  return ExitCode::Failed;
}

ExitCode receiveFiles(const std::string& typedKey, const CommandOptions& options, std::ostream& out,
                      std::ostream& err) {
  const std::string key = normalizedKey(typedKey);
  if (key.empty()) {
    err << "no key given" << std::endl;
    return ExitCode::Usage;
  }
  ServerChoice server;
  if (!server.select(options.server, err)) return ExitCode::Usage;
  std::string directory = options.outputDirectory;
  if (directory.empty()) {
    std::error_code failure;
    directory = std::filesystem::current_path(failure).string();
  }
  if (!platform::FileManager::isDirectory(directory)) {
    std::error_code failure;
    err << (std::filesystem::exists(directory, failure) ? "not a directory: " : "no such directory: ")
        << printable(directory) << std::endl;
    return ExitCode::Usage;
  }

  // Who sends, for the question: the key's own record.
  std::optional<SendKeyInfo> sender;
  if (options.confirm) {
    auto printer = std::make_shared<ProgressPrinter>(out, false);
    auto lookup = BaseTask::create<QueryKeyTask>(printer, key);
    const Outcome looked = runTask(*lookup, *printer, options, std::make_shared<PrefValue>());
    if (looked.interrupted) {
      err << "cancelled" << std::endl;
      return ExitCode::Interrupted;
    }
    if (!lookup->keyInfo()) {
      const DetailedState reason = looked.error.value_or(looked.finished);
      if (reason == DetailedState::ErrorNoExistKey) {
        server.answered();
        err << "no such key: " << printable(key) << std::endl;
      } else {
        err << failureText(reason, *lookup) << std::endl;
      }
      return ExitCode::Failed;
    }
    sender = lookup->keyInfo();
  }

  auto printer = std::make_shared<ProgressPrinter>(out, options.outputIsTerminal);
  std::function<bool(const DownloadTask::FileStateList&)> ask;
  if (options.confirm) {
    ask = [&](const DownloadTask::FileStateList& files) {
      std::uint64_t total = 0;
      std::string question;
      for (const auto& file : files) {
        total += file->totalSize();
        question += "  " + printable(file->name()) + " (" + sizeText(file->totalSize()) + ")\n";
      }
      std::string from = sender && sender->deviceName() && !sender->deviceName()->empty() ? *sender->deviceName()
                         : sender && sender->profileName()                                  ? *sender->profileName()
                                                                                            : "an unnamed device";
      question = platform::format("%@, %@, from %@:\n", filesText(files.size()), sizeText(total), printable(from)) +
                 question + "Receive them into " + printable(directory) + "? [y/N] ";
      return options.confirm(question);
    };
  }
  auto task = BaseTask::create<AskingDownloadTask>(printer, key, ask);
  printer->list = [&] { return task->getFileStateList(); };
  printer->onKey = [&](const std::string&) { server.answered(); };
  std::set<std::string> saved;
  auto sayStored = [&](const TransferFileState& file) {
    const auto path = file.path();
    if (!path || saved.contains(*path)) return;
    const auto attributes = platform::FileManager::attributes(*path);
    if (!attributes || attributes->type != platform::FileType::Regular || attributes->size != file.totalSize())
      return;
    saved.insert(*path);
    out << "saved: " << printable(*path) << std::endl;
  };
  if (!options.outputIsTerminal) printer->onFileEnd = sayStored;

  const Outcome outcome = runTask(*task, *printer, options, std::make_shared<CommandValue>(directory));
  // Only what is on disk, whole, counts as saved (files received whole
  // before included).
  std::size_t missing = 0;
  for (const auto& file : task->getFileStateList()) {
    sayStored(*file);
    if (outcome.finished == DetailedState::FinishedSuccess && !saved.contains(file->path().value_or(""))) {
      err << "missing: " << printable(file->name()) << std::endl;
      ++missing;
    }
  }
  if (outcome.finished == DetailedState::FinishedSuccess) {
    server.answered();
    if (missing > 0) return ExitCode::Failed;
    const std::size_t already = task->getFileStateList().size() - std::min(printer->files(), task->getFileStateList().size());
    out << platform::format("received %@ in %.2f s", filesText(printer->files()) + ", " + sizeText(printer->bytes()),
                            outcome.seconds)
        << (already > 0 ? platform::format("; %@ already here", filesText(already)) : "") << " into "
        << printable(directory) << std::endl;
    return ExitCode::Success;
  }
  if (outcome.interrupted) {
    err << "interrupted: the partial files are kept; receiving " << printable(key)
        << " again resumes them while the key lives" << std::endl;
    return ExitCode::Interrupted;
  }
  if (task->declined()) {
    err << "nothing received" << std::endl;
    return ExitCode::Failed;
  }
  if (outcome.finished == DetailedState::FinishedCancel) {
    err << "the sender cancelled this transfer" << std::endl;
    return ExitCode::Failed;
  }
  const DetailedState reason = outcome.error.value_or(outcome.finished);
  if (reason == DetailedState::ErrorWrongKey) {
    server.answered();
    err << "no such key: " << printable(key) << std::endl;
    return ExitCode::Failed;
  }
  if (const auto& failure = task->fileFailure()) {
    err << fileFailureText(*failure) << "; the partial file is kept: receive the key again to resume" << std::endl;
    return ExitCode::Failed;
  }
  if (endedByTheOtherSide(outcome)) {
    err << "the sender's upload failed or stopped, so the transfer ended: ask the sender to send the files again"
        << std::endl;
    return ExitCode::Failed;
  }
  if (reason == DetailedState::ErrorServerAuthentication || reason == DetailedState::ErrorNeedUpdate)
    server.answered();
  err << failureText(reason, *task, task->fileServer().value_or("")) << std::endl;
  return ExitCode::Failed;
}

}  // namespace fv
