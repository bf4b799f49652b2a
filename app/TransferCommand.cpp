#include "app/TransferCommand.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefDeviceKeys.h"
#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefValue.h"
#include "e2e/E2eError.h"
#include "e2e/KeySchedule.h"
#include "e2e/Keys.h"
#include "engine/DownloadTask.h"
#include "engine/EncryptedContent.h"
#include "engine/CloseNearbyTask.h"
#include "engine/DeviceInfo.h"
#include "engine/KeySlotTask.h"
#include "engine/KeyText.h"
#include "engine/PublishNearbyTask.h"
#include "engine/PushKeyTask.h"
#include "engine/PushListener.h"
#include "engine/QueryFriendTask.h"
#include "engine/SearchNearbyTask.h"
#include "engine/QueryKeyTask.h"
#include "engine/TaskState.h"
#include "engine/UpdateDeviceTask.h"
#include "engine/UploadTask.h"
#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/SizeText.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/security/Certificates.h"
#include "platform/security/Digest.h"
#include "platform/security/Random.h"
#include "platform/security/SecureMemory.h"
#include "platform/net/NetworkSettings.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "qrcode/QREncoder.h"
#include "transfer/base/RequestFailure.h"
#include "engine/TypedKeys.h"

namespace fv {
namespace {

// How often a device-to-device sender whose files are all on the server
// asks whether the receiver has them: often at first (a receiver that kept
// up finishes at once), then within the key server's look-up budget.
constexpr int kQuickDeliveryChecks = 10;
constexpr platform::Duration kQuickDeliveryCheckInterval{0.5};
constexpr platform::Duration kDeliveryCheckInterval{3.0};
// How long the command's loop sleeps at most between looks at its state.
constexpr platform::Duration kLoopSlice{0.25};
// Modules of light margin around a QR code.
constexpr int kQuietZone = 2;
// A certificate authority's file is a few kilobytes; a bundle of every
// public one is a few hundred.
constexpr std::size_t kMaxCertificateFileBytes = 4 * 1024 * 1024;

// A size as the application's screens and the pages state it, so that one
// file reads the same everywhere.
using platform::sizeText;

std::string filesText(std::size_t count) { return count == 1 ? "1 file" : platform::format("%u files", count); }

// What a sender named, fit for a terminal: control characters and the
// marks that change the direction of text (which make "exe.txt" of
// "photo\u202etxt.exe") escaped.
std::string printable(const std::string& text) { return platform::escapeForTerminal(text); }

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

// Where the certificate authority kept for the key server at `apiBase`
// lies: a file of the home's own, named by the server, so that one server's
// authority is never offered for another.
std::string keptAuthorityPath(const std::string& apiBase) {
  const std::string name = platform::hexEncode(platform::sha256(platform::byteView(apiBase))).substr(0, 32);
  return platform::Sandbox::current()->applicationSupportDirectory() + "/trusted-ca/" + name + ".pem";
}

// The --server and --trust-ca of this run: the server stored for the tasks
// (the device credentials are kept per server) and put back as it was
// unless it answered; the authority trusted for it (the one named, else the
// one kept with that server), kept with the server once it answered.
class ServerChoice {
 public:
  ServerChoice() = default;
  ServerChoice(const ServerChoice&) = delete;
  ServerChoice& operator=(const ServerChoice&) = delete;
  ~ServerChoice() {
    if (chosen_ && !answered_) PrefManager::restoreApiServer(previous_);
    // Process-wide: put back for whatever runs next in this process.
    if (previousTrust_) platform::NetworkSettings::setTrustedCertificatesFile(*previousTrust_);
  }

  // The server, the authority trusted for it, then the invitation kept with it.
  bool select(const CommandOptions& options, std::ostream& err) {
    previous_ = platform::UserDefaults::standard().stringForKey(PrefManager::kApiServerKey);
    if (!selectServer(options.server, err)) return false;
    chosen_ = !options.server.empty();
    trustedCa_ = options.trustedCa;
    err_ = &err;
    const std::string kept = keptAuthorityPath(PrefManager::getApiServer());
    const std::string trusted = !trustedCa_.empty()                       ? trustedCa_
                                : platform::FileManager::fileExists(kept) ? kept
                                                                          : std::string();
    if (!trusted.empty()) {
      previousTrust_ = platform::NetworkSettings::trustedCertificatesFile();
      platform::NetworkSettings::setTrustedCertificatesFile(trusted);
    }
    return selectInvitation(options.invitation, err);
  }
  void answered() {
    if (answered_) return;
    answered_ = true;
    if (!trustedCa_.empty()) keepAuthority();
  }

 private:
  // A copy, not the path: the file named may be gone by the next run.
  void keepAuthority() {
    const std::string kept = keptAuthorityPath(PrefManager::getApiServer());
    const std::string folder = kept.substr(0, kept.rfind('/'));
    auto pem = platform::FileManager::readContents(trustedCa_, kMaxCertificateFileBytes);
    platform::Status stored = pem.ok() ? platform::FileManager::createDirectory(
                                             folder, platform::Intermediates::Create, 0700)
                                       : platform::Status(pem.error());
    if (stored.ok()) stored = platform::FileManager::writeAtomically(kept, *pem, 0600, platform::ModeFromUmask::Ignore);
    if (!stored.ok() && err_)
      *err_ << "the certificate authority is not kept for later runs: "
            << platform::toLowerAscii(stored.error().localizedDescription()) << std::endl;
  }

  std::optional<std::string> previous_;
  std::optional<std::string> previousTrust_;
  std::string trustedCa_;
  std::ostream* err_ = nullptr;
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
    if (detailedState == DetailedState::TransferringActive) {
      moved_ = true;
      if (!firstMoved_) firstMoved_ = platform::Clock::current()->monotonicNow();
    }
    if (detailedState == DetailedState::TransferringEndFile) {
      // A file that ends without having started was here already.
      if (ended_.insert(file.get()).second && started_.contains(file.get())) {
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
  // Whether any byte of a file was written here (a receive's own bytes).
  bool anyMoved() const { return moved_; }
  // Whether `file` was said to have ended (onFileEnd).
  bool saidEnded(const TransferFileState& file) const {
    return ended_.contains(&file) && started_.contains(&file);
  }
  // When the first byte moved (since the last restartClock()), if one did:
  // where the time a transfer took begins.
  std::optional<platform::MonoTime> firstMoved() const { return firstMoved_; }
  // The bytes moved so far were for nobody (a receiver left without them): the
  // transfer's time begins at the next byte that moves.
  void restartClock() { firstMoved_.reset(); }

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
  bool moved_ = false;
  std::optional<platform::MonoTime> firstMoved_;
};

struct Outcome {
  DetailedState finished = DetailedState::FinishedError;
  std::optional<DetailedState> error;
  bool interrupted = false;  // the user asked for the cancel
  double seconds = 0;
  platform::MonoTime start{};
  platform::MonoTime end{};
};

// Runs the task on this thread's loop until it finishes, cancelling it once
// when interrupted; `look` (if any) is called at least every kLoopSlice
// while it runs.
template <class Task>
Outcome runTask(Task& task, ProgressPrinter& printer, const CommandOptions& options,
                std::shared_ptr<DefaultValue> values, const std::function<void()>& look = {}) {
  auto loop = platform::RunLoop::current();
  auto clock = platform::Clock::current();
  const auto start = clock->monotonicNow();
  bool cancelled = false;
  task.setOptionValues(std::move(values));
  task.run();
  auto done = [&] {
    if (options.interrupted && *options.interrupted && !cancelled) {
      cancelled = true;
      task.cancel();
    }
    return task.isFinished();
  };
  while (!done()) {
    loop->runUntil(done, kLoopSlice);
    if (look && !task.isFinished()) look();
  }
  printer.endBar();
  const auto end = clock->monotonicNow();
  return Outcome{printer.finished().value_or(DetailedState::FinishedError),
                 printer.error(),
                 cancelled,
                 (end - start).count(),
                 start,
                 end};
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
      // A server kept to those its operator invited: how to give this
      // program the invitation.
      if (read.invitation != InvitationRefusal::None) {
        text += " (give this program an invitation from the server's operator with --invite CODE)";
      }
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

// Says why `path` cannot be read, on `err`.
void sayUnreadable(const std::string& path, int number, std::ostream& err) {
  err << (number == ENOENT ? "no such file: " + printable(path)
                           : "cannot read " + printable(path) + ": " + std::strerror(number))
      << std::endl;
}

// Whether `path` is a regular file this user can read, saying why not on
// `err`. It is looked at before it is opened, and opened without waiting (a
// FIFO's open would wait for a writer), then what was opened is looked at
// again: a path that changed in between is not sent. Files of the kernel's
// own file systems (/proc, /sys) call themselves regular but have no size
// until read: they are not regular files to send.
bool checkRegularFile(const std::string& path, std::ostream& err) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    sayUnreadable(path, errno, err);
    return false;
  }
  auto notRegular = [&] {
    err << "not a regular file: " << printable(path) << std::endl;
    return false;
  };
  if (!S_ISREG(info.st_mode)) return notRegular();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    sayUnreadable(path, errno, err);
    return false;
  }
  const auto closer = platform::FileHandle::adopt(fd);
  struct statfs system {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return notRegular();
  if (::fstatfs(fd, &system) == 0 &&
      (system.f_type == PROC_SUPER_MAGIC || system.f_type == SYSFS_MAGIC || system.f_type == DEBUGFS_MAGIC))
    return notRegular();
  char probe = 0;
  if (info.st_size == 0 && ::read(fd, &probe, 1) > 0) return notRegular();
  return true;
}

// The name a folder's files go under: its own name ("." and ".." by what
// they stand for); empty for the root.
std::string folderName(const std::string& path) {
  namespace fs = std::filesystem;
  std::string name = fs::path(path).lexically_normal().filename().string();
  if (name.empty() || name == "." || name == "..") {
    std::error_code failure;
    name = fs::canonical(path, failure).filename().string();
  }
  return name;
}

// Adds the regular files under `folder`, named "<folder name>/<relative
// path>", in name order. Links are not followed (a link may point out of
// the folder): they are skipped like sockets, FIFOs and devices, each said
// on `err`. False, having said why, when a file or folder cannot be read.
bool addFolder(const std::string& folder, std::vector<UploadFileInfo>& files, std::ostream& err) {
  namespace fs = std::filesystem;
  const std::string prefix = folderName(folder);
  std::vector<std::pair<std::string, std::string>> found;  // name, path
  std::vector<std::string> skipped;
  std::error_code failure;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::none, failure);
  for (; !failure && walk != fs::recursive_directory_iterator(); walk.increment(failure)) {
    const fs::path& path = walk->path();
    const fs::file_status status = walk->symlink_status(failure);
    if (failure) break;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      skipped.push_back(path.string() + (fs::is_symlink(status) ? "\na symbolic link" : "\nnot a regular file"));
      continue;
    }
    const std::string relative = path.lexically_relative(folder).generic_string();
    found.emplace_back(prefix.empty() ? relative : prefix + "/" + relative, path.string());
  }
  if (failure) {
    err << "cannot read " << printable(walk == fs::recursive_directory_iterator() ? folder : walk->path().string())
        << ": " << failure.message() << std::endl;
    return false;
  }
  std::sort(skipped.begin(), skipped.end());
  for (const auto& entry : skipped) {
    const auto split = entry.rfind('\n');
    err << "skipped (" << entry.substr(split + 1) << "): " << printable(entry.substr(0, split)) << std::endl;
  }
  std::sort(found.begin(), found.end());
  for (const auto& [name, path] : found) {
    if (!checkRegularFile(path, err)) return false;
    files.emplace_back(name, path);
  }
  return true;
}

// Standard input, copied to an owner-only file in the home's temporary
// folder (a key announces each file's size, so the whole stream comes
// first); removed when this goes.
class SpooledInput {
 public:
  SpooledInput() = default;
  SpooledInput(const SpooledInput&) = delete;
  SpooledInput& operator=(const SpooledInput&) = delete;
  ~SpooledInput() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Copies all of standard input; false, having said why, when it cannot
  // (or the user interrupted).
  bool spool(const CommandOptions& options, std::ostream& err) {
    std::string pattern = platform::Sandbox::current()->temporaryDirectory() + "/stdin-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
      err << "cannot store standard input: " << std::strerror(errno) << std::endl;
      return false;
    }
    path_ = pattern;
    const auto closer = platform::FileHandle::adopt(fd);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      if (options.interrupted && *options.interrupted) {
        err << "cancelled" << std::endl;
        return false;
      }
      pollfd ready{STDIN_FILENO, POLLIN, 0};
      if (::poll(&ready, 1, 100) == 0) continue;
      const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (got == 0) return true;
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        err << "cannot read standard input: " << std::strerror(errno) << std::endl;
        return false;
      }
      for (ssize_t written = 0; written < got;) {
        const ssize_t put = ::write(fd, buffer.data() + written, static_cast<std::size_t>(got - written));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
          err << "cannot store standard input: " << std::strerror(errno) << std::endl;
          return false;
        }
        written += put;
      }
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether `name` can name a file on the receiving side: one component.
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The files that `paths` name, each checked; none, having said why, when
// one cannot be sent.
// Standard input ("-") has no path yet: it is read once all the rest is
// known to work.
std::optional<std::vector<UploadFileInfo>> filesToSend(const std::vector<std::string>& paths,
                                                        const CommandOptions& options, std::ostream& err) {
  std::vector<UploadFileInfo> files;
  for (const auto& path : paths) {
    if (path == "-") {
      files.emplace_back(options.standardInputName, std::string());
      files.back().setPath(std::nullopt);
      continue;
    }
    if (platform::FileManager::isDirectory(path)) {
      if (!addFolder(path, files, err)) return std::nullopt;
      continue;
    }
    if (!checkRegularFile(path, err)) return std::nullopt;
    files.emplace_back(platform::Url::fileUrl(path).lastPathComponent(), path);
  }
  if (files.empty()) {
    err << "no file to send: the folders hold no regular file" << std::endl;
    return std::nullopt;
  }
  return files;
}

// Whether the server says that a receiver has fetched `key` whole; none
// while it cannot say.
class DeliveryCheck {
 public:
  explicit DeliveryCheck(std::string key) : key_(std::move(key)) {}

  // Starts a look-up when one is due; answers whether one said that the
  // receiver has the files.
  bool delivered() {
    auto clock = platform::Clock::current();
    if (task_ && task_->isFinished()) {
      if (task_->keyInfo() && task_->keyInfo()->downloadCount() > 0) return true;
      task_.reset();
      next_ = clock->monotonicNow() + (++checks_ < kQuickDeliveryChecks ? kQuickDeliveryCheckInterval
                                                                       : kDeliveryCheckInterval);
    }
    if (!task_ && clock->monotonicNow() >= next_) {
      task_ = BaseTask::create<QueryKeyTask>(std::make_shared<TaskDelegate>(), key_);
      task_->setOptionValues(std::make_shared<PrefValue>());
      task_->run();
    }
    return false;
  }
  void stop() {
    if (task_ && !task_->isFinished()) task_->cancel();
  }

 private:
  std::string key_;
  std::shared_ptr<QueryKeyTask> task_;
  platform::MonoTime next_{};
  int checks_ = 0;
};

// An upload that, device to device, stays until the receiver has the files:
// once all are on the server it asks the file server again and again (a
// receiver that cancels or fails ends it so), and finishes successfully
// when told that the receiver has them.
class WaitingUploadTask : public UploadTask {
 public:
  WaitingUploadTask(ConstructionKey constructionKey, const std::vector<UploadFileInfo>& files, bool isAsync)
      : UploadTask(constructionKey, files, isAsync) {}

  // Every byte is on the server; device to device, the receiver is awaited.
  bool uploaded() const { return uploaded_; }
  // The receiver has the files.
  void finishDelivered() {
    if (isFinished()) return;
    cancelRetryTimer();
    cancelConnection();
    progress(TaskState::Finished, DetailedState::FinishedSuccess);
  }

 protected:
  bool confirmComplete() override {
    uploaded_ = true;
    if (isAsync()) return true;
    askAgainLater();
    return false;
  }

 private:
  bool uploaded_ = false;
};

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

bool selectInvitation(const std::string& invitation, std::ostream& err) {
  if (invitation.empty()) return true;
  if (auto kept = PrefManager::acceptInvitation(invitation); !kept.ok()) {
    err << "cannot keep the invitation: " << kept.error().localizedDescription() << std::endl;
    return false;
  }
  return true;
}

std::optional<ServerAddress> readServerAddress(std::string_view typed) {
  std::string text = platform::trim(typed);
  const auto scheme = text.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const std::string name = platform::toLowerAscii(text.substr(0, scheme));
  if (name != "http" && name != "https") return std::nullopt;
  // A query or a fragment is no part of a server's address.
  std::string fragment;
  if (const auto hash = text.find('#', scheme + 3); hash != std::string::npos) fragment = text.substr(hash + 1);
  if (const auto cut = text.find_first_of("?#", scheme + 3); cut != std::string::npos) text.resize(cut);
  const auto pathStart = text.find('/', scheme + 3);
  const std::string origin = text.substr(0, pathStart);
  if (origin.size() == scheme + 3) return std::nullopt;
  std::vector<std::string> path;
  if (pathStart != std::string::npos)
    for (auto& part : platform::split(std::string_view(text).substr(pathStart + 1), "/"))
      if (!part.empty()) path.push_back(std::move(part));
  ServerAddress address;
  const auto size = path.size();
  address.fragment = std::move(fragment);
  if (size >= 2 && path[size - 2] == "api" && path[size - 1] == "v1") {
    path.resize(size - 2);
  } else if (size >= 2 && path[size - 2] == "r") {
    address.key = path[size - 1];
    path.resize(size - 2);
  }
  // The server's pages are at the root of its address, its API under
  // "api/v1/" there (a proxy's prefix included).
  address.apiBase = origin + "/";
  for (const auto& part : path) address.apiBase += part + "/";
  address.apiBase += "api/v1/";
  return address;
}

bool checkCertificateFile(const std::string& path, std::ostream& err) {
  auto pem = platform::FileManager::readContents(path, kMaxCertificateFileBytes);
  if (!pem.ok()) {
    err << "cannot read the certificate file " << printable(path) << ": "
        << platform::toLowerAscii(pem.error().localizedDescription()) << std::endl;
    return false;
  }
  if (platform::countPemCertificates(*pem) == 0) {
    err << "not a certificate: " << printable(path)
        << " (--trust-ca takes the authority's certificate in PEM form, \"-----BEGIN CERTIFICATE-----\")"
        << std::endl;
    return false;
  }
  return true;
}

bool selectServer(const std::string& server, std::ostream& err) {
  if (server.empty()) return true;
  if (!PrefManager::selectApiServer(server).ok()) {
    err << "not an http or https URL: " << printable(server)
        << " (give the server's address as its links show it: https://files.example.org/)" << std::endl;
    return false;
  }
  return true;
}

namespace {

// "<files>, <size>" of a list's files, all of them counted.
std::string listText(const TransferTask::FileStateList& files) {
  std::uint64_t bytes = 0;
  for (const auto& file : files)
    if (file->totalSize() != TransferFileState::kUnknownSize) bytes += file->contentSize();
  return filesText(files.size()) + ", " + sizeText(bytes);
}

// Whether the key server at the stored API base can be used: a device logs
// in with its password, which goes out over https only (or to this
// machine). Said on `err` when not.
bool keyServerUsable(std::ostream& err) {
  const std::string server = PrefManager::getApiServer();
  const auto url = platform::Url::parse(server);
  if (!url || KeyServerTask::canLogInAt(*url)) return true;
  err << "the key server must use https: " << printable(server)
      << " (plain http is only for a server on this machine)" << std::endl;
  return false;
}

// A device as the send screen names it: "Profile (Device)", or whichever
// of the two it has.
std::string deviceLabel(const PeerDeviceInfo& device) {
  const bool profile = device.profileName() && !device.profileName()->empty();
  const bool name = device.deviceName() && !device.deviceName()->empty();
  if (profile && name) return *device.profileName() + " (" + *device.deviceName() + ")";
  if (profile) return *device.profileName();
  if (name) return *device.deviceName();
  return "unknown device";
}

// The names --to finds `device` by, quoted: its label, then its profile
// name and its device name where they differ from it; its id when it has
// no name.
std::string namesOf(const PeerDeviceInfo& device) {
  std::vector<std::string> names;
  const bool unnamed = (!device.profileName() || device.profileName()->empty()) &&
                       (!device.deviceName() || device.deviceName()->empty());
  names.push_back(unnamed ? device.deviceId().value_or("") : deviceLabel(device));
  for (const auto& name : {device.profileName(), device.deviceName()})
    if (name && !name->empty() && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "\"" : " or \"") + printable(name) + "\"";
  return text;
}

// The device `named` names among those nearby and the one with that id;
// none, with the reason on `err`, when no device or several do.
std::optional<PeerDeviceInfo> findPushTarget(const std::string& named, const CommandOptions& options,
                                             std::ostream& out, std::ostream& err) {
  std::vector<PeerDeviceInfo> candidates;
  {
    auto printer = std::make_shared<ProgressPrinter>(out, false);
    auto nearby = BaseTask::create<SearchNearbyTask>(printer);
    const Outcome searched = runTask(*nearby, *printer, options, std::make_shared<PrefValue>());
    if (searched.interrupted) return std::nullopt;
    if (searched.finished != DetailedState::FinishedSuccess) {
      err << "cannot look for devices nearby: " << failureText(searched.error.value_or(searched.finished), *nearby)
          << std::endl;
      return std::nullopt;
    }
    candidates = nearby->getDetectedDeviceList();
  }
  {
    auto printer = std::make_shared<ProgressPrinter>(out, false);
    auto known = BaseTask::create<QueryFriendTask>(printer, std::vector<std::string>{named}, std::nullopt);
    const Outcome searched = runTask(*known, *printer, options, std::make_shared<PrefValue>());
    if (searched.interrupted) return std::nullopt;
    if (known->getDeviceInfoList())
      for (const auto& device : *known->getDeviceInfoList()) candidates.push_back(device);
  }
  std::vector<PeerDeviceInfo> matches;
  for (const auto& device : candidates) {
    const bool named_ = deviceLabel(device) == named || device.profileName() == OptionalText(named) ||
                        device.deviceName() == OptionalText(named) || device.deviceId() == OptionalText(named);
    const bool seen = std::any_of(matches.begin(), matches.end(),
                                  [&](const PeerDeviceInfo& match) { return match.deviceId() == device.deviceId(); });
    if (named_ && !seen) matches.push_back(device);
  }
  if (matches.empty()) {
    err << "no device named " << printable(named) << " nearby or known to this device";
    if (candidates.empty()) {
      err << "; none is nearby now (one is nearby while it waits with `ferrovane receive --wait` behind this "
             "computer's internet address or on its network)"
          << std::endl;
      return std::nullopt;
    }
    err << "; --to takes any of these names:" << std::endl;
    for (const auto& device : candidates) err << "  " << namesOf(device) << std::endl;
    return std::nullopt;
  }
  if (matches.size() > 1) {
    err << "several devices are named " << printable(named) << ": name one by its id:";
    for (const auto& device : matches)
      err << " " << printable(deviceLabel(device)) << " " << printable(device.deviceId().value_or("")) << ";";
    err << std::endl;
    return std::nullopt;
  }
  if (!matches.front().hasPushId()) {
    err << printable(deviceLabel(matches.front())) << " cannot be reached by a push" << std::endl;
    return std::nullopt;
  }
  return matches.front();
}

// This device as a sender's list of devices nearby names it: its profile
// and its model, as the server hands them on.
std::string ownDeviceLabel() {
  return deviceLabel(PeerDeviceInfo(OptionalText(PrefManager::getProfileName()), DeviceInfo::getInstance()->modelNumber,
                                    std::nullopt, std::nullopt, false));
}

// Says the device is no longer nearby with one request and no retry.
class SingleTryCloseNearbyTask : public CloseNearbyTask {
 public:
  using CloseNearbyTask::CloseNearbyTask;

 protected:
  bool retryAction() override { return false; }
};

// Whether an encrypted key may be pushed to `target`: the public key the
// server offers for it is the one this home pinned (or the first one seen,
// or one the person accepted, pinned now). Otherwise nothing is pushed and
// `err` says why, with both fingerprints when the key changed.
bool pushTargetTrusted(const PeerDeviceInfo& target, const CommandOptions& options, std::ostream& err) {
  const std::string label = printable(deviceLabel(target));
  const DeviceKeyCheck check =
      checkDeviceKey(target, options.acceptNewDeviceKey ? NewDeviceKey::Accept : NewDeviceKey::Refuse);
  switch (check.outcome) {
    case DeviceKeyCheck::Outcome::Trusted: return true;
    case DeviceKeyCheck::Outcome::KeyChanged:
      err << "the key of " << label << " is not the one it had when this device first pushed to it; nothing was sent\n"
          << "  the key it had:     " << check.pinnedFingerprint << "\n"
          << "  the key it has now: " << check.offeredFingerprint << "\n"
          << "ask its owner to read out its fingerprint (`ferrovane fingerprint` there); if it is the new one, "
             "send again with --accept-new-key"
          << std::endl;
      return false;
    case DeviceKeyCheck::Outcome::NoKey:
      err << label
          << " tells no key to open an encrypted key with (an older version): give its owner the link "
             "yourself, or push with --plain"
          << std::endl;
      return false;
    case DeviceKeyCheck::Outcome::Failed: break;
  }
  err << "cannot check the key of " << label << ": " << printable(check.failure) << std::endl;
  return false;
}

// This home's push id: made once, kept with its settings.
std::string ownPushId() {
  auto info = PrefDeviceInfo::sharedInstance();
  if (auto held = info->getPushId(); held && !held->empty()) return *held;
  const std::string made = platform::randomHex(16);
  info->setPushId(OptionalText(made));
  return made;
}

// How a task the command runs beside its main one ended.
class FinishReport : public TaskDelegate {
 public:
  void onNotify(TaskState state, DetailedState detailedState, const platform::Value&) override {
    if (state == TaskState::Finished) finished = detailedState;
  }
  std::optional<DetailedState> finished;
};

// The link secret of an encrypted send, as the typed key hands it over.
std::optional<e2e::Secret> linkSecretOf(const EncryptedSend& encrypted) {
  std::optional<platform::Bytes> decoded = e2e::fromB64u(encrypted.fragment());
  if (!decoded) return std::nullopt;
  e2e::Secret secret(platform::ByteView(decoded->data(), decoded->size()));
  platform::secureZero(std::span<std::uint8_t>(*decoded));
  return secret;
}

// The typed form of a sent key ("964 126 · plum orbit"), offered beside
// its link: words drawn once the server gave the digits, and what hands the
// link secret to whoever types them. Device to device, the exchange through
// the server's mailbox, which only completes if a receiver types the key (a
// receiver who opens the link never takes part in it). Parked, the link
// secret sealed under six words (Argon2id, on a worker) and stored with the
// key before the typed key is shown: a typed key that is shown opens.
class TypedKeyOffer {
 public:
  TypedKeyOffer(std::ostream& out, std::ostream& err, bool parked)
      : out_(out), err_(err), parked_(parked), state_(std::make_shared<State>()) {}
  TypedKeyOffer(const TypedKeyOffer&) = delete;
  TypedKeyOffer& operator=(const TypedKeyOffer&) = delete;
  ~TypedKeyOffer() { stop(); }

  void start(const std::string& digits, const EncryptedSend& encrypted) {
    if (started_) return;
    started_ = true;
    const e2e::KeyKind kind = parked_ ? e2e::KeyKind::TypedParked : e2e::KeyKind::DeviceToDevice;
    auto words = e2e::newSecretPart(kind);
    auto linkSecret = linkSecretOf(encrypted);
    if (!words.ok() || !linkSecret) return notOffered("its words could not be drawn");
    e2e::TypedKey key{digits, std::move(*words), kind};
    const std::string serverUrl = PrefManager::getApiServer();
    if (!parked_) {
      auto exchange = sendingExchange(state_->report, serverUrl, key, *linkSecret);
      if (!exchange.ok()) return notOffered(platform::toLowerAscii(exchange.error().localizedDescription()));
      state_->task = std::move(*exchange);
      state_->task->setOptionValues(std::make_shared<PrefValue>());
      state_->task->run();
      say(key);
      return;
    }
    // The seal takes a fraction of a second and 64 MiB: never on the loop.
    state_->typed = formatTypedKey(key);
    auto loop = platform::RunLoop::current();
    auto inFlight = std::make_shared<platform::RunLoop::Source>(loop->attachSource());
    auto sealing = std::make_shared<std::pair<e2e::TypedKey, e2e::Secret>>(std::move(key), std::move(*linkSecret));
    platform::DispatchQueue::global()->async([loop, inFlight, sealing, serverUrl, state = state_]() mutable {
      auto sealed = std::make_shared<platform::Result<platform::Bytes>>(
          sealTypedParkedKey(serverUrl, sealing->first, sealing->second));
      sealing->second = e2e::Secret();
      // The source ends with the answer, on the loop (see openTypedParkedKey).
      loop->post([state, sealed, inFlight = std::move(inFlight), digits = sealing->first.lookedUp] {
        if (state->stopped) return;
        if (!sealed->ok()) {
          state->sealFailure = platform::toLowerAscii(sealed->error().localizedDescription());
          return;
        }
        state->task = BaseTask::create<KeySlotTask>(state->report, digits, std::move(**sealed));
        state->task->setOptionValues(std::make_shared<PrefValue>());
        state->task->run();
      });
    });
  }

  // Whether the exchange refused the other side's key (or heard that the
  // other side refused this one's): the send ends.
  bool refused() const {
    auto* exchange = dynamic_cast<KeyExchangeTask*>(state_->task.get());
    return exchange && exchange->isFinished() && exchange->failure();
  }
  // A device-to-device send that ended otherwise waits a little for its
  // exchange's end: a refused key kills the key on the server, which the
  // transfer may hear of before the exchange does.
  bool settleExchange(const CommandOptions& options) {
    if (parked_ || !state_->task) return refused();
    platform::RunLoop::current()->runUntil(
        [&] { return state_->task->isFinished() || (options.interrupted && *options.interrupted); },
        kExchangeGrace);
    return refused();
  }
  // Parked: the typed key is said once its slot is stored, or why there is
  // none; called as the send goes on.
  void poll() {
    if (!parked_ || !started_ || said_) return;
    if (!state_->sealFailure.empty()) {
      said_ = true;
      return notOffered(state_->sealFailure);
    }
    if (!state_->task || !state_->task->isFinished()) return;
    said_ = true;
    if (state_->report->finished == DetailedState::FinishedSuccess) {
      out_ << "typed key: " << state_->typed << std::endl;
    } else {
      notOffered("the server did not keep it");
    }
  }
  // A parked send that ended before its slot was stored waits for it (the
  // worker and the one request end by themselves).
  void finishParked(const CommandOptions& options) {
    if (!parked_ || !started_) return;
    platform::RunLoop::current()->runUntil([&] {
      return !state_->sealFailure.empty() || (state_->task && state_->task->isFinished()) ||
             (options.interrupted && *options.interrupted);
    });
    poll();
  }
  void stop() {
    state_->stopped = true;
    if (state_->task && !state_->task->isFinished()) (void)state_->task->cancel();
  }

 private:
  // What the posted work shares with the command; the command may be gone
  // when it runs.
  struct State {
    std::shared_ptr<FinishReport> report = std::make_shared<FinishReport>();
    std::shared_ptr<KeyServerTask> task;
    std::string typed;
    std::string sealFailure;
    bool stopped = false;
  };
  static constexpr platform::Duration kExchangeGrace{10.0};

  static std::string formatTypedKey(const e2e::TypedKey& key) {
    return e2e::formatTypedKey(key.lookedUp, key.secretPart.view());
  }
  void say(const e2e::TypedKey& key) { out_ << "typed key: " << formatTypedKey(key) << std::endl; }
  void notOffered(const std::string& why) {
    err_ << "no typed key for this send (" << why << "): give the receiver the link" << std::endl;
  }

  std::ostream& out_;
  std::ostream& err_;
  const bool parked_;
  bool started_ = false;
  bool said_ = false;
  std::shared_ptr<State> state_;
};

// Whether `text` is a key typed with its words ("964 126 · plum orbit", or
// the words after the digits with spaces) rather than a key alone.
bool looksTyped(std::string_view text) {
  if (text.find("\xC2\xB7") != std::string_view::npos) return true;  // the middle dot
  std::size_t digits = 0;
  std::size_t i = 0;
  for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ' '); ++i)
    if (text[i] != ' ') ++digits;
  return digits == e2e::kLookedUpDigits && i > 0 && text[i - 1] == ' ' && i < text.size() &&
         std::isalpha(static_cast<unsigned char>(text[i]));
}

// The link secret the words of a typed key get: by the exchange with its
// sender (device to device; a failed exchange kills the key, so it is run
// once), or by opening the slot its sender stored (parked). None, with the
// reason said on `err` and the exit code in `ended`, when they get none.
std::optional<e2e::Secret> linkSecretByWords(const e2e::TypedKey& key, const CommandOptions& options,
                                             ServerChoice& server, std::ostream& out, std::ostream& err,
                                             ExitCode& ended) {
  ended = ExitCode::Failed;
  const std::string serverUrl = PrefManager::getApiServer();
  const std::string shown = e2e::formatLookedUp(key.lookedUp);
  auto printer = std::make_shared<ProgressPrinter>(out, false);
  auto failed = [&](const Outcome& outcome, const BaseTask& task) -> std::optional<e2e::Secret> {
    if (outcome.interrupted) {
      err << "cancelled" << std::endl;
      ended = ExitCode::Interrupted;
      return std::nullopt;
    }
    const DetailedState reason = outcome.error.value_or(outcome.finished);
    if (reason == DetailedState::ErrorNoExistKey) {
      server.answered();
      err << "no such key: " << shown << std::endl;
    } else {
      err << failureText(reason, task) << std::endl;
    }
    return std::nullopt;
  };
  if (key.kind == e2e::KeyKind::DeviceToDevice) {
    auto exchange = receivingExchange(printer, serverUrl, key);
    if (!exchange.ok()) {
      err << exchange.error().localizedDescription() << std::endl;
      ended = ExitCode::Usage;
      return std::nullopt;
    }
    const Outcome outcome = runTask(*exchange->task, *printer, options, std::make_shared<PrefValue>());
    if (auto secret = exchange->linkSecret->take()) {
      server.answered();
      return secret;
    }
    if (const auto& failure = exchange->task->failure(); failure && !outcome.interrupted) {
      server.answered();
      err << failure->localizedDescription() << std::endl;
      return std::nullopt;
    }
    // The server takes no exchange for a parked key, nor a second one
    // beside the one under way.
    if (!outcome.interrupted && outcome.error == DetailedState::ErrorSendKeyFailed) {
      server.answered();
      err << "the key " << shown
          << " is not open to two words now (a parked key has six; another device may be trying it): "
             "open its link instead"
          << std::endl;
      return std::nullopt;
    }
    return failed(outcome, *exchange->task);
  }
  auto fetching = BaseTask::create<KeySlotTask>(printer, key.lookedUp);
  const Outcome outcome = runTask(*fetching, *printer, options, std::make_shared<PrefValue>());
  if (outcome.finished != DetailedState::FinishedSuccess) {
    if (outcome.error == DetailedState::ErrorWrongKey) {
      server.answered();
      err << "the key " << shown << " has no words that open it: open its link instead" << std::endl;
      return std::nullopt;
    }
    return failed(outcome, *fetching);
  }
  server.answered();
  // Argon2id on a worker; the answer comes back on this loop.
  std::optional<platform::Result<e2e::Secret>> opened;
  openTypedParkedKey(serverUrl, key, fetching->slot(),
                     [&opened](platform::Result<e2e::Secret> result) { opened.emplace(std::move(result)); });
  platform::RunLoop::current()->runUntil([&] { return opened.has_value(); });
  if (!opened->ok()) {
    err << opened->error().localizedDescription() << std::endl;
    return std::nullopt;
  }
  return std::move(**opened);
}

}  // namespace

ExitCode sendFiles(const std::vector<std::string>& paths, const CommandOptions& options, std::ostream& out,
                   std::ostream& err) {
  const bool readsStandardInput = std::find(paths.begin(), paths.end(), "-") != paths.end();
  if (readsStandardInput && !isPlainFileName(options.standardInputName)) {
    err << "--name must be a file name, without '/': " << printable(options.standardInputName) << std::endl;
    return ExitCode::Usage;
  }
  ServerChoice server;
  if (!server.select(options, err)) return ExitCode::Usage;
  if (!keyServerUsable(err)) return ExitCode::Usage;
  // Everything is checked before standard input is read: a mistake does not
  // swallow the stream.
  auto files = filesToSend(paths, options, err);
  if (!files) return ExitCode::Usage;
  // The device to push to is found first: a name that finds none costs no key.
  std::optional<PeerDeviceInfo> pushTarget;
  if (!options.pushTo.empty()) {
    pushTarget = findPushTarget(options.pushTo, options, out, err);
    if (!pushTarget) return options.interrupted && *options.interrupted ? ExitCode::Interrupted : ExitCode::Failed;
    server.answered();
    // Checked before any key is made: a changed key costs nothing.
    if (!options.plain && !pushTargetTrusted(*pushTarget, options, err)) return ExitCode::Failed;
  }
  SpooledInput standardInput;
  if (readsStandardInput) {
    if (!standardInput.spool(options, err))
      return options.interrupted && *options.interrupted ? ExitCode::Interrupted : ExitCode::Failed;
    for (auto& file : *files)
      if (!file.path()) file.setPath(standardInput.path());
  }

  auto printer = std::make_shared<ProgressPrinter>(out, options.outputIsTerminal);
  auto task = BaseTask::create<WaitingUploadTask>(printer, *files, options.park);
  std::shared_ptr<const EncryptedSend> encrypted;
  if (!options.plain) {
    auto prepared = EncryptedSend::prepare(*files);
    if (!prepared.ok()) {
      // A name the encrypted list cannot hold (said with the name escaped
      // already) goes as it is only by --plain.
      const bool unlistable =
          e2e::e2eErrorCode(prepared.error()) == static_cast<long>(e2e::E2eErrorCode::DamagedFileList);
      const std::string why = prepared.error().localizedDescription();
      err << "cannot encrypt the files: " << (unlistable ? why + " Rename it, or send with --plain." : printable(why))
          << std::endl;
      return ExitCode::Failed;
    }
    encrypted = std::move(*prepared);
    task->encryptContent(encrypted);
  }
  printer->list = [&] { return task->getFileStateList(); };
  std::string key;
  std::optional<platform::MonoTime> keyTime;
  // The push, once the key is known: said when it reached the device.
  struct PushReport : TaskDelegate {
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    std::string label;
    void onNotify(TaskState state, DetailedState detailedState, const platform::Value&) override {
      if (state != TaskState::Finished) return;
      if (detailedState == DetailedState::FinishedSuccess) {
        *out << "pushed to: " << printable(label) << std::endl;
      } else {
        *err << "the key could not be pushed to " << printable(label) << "; give it to its receiver yourself"
             << std::endl;
      }
    }
  };
  auto pushReport = std::make_shared<PushReport>();
  TypedKeyOffer typedOffer(out, err, options.park);
  std::shared_ptr<PushKeyTask> pushing;
  // The push, once the key is known: the link secret goes sealed to the
  // device's public key, checked against its pin before the key was made.
  auto pushKey = [&](const std::string& issued) {
    if (!pushTarget || pushing) return;
    pushReport->out = &out;
    pushReport->err = &err;
    pushReport->label = deviceLabel(*pushTarget);
    platform::Bytes sealed;
    if (encrypted) {
      auto secret = linkSecretOf(*encrypted);
      auto made = secret ? sealPushFor(*pushTarget, *secret, issued)
                         : platform::Result<platform::Bytes>(
                               e2e::e2eError(e2e::E2eErrorCode::DamagedPush, "No link secret."));
      if (!made) {
        err << "the key could not be sealed to " << printable(pushReport->label)
            << "; give it to its receiver yourself" << std::endl;
        return;
      }
      sealed = std::move(*made);
    }
    pushing = BaseTask::create<PushKeyTask>(pushReport, issued, pushTarget->deviceId().value_or(""),
                                            std::move(sealed));
    pushing->setOptionValues(std::make_shared<PrefValue>());
    pushing->run();
  };
  printer->onKey = [&](const std::string& issued) {
    key = issued;
    keyTime = platform::Clock::current()->monotonicNow();
    server.answered();
    out << "key: " << printable(issued) << "\n";
    if (task->link()) {
      // The secret rides in the fragment, which no browser sends.
      const std::string link = *task->link() + (encrypted ? "#" + encrypted->fragment() : std::string());
      out << "link: " << printable(link) << "\n";
      if (encrypted) out << "end-to-end encrypted: the receiver needs the whole link (the key's digits alone do not open it)\n";
      if (options.outputIsTerminal)
        if (auto code = terminalQrCode(link)) out << *code;
    }
    if (task->expiresTime() > 0) {
      out << "expires: " << timeText(task->expiresTime()) << "\n";
      if (!options.park)
        out << "waiting for a receiver until " << timeText(task->expiresTime()) << " (Ctrl-C cancels)\n";
    }
    out << std::flush;
    if (encrypted) typedOffer.start(issued, *encrypted);
    pushKey(issued);
  };
  auto sayUploaded = [&](const TransferFileState& file) {
    // An encrypted send's file list is no file of the person's.
    if (task->isEncrypted() && &file == task->getFileStateList().front().get()) return;
    out << "uploaded: " << printable(file.name()) << " (" << sizeText(file.contentSize()) << ")" << std::endl;
  };
  if (!options.outputIsTerminal) printer->onFileEnd = sayUploaded;

  // Device to device, once every byte is on the server: the receiver is
  // awaited, and the key server asked whether it has them.
  std::optional<DeliveryCheck> delivery;
  std::int64_t declinesSaid = 0;
  auto look = [&] {
    // Someone looked at the files and left without them (declined, or
    // stopped before a byte): said, and the wait goes on for another.
    if (typedOffer.refused()) {
      (void)task->cancel();
      return;
    }
    typedOffer.poll();
    if (task->declinedCount() > declinesSaid) {
      declinesSaid = task->declinedCount();
      printer->endBar();
      printer->restartClock();
      out << "a receiver looked at the files and left without them; still waiting for a receiver (Ctrl-C cancels)"
          << std::endl;
    }
    if (!task->uploaded() || options.park) return;
    if (!delivery) {
      printer->endBar();
      // Files that were whole from the start (empty ones) never moved.
      if (!options.outputIsTerminal)
        for (const auto& file : task->listedFiles())
          if (!printer->saidEnded(*file)) sayUploaded(*file);
      out << "all on the server; waiting for the receiver to take them (Ctrl-C cancels)" << std::endl;
      delivery.emplace(key);
    }
    if (delivery->delivered()) task->finishDelivered();
  };
  const Outcome outcome = runTask(*task, *printer, options, std::make_shared<PrefValue>(), look);
  if (delivery) delivery->stop();
  if (outcome.finished != DetailedState::FinishedSuccess && !outcome.interrupted &&
      typedOffer.settleExchange(options)) {
    err << e2e::kKeyMismatchText << std::endl;
    return ExitCode::Failed;
  }
  typedOffer.finishParked(options);
  typedOffer.stop();
  // The push is a request of its own, which a small parked upload can
  // outrun: a send that succeeded waits for its answer (the request ends by
  // its own time-out) rather than drop it, so the device still hears of the key.
  if (pushing && outcome.finished == DetailedState::FinishedSuccess)
    platform::RunLoop::current()->runUntil(
        [&] { return pushing->isFinished() || (options.interrupted && *options.interrupted); });
  if (pushing && !pushing->isFinished()) (void)pushing->cancel();
  const std::string what = listText(task->listedFiles());
  if (outcome.finished == DetailedState::FinishedSuccess) {
    server.answered();
    if (!options.outputIsTerminal && !delivery)
      for (const auto& file : task->listedFiles())
        if (!printer->saidEnded(*file)) sayUploaded(*file);
    if (options.park) {
      out << platform::format("uploaded %@ in %.2f s; parked on the server until %@", what, outcome.seconds,
                              timeText(task->expiresTime()))
          << std::endl;
    } else if (auto began = printer->firstMoved(); began || declinesSaid == 0) {
      // The time the transfer took, from its first byte; the wait for the
      // receiver before that is said on its own.
      const platform::MonoTime start = began.value_or(outcome.end);
      const double waited = (start - keyTime.value_or(outcome.start)).count();
      out << platform::format("delivered %@ in %.2f s, after waiting %.2f s for the receiver: "
                              "the server says the receiver has them",
                              what, (outcome.end - start).count(), waited)
          << std::endl;
    } else {
      // Every byte was on the server before the last receiver left without
      // them: when the one who took them began, this side cannot tell.
      out << platform::format("delivered %@, %.2f s after the key (%@ left without them first): "
                              "the server says the receiver has them",
                              what, (outcome.end - keyTime.value_or(outcome.start)).count(),
                              declinesSaid == 1 ? std::string("a receiver")
                                                : platform::format("%lld receivers", declinesSaid))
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
    err << (task->uploaded()          ? "the key expired before the server said that the receiver has the files"
            : printer->anyStarted() ? "the key expired before the transfer completed"
                                    : "nobody received the key before it expired")
        << std::endl;
    return ExitCode::Failed;
  }
  if (endedByTheOtherSide(outcome)) {
    err << "the receiver's download failed or stopped, so the transfer ended: send the files again" << std::endl;
    return ExitCode::Failed;
  }
  if (reason == DetailedState::ErrorFileReadFailed && task->changedFile()) {
    err << "the file " << printable(*task->changedFile())
        << " changed while it was sent (its size is no longer the one announced): send it again once it stays as it is"
        << std::endl;
    return ExitCode::Failed;
  }
  if (reason == DetailedState::ErrorServerAuthentication || reason == DetailedState::ErrorNeedUpdate)
    server.answered();
  err << failureText(reason, *task, task->fileServer().value_or("")) << std::endl;
  return ExitCode::Failed;
}

ExitCode receiveFiles(const std::string& typedKey, const CommandOptions& options, std::ostream& out,
                      std::ostream& err) {
  // A key typed with its words: its digits are the key the server knows.
  std::optional<e2e::TypedKey> typedWords;
  if (options.linkSecret.empty() && looksTyped(typedKey)) {
    auto parsed = e2e::parseTypedKey(typedKey);
    if (!parsed.ok()) {
      err << parsed.error().localizedDescription() << std::endl;
      return ExitCode::Usage;
    }
    typedWords = std::move(*parsed);
  }
  const std::string key = typedWords ? typedWords->lookedUp : normalizedKey(typedKey);
  if (key.empty()) {
    err << "no key given" << std::endl;
    return ExitCode::Usage;
  }
  ServerChoice server;
  if (!server.select(options, err)) return ExitCode::Usage;
  if (!keyServerUsable(err)) return ExitCode::Usage;
  std::string directory = options.outputDirectory;
  if (directory.empty()) {
    std::error_code failure;
    directory = std::filesystem::current_path(failure).string();
  }
  // A missing folder is made only once files are about to arrive (see
  // AskingDownloadTask); one that plainly cannot be is refused now.
  if (std::error_code failure; !std::filesystem::exists(directory, failure)) {
    if (auto why = whyFolderCannotBeMade(directory)) {
      err << "cannot make the folder " << printable(directory) << ": " << *why << std::endl;
      return ExitCode::Usage;
    }
  } else if (!platform::FileManager::isDirectory(directory)) {
    err << "not a directory: " << printable(directory) << std::endl;
    return ExitCode::Usage;
  }
  // Made as mkdir -p makes it: the folders the person named.
  auto makeFolder = [directory]() -> std::optional<std::string> {
    std::error_code failure;
    if (!std::filesystem::create_directories(directory, failure) && failure) return failure.message();
    if (!platform::FileManager::isDirectory(directory)) return std::string(std::strerror(ENOTDIR));
    return std::nullopt;
  };

  std::optional<e2e::Secret> wordsLinkSecret;
  if (typedWords) {
    ExitCode ended = ExitCode::Failed;
    wordsLinkSecret = linkSecretByWords(*typedWords, options, server, out, err, ended);
    if (!wordsLinkSecret) return ended;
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
        total += file->contentSize();
        question += "  " + printable(file->name()) + " (" + sizeText(file->contentSize()) + ")\n";
      }
      std::string from = sender && sender->deviceName() && !sender->deviceName()->empty() ? *sender->deviceName()
                         : sender && sender->profileName()                                  ? *sender->profileName()
                                                                                            : "an unnamed device";
      question = platform::format("%@, %@, from %@:\n", filesText(files.size()), sizeText(total), printable(from)) +
                 question + "Receive them into " + printable(directory) + "? [y/N] ";
      return options.confirm(question);
    };
  }
  auto task = BaseTask::create<AskingDownloadTask>(printer, key, ask, makeFolder);
  if (wordsLinkSecret) task->setLinkSecret(std::move(*wordsLinkSecret));
  if (!options.linkSecret.empty()) {
    std::optional<platform::Bytes> decoded = e2e::fromB64u(options.linkSecret);
    const bool readable = decoded && decoded->size() == e2e::kLinkSecretSize;
    if (readable) task->setLinkSecret(e2e::Secret(*decoded));
    if (decoded) platform::secureZero(std::span<std::uint8_t>(*decoded));
    if (!readable) {
      err << "the link's secret part (after '#') is damaged: copy the whole link again" << std::endl;
      return ExitCode::Usage;
    }
  }
  printer->list = [&] { return task->getFileStateList(); };
  printer->onKey = [&](const std::string&) { server.answered(); };
  std::set<std::string> saved;
  auto sayStored = [&](const TransferFileState& file) {
    const auto path = file.path();
    if (!path || saved.contains(*path)) return;
    const auto attributes = platform::FileManager::attributes(*path);
    if (!attributes || attributes->type != platform::FileType::Regular || attributes->size != file.contentSize())
      return;
    saved.insert(*path);
    out << "saved: " << printable(*path) << std::endl;
  };
  if (!options.outputIsTerminal) printer->onFileEnd = sayStored;

  const Outcome outcome = runTask(*task, *printer, options, std::make_shared<CommandValue>(directory));
  // Once the key can never be received again (its transfer ended for both
  // sides, or the key is gone), a partial file could never resume: it goes.
  // The words that say so, to add to the reason.
  auto removePartialFiles = [&]() -> std::string {
    std::size_t removed = 0;
    for (std::size_t i = 0; i < task->getFileStateList().size(); ++i)
      if (auto partial = task->partialFilePathOf(i); partial && ::unlink(partial->c_str()) == 0) ++removed;
    return removed == 0 ? "" : removed == 1 ? "; the partial file is removed" : "; the partial files are removed";
  };
  // Only what is on disk, whole, counts as saved (files received whole
  // before included).
  std::size_t missing = 0;
  for (const auto& file : task->listedFiles()) {
    sayStored(*file);
    if (outcome.finished == DetailedState::FinishedSuccess && !saved.contains(file->path().value_or(""))) {
      err << "missing: " << printable(file->name()) << std::endl;
      ++missing;
    }
  }
  // A name that would read as another on disk is saved with those
  // characters replaced, and the person is told which.
  for (const auto& file : task->listedFiles()) {
    const auto path = file->path();
    if (path && saved.contains(*path) && DownloadTask::localFileName(file->name()) != file->name())
      err << "renamed: " << printable(file->name()) << " is saved as " << printable(*path)
          << " (characters that hide, turn or break text are replaced by _)" << std::endl;
  }
  if (const auto& failure = task->contentFailure()) {
    server.answered();
    err << failure->localizedDescription() << std::endl;
    return ExitCode::Failed;
  }
  if (outcome.finished == DetailedState::FinishedSuccess) {
    server.answered();
    if (missing > 0) return ExitCode::Failed;
    // Received: every file of the list but those an earlier receive of the
    // key left here whole (an empty file is received too).
    std::size_t received = 0;
    std::size_t already = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = task->firstListedFile(); i < task->getFileStateList().size(); ++i) {
      if (task->wasAlreadyHere(i)) {
        ++already;
        continue;
      }
      ++received;
      bytes += task->getFileStateList()[i]->contentSize();
    }
    // The time the transfer took, from its first byte (not the look-up or
    // the question before it).
    const double took = printer->firstMoved() ? (outcome.end - *printer->firstMoved()).count() : 0.0;
    out << platform::format("received %@ in %.2f s", filesText(received) + ", " + sizeText(bytes), took)
        << (already > 0 ? platform::format("; %@ already here", filesText(already)) : "") << " into "
        << printable(directory) << std::endl;
    return ExitCode::Success;
  }
  if (outcome.interrupted) {
    // A parked key's files stay on the server for whoever has the key. A
    // sender who waits is ended by a receiver that took part, and then no
    // partial file can ever resume.
    if (task->isPassive()) {
      err << "interrupted: the partial files are kept; receiving " << printable(key)
          << " again resumes them while the key lives" << std::endl;
    } else if (!printer->anyMoved()) {
      err << "interrupted before anything arrived" << std::endl;
    } else {
      err << "interrupted: this transfer is cancelled for both sides (the sender must send the files again)"
          << removePartialFiles() << std::endl;
    }
    return ExitCode::Interrupted;
  }
  if (task->declined()) {
    err << "nothing received" << std::endl;
    return ExitCode::Failed;
  }
  if (outcome.finished == DetailedState::FinishedCancel) {
    // Ended before this receive had the list: by whom, the file server
    // does not say.
    err << (task->getFileStateList().empty()
                ? "this transfer was cancelled before this receive began: ask the sender to send the files again"
                : "the sender cancelled this transfer" + removePartialFiles())
        << std::endl;
    return ExitCode::Failed;
  }
  const DetailedState reason = outcome.error.value_or(outcome.finished);
  if (reason == DetailedState::ErrorWrongKey) {
    server.answered();
    err << "no such key: " << printable(key) << removePartialFiles() << std::endl;
    return ExitCode::Failed;
  }
  if (const auto& failure = task->folderFailure()) {
    err << "cannot make the folder " << printable(directory) << ": " << *failure << std::endl;
    return ExitCode::Failed;
  }
  if (const auto& failure = task->fileFailure()) {
    err << fileFailureText(*failure) << "; the partial file is kept: receive the key again to resume" << std::endl;
    return ExitCode::Failed;
  }
  if (endedByTheOtherSide(outcome)) {
    err << "the sender's upload failed or stopped, so the transfer ended: ask the sender to send the files again"
        << removePartialFiles() << std::endl;
    return ExitCode::Failed;
  }
  if (reason == DetailedState::ErrorServerAuthentication || reason == DetailedState::ErrorNeedUpdate)
    server.answered();
  err << failureText(reason, *task, task->fileServer().value_or("")) << std::endl;
  return ExitCode::Failed;
}

ExitCode receivePushedKey(const CommandOptions& options, std::ostream& out, std::ostream& err) {
  ServerChoice server;
  if (!server.select(options, err)) return ExitCode::Usage;
  if (!keyServerUsable(err)) return ExitCode::Usage;
  ownPushId();
  {
    // Registered once before the wait, as a receive by key looks its key
    // up first: a server that cannot be reached or used is said at once,
    // where the listener would go on trying it for ever in silence.
    auto printer = std::make_shared<ProgressPrinter>(out, false);
    auto registering = BaseTask::create<UpdateDeviceTask>(printer);
    const Outcome registered = runTask(*registering, *printer, options, std::make_shared<PrefValue>());
    if (registered.interrupted) {
      err << "cancelled" << std::endl;
      return ExitCode::Interrupted;
    }
    // An update the server asks for is no reason not to listen.
    if (registered.finished != DetailedState::FinishedSuccess && !registering->IsUpdateRequired()) {
      err << failureText(registered.error.value_or(registered.finished), *registering) << std::endl;
      return ExitCode::Failed;
    }
    server.answered();
  }
  auto loop = platform::RunLoop::current();
  std::optional<PushedKey> pushed;
  auto listener = PushListener::create(std::make_shared<PrefValue>(), [&](const PushedKey& push) {
    if (!pushed) pushed = push;
  });
  // Present nearby while waiting, so that a sender nearby lists this
  // device; published again before the server forgets it.
  std::shared_ptr<PublishNearbyTask> publishing;
  platform::MonoTime published{};
  constexpr platform::Duration kPublishEvery{240.0};
  bool said = false;
  listener->start();
  auto done = [&] { return pushed.has_value() || (options.interrupted && *options.interrupted); };
  while (!done()) {
    const auto now = platform::Clock::current()->monotonicNow();
    // Only once registered: a home without a device yet registers one, not
    // one for each task that starts at the same time.
    if (listener->registered() &&
        (!publishing || (publishing->isFinished() && now - published >= kPublishEvery))) {
      publishing = BaseTask::create<PublishNearbyTask>(std::make_shared<TaskDelegate>());
      publishing->setOptionValues(std::make_shared<PrefValue>());
      publishing->run();
      published = now;
    }
    // Said once the device is present nearby (its first publication
    // ended), with the name a sender's list shows for it.
    if (!said && listener->registered() && publishing && publishing->isFinished()) {
      out << "waiting for a pushed key as " << printable(ownDeviceLabel()) << " (Ctrl-C stops)" << std::endl;
      said = true;
    }
    loop->runUntil(done, kLoopSlice);
  }
  listener->stop();
  if (publishing && !publishing->isFinished()) (void)publishing->cancel();
  if (publishing) {
    // Once: the server forgets a presence in time anyway, and whoever
    // pressed Ctrl-C waits for no retry.
    auto closing = BaseTask::create<SingleTryCloseNearbyTask>(std::make_shared<TaskDelegate>());
    auto printer = std::make_shared<ProgressPrinter>(out, false);
    CommandOptions quiet = options;
    quiet.interrupted = nullptr;
    (void)runTask(*closing, *printer, quiet, std::make_shared<PrefValue>());
  }
  if (!pushed) {
    err << "stopped waiting; no key was pushed" << std::endl;
    return ExitCode::Interrupted;
  }
  server.answered();
  out << "pushed: " << printable(pushed->key) << " (" << printable(pushed->alert) << ")" << std::endl;
  {
    // Taken: the server forgets it (a wait of none, the acknowledgement alone).
    auto printer = std::make_shared<ProgressPrinter>(out, false);
    auto acknowledge = BaseTask::create<PushPollTask>(printer, std::vector<int64_t>{pushed->id}, 0.0);
    (void)runTask(*acknowledge, *printer, options, std::make_shared<PrefValue>());
  }
  CommandOptions receiving = options;
  receiving.server.clear();
  // An encrypted key's secret came sealed to this device: opened, its
  // digits held to the key pushed. A push without one is received as the
  // key's digits alone, which an encrypted key refuses before any byte.
  if (pushed->sealed) {
    auto secret = openPushedKey(*pushed);
    if (!secret) {
      err << "the pushed key's secret does not open with this device's key (it was changed on the way, or sealed "
             "to another device): nothing was received; ask the sender for the key's link"
          << std::endl;
      return ExitCode::Failed;
    }
    receiving.linkSecret = e2e::b64u(secret->view());
  }
  const ExitCode received = receiveFiles(pushed->key, receiving, out, err);
  platform::secureZero(receiving.linkSecret);
  return received;
}

ExitCode showFingerprint(const CommandOptions&, std::ostream& out, std::ostream& err) {
  auto fingerprint = ownFingerprint();
  if (!fingerprint) {
    err << "cannot make this device's key: " << printable(fingerprint.error().localizedDescription()) << std::endl;
    return ExitCode::Failed;
  }
  out << "this device's fingerprint: " << *fingerprint << std::endl;
  return ExitCode::Success;
}

}  // namespace fv
