#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/TransferCommand.h"
#include "app/command/CommandOutput.h"
#include "app/command/FailureText.h"
#include "app/command/FilesToSend.h"
#include "app/command/PushTargets.h"
#include "app/command/RunTask.h"
#include "app/command/ServerChoice.h"
#include "app/command/TypedKeyWords.h"
#include "data/prefs/PrefDeviceKeys.h"
#include "data/prefs/PrefValue.h"
#include "e2e/E2eError.h"
#include "engine/EncryptedContent.h"
#include "engine/PushKeyTask.h"
#include "engine/QueryKeyTask.h"
#include "engine/UploadTask.h"
#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/runtime/RunLoop.h"

// `ferrovane send`: the files checked, the key made (and pushed to a device
// with --to), then, device to device, the wait until the receiver has them.

namespace fv {
namespace command {
namespace {

// How often a device-to-device sender whose files are all on the server
// asks whether the receiver has them: often at first (a receiver that kept
// up finishes at once), then within the key server's look-up budget.
constexpr int kQuickDeliveryChecks = 10;
constexpr platform::Duration kQuickDeliveryCheckInterval{0.5};
constexpr platform::Duration kDeliveryCheckInterval{3.0};

// "<files>, <size>" of a list's files, all of them counted.
std::string listText(const TransferTask::FileStateList& files) {
  std::uint64_t bytes = 0;
  for (const auto& file : files)
    if (file->totalSize() != TransferFileState::kUnknownSize) bytes += file->contentSize();
  return filesText(files.size()) + ", " + sizeText(bytes);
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

// One send, step by step in the order run() takes them; the steps share
// what the send has found so far. The fields are declared in the order the
// send makes them, so that they go in the reverse one (the typed key's
// exchange and the push before the task, the spooled input and the server
// choice last).
class SendRun {
 public:
  SendRun(const CommandOptions& options, std::ostream& out, std::ostream& err)
      : options_(options), out_(out), err_(err) {}
  SendRun(const SendRun&) = delete;
  SendRun& operator=(const SendRun&) = delete;

  ExitCode run(const std::vector<std::string>& paths) {
    if (auto stopped = prepare(paths)) return *stopped;
    if (auto stopped = makeTask()) return *stopped;
    const Outcome outcome = runTask(*task_, *printer_, options_, std::make_shared<PrefValue>(), [this] { look(); });
    if (delivery_) delivery_->stop();
    if (outcome.finished != DetailedState::FinishedSuccess && !outcome.interrupted &&
        typedOffer_.settleExchange(options_)) {
      err_ << e2e::kKeyMismatchText << std::endl;
      return ExitCode::Failed;
    }
    typedOffer_.finishParked(options_);
    typedOffer_.stop();
    finishPush(outcome);
    // A parked key whose upload failed is deleted: the program waits for
    // that (it ends by the request's own time-out), or the key would stay
    // open to its link with files missing.
    platform::RunLoop::current()->runUntil([&] { return !task_->deletingKey() || interrupted(); });
    if (outcome.finished == DetailedState::FinishedSuccess) return succeeded(outcome);
    return failed(outcome);
  }

 private:
  bool interrupted() const { return options_.interrupted && *options_.interrupted; }

  // Everything is checked before a key is asked for, and before standard
  // input is read: a mistake neither costs a key nor swallows the stream.
  std::optional<ExitCode> prepare(const std::vector<std::string>& paths) {
    const bool readsStandardInput = std::find(paths.begin(), paths.end(), "-") != paths.end();
    if (readsStandardInput && !isPlainFileName(options_.standardInputName)) {
      err_ << "--name must be a file name, without '/': " << printable(options_.standardInputName) << std::endl;
      return ExitCode::Usage;
    }
    if (!server_.select(options_, err_)) return ExitCode::Usage;
    if (!keyServerUsable(err_)) return ExitCode::Usage;
    files_ = filesToSend(paths, options_, err_);
    if (!files_) return ExitCode::Usage;
    // The device to push to is found first: a name that finds none costs no key.
    if (!options_.pushTo.empty()) {
      pushTarget_ = findPushTarget(options_.pushTo, options_, out_, err_);
      if (!pushTarget_) return interrupted() ? ExitCode::Interrupted : ExitCode::Failed;
      server_.answered();
      // Checked before any key is made: a changed key costs nothing.
      if (!options_.plain && !pushTargetTrusted(*pushTarget_, options_, err_)) return ExitCode::Failed;
    }
    if (readsStandardInput) {
      if (!standardInput_.spool(options_, err_)) return interrupted() ? ExitCode::Interrupted : ExitCode::Failed;
      for (auto& file : *files_)
        if (!file.path()) file.setPath(standardInput_.path());
    }
    return std::nullopt;
  }

  // The upload, encrypted unless --plain, with the printer that follows it.
  std::optional<ExitCode> makeTask() {
    printer_ = std::make_shared<ProgressPrinter>(out_, options_.outputIsTerminal);
    task_ = BaseTask::create<WaitingUploadTask>(printer_, *files_, options_.park);
    if (!options_.plain) {
      auto prepared = EncryptedSend::prepare(*files_);
      if (!prepared.ok()) {
        // A name the encrypted list cannot hold (said with the name escaped
        // already) goes as it is only by --plain.
        const bool unlistable =
            e2e::e2eErrorCode(prepared.error()) == static_cast<long>(e2e::E2eErrorCode::DamagedFileList);
        const std::string why = prepared.error().localizedDescription();
        err_ << "cannot encrypt the files: "
             << (unlistable ? why + " Rename it, or send with --plain." : printable(why)) << std::endl;
        return ExitCode::Failed;
      }
      encrypted_ = std::move(*prepared);
      task_->encryptContent(encrypted_);
    }
    printer_->list = [this] { return task_->getFileStateList(); };
    printer_->onKey = [this](const std::string& issued) { sayKey(issued); };
    if (!options_.outputIsTerminal) printer_->onFileEnd = [this](const TransferFileState& file) { sayUploaded(file); };
    return std::nullopt;
  }

  // The key as soon as it is known: its link (with a QR code on a
  // terminal), its expiry, its typed form; and the push.
  void sayKey(const std::string& issued) {
    key_ = issued;
    keyTime_ = platform::Clock::current()->monotonicNow();
    server_.answered();
    out_ << "key: " << printable(issued) << "\n";
    if (task_->link()) {
      // The secret rides in the fragment, which no browser sends.
      const std::string link = *task_->link() + (encrypted_ ? "#" + encrypted_->fragment() : std::string());
      out_ << "link: " << printable(link) << "\n";
      if (encrypted_)
        out_ << "end-to-end encrypted: the receiver needs the whole link (the key's digits alone do not open it)\n";
      if (options_.outputIsTerminal)
        if (auto code = terminalQrCode(link)) out_ << *code;
    }
    if (task_->expiresTime() > 0) {
      out_ << "expires: " << timeText(task_->expiresTime()) << "\n";
      if (!options_.park)
        out_ << "waiting for a receiver until " << timeText(task_->expiresTime()) << " (Ctrl-C cancels)\n";
    }
    out_ << std::flush;
    if (encrypted_) typedOffer_.start(issued, *encrypted_);
    pushKey(issued);
  }

  // The push, once the key is known: the link secret goes sealed to the
  // device's public key, checked against its pin before the key was made.
  void pushKey(const std::string& issued) {
    if (!pushTarget_ || pushing_) return;
    pushReport_->out = &out_;
    pushReport_->err = &err_;
    pushReport_->label = deviceLabel(*pushTarget_);
    platform::Bytes sealed;
    if (encrypted_) {
      auto secret = linkSecretOf(*encrypted_);
      auto made = secret ? sealPushFor(*pushTarget_, *secret, issued)
                         : platform::Result<platform::Bytes>(
                               e2e::e2eError(e2e::E2eErrorCode::DamagedPush, "No link secret."));
      if (!made) {
        err_ << "the key could not be sealed to " << printable(pushReport_->label)
             << "; give it to its receiver yourself" << std::endl;
        return;
      }
      sealed = std::move(*made);
    }
    pushing_ = BaseTask::create<PushKeyTask>(pushReport_, issued, pushTarget_->deviceId().value_or(""),
                                             std::move(sealed));
    pushing_->setOptionValues(std::make_shared<PrefValue>());
    pushing_->run();
  }

  void sayUploaded(const TransferFileState& file) {
    // An encrypted send's file list is no file of the person's.
    if (task_->isEncrypted() && &file == task_->getFileStateList().front().get()) return;
    out_ << "uploaded: " << printable(file.name()) << " (" << sizeText(file.contentSize()) << ")" << std::endl;
  }

  // Files that were whole from the start (empty ones) never moved: said too.
  void sayUploadedRest() {
    if (options_.outputIsTerminal) return;
    for (const auto& file : task_->listedFiles())
      if (!printer_->saidEnded(*file)) sayUploaded(*file);
  }

  // Called as the send goes on. Device to device, once every byte is on the
  // server: the receiver is awaited, and the key server asked whether it
  // has them.
  void look() {
    if (typedOffer_.refused()) {
      (void)task_->cancel();
      return;
    }
    typedOffer_.poll();
    // Someone looked at the files and left without them (declined, or
    // stopped before a byte): said, and the wait goes on for another.
    if (task_->declinedCount() > declinesSaid_) {
      declinesSaid_ = task_->declinedCount();
      printer_->endBar();
      printer_->restartClock();
      out_ << "a receiver looked at the files and left without them; still waiting for a receiver (Ctrl-C cancels)"
           << std::endl;
    }
    if (!task_->uploaded() || options_.park) return;
    if (!delivery_) {
      printer_->endBar();
      sayUploadedRest();
      out_ << "all on the server; waiting for the receiver to take them (Ctrl-C cancels)" << std::endl;
      delivery_.emplace(key_);
    }
    if (delivery_->delivered()) task_->finishDelivered();
  }

  // The push is a request of its own, which a small parked upload can
  // outrun: a send that succeeded waits for its answer (the request ends by
  // its own time-out) rather than drop it, so the device still hears of the key.
  void finishPush(const Outcome& outcome) {
    if (pushing_ && outcome.finished == DetailedState::FinishedSuccess)
      platform::RunLoop::current()->runUntil([&] { return pushing_->isFinished() || interrupted(); });
    if (pushing_ && !pushing_->isFinished()) (void)pushing_->cancel();
  }

  ExitCode succeeded(const Outcome& outcome) {
    const std::string what = listText(task_->listedFiles());
    server_.answered();
    if (!delivery_) sayUploadedRest();
    if (options_.park) {
      out_ << platform::format("uploaded %@ in %.2f s; parked on the server until %@", what, outcome.seconds,
                               timeText(task_->expiresTime()))
           << std::endl;
    } else if (auto began = printer_->firstMoved(); began || declinesSaid_ == 0) {
      // The time the transfer took, from its first byte; the wait for the
      // receiver before that is said on its own.
      const platform::MonoTime start = began.value_or(outcome.end);
      const double waited = (start - keyTime_.value_or(outcome.start)).count();
      out_ << platform::format("delivered %@ in %.2f s, after waiting %.2f s for the receiver: "
                               "the server says the receiver has them",
                               what, (outcome.end - start).count(), waited)
           << std::endl;
    } else {
      // Every byte was on the server before the last receiver left without
      // them: when the one who took them began, this side cannot tell.
      out_ << platform::format("delivered %@, %.2f s after the key (%@ left without them first): "
                               "the server says the receiver has them",
                               what, (outcome.end - keyTime_.value_or(outcome.start)).count(),
                               declinesSaid_ == 1 ? std::string("a receiver")
                                                  : platform::format("%lld receivers", declinesSaid_))
           << std::endl;
    }
    return ExitCode::Success;
  }

  ExitCode failed(const Outcome& outcome) {
    if (outcome.interrupted) {
      err_ << "cancelled" << (key_.empty() ? "" : "; the key no longer works") << std::endl;
      return ExitCode::Interrupted;
    }
    if (outcome.finished == DetailedState::FinishedCancel) {
      err_ << "the receiver cancelled this transfer" << std::endl;
      return ExitCode::Failed;
    }
    const DetailedState reason = outcome.error.value_or(outcome.finished);
    if (reason == DetailedState::ErrorWrongKey && !key_.empty()) {
      server_.answered();
      // The server forgets a key when it expires; its sender is the only
      // one who could delete it.
      err_ << (task_->uploaded()        ? "the key expired before the server said that the receiver has the files"
               : printer_->anyStarted() ? "the key expired before the transfer completed"
                                        : "nobody received the key before it expired")
           << std::endl;
      return ExitCode::Failed;
    }
    if (endedByTheOtherSide(outcome)) {
      err_ << "the receiver's download failed or stopped, so the transfer ended: send the files again" << std::endl;
      return ExitCode::Failed;
    }
    if (reason == DetailedState::ErrorFileReadFailed && task_->changedFile()) {
      err_ << "the file " << printable(*task_->changedFile())
           << " changed while it was sent (its size is no longer the one announced): send it again once it stays as "
              "it is"
           << std::endl;
      return ExitCode::Failed;
    }
    return sayTransferFailed(reason, *task_, task_->fileServer().value_or(""), server_, err_);
  }

  const CommandOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  ServerChoice server_;
  std::optional<std::vector<UploadFileInfo>> files_;
  std::optional<PeerDeviceInfo> pushTarget_;
  SpooledInput standardInput_;
  std::shared_ptr<ProgressPrinter> printer_;
  std::shared_ptr<WaitingUploadTask> task_;
  std::shared_ptr<const EncryptedSend> encrypted_;
  std::string key_;
  std::optional<platform::MonoTime> keyTime_;
  std::shared_ptr<PushReport> pushReport_ = std::make_shared<PushReport>();
  TypedKeyOffer typedOffer_{out_, err_, options_.park};
  std::shared_ptr<PushKeyTask> pushing_;
  std::optional<DeliveryCheck> delivery_;
  std::int64_t declinesSaid_ = 0;
};

}  // namespace
}  // namespace command

ExitCode sendFiles(const std::vector<std::string>& paths, const CommandOptions& options, std::ostream& out,
                   std::ostream& err) {
  command::SendRun send(options, out, err);
  return send.run(paths);
}

}  // namespace fv
