#include "app/TransferCommand.h"

#include <map>
#include <optional>

#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefValue.h"
#include "engine/DownloadTask.h"
#include "engine/TaskState.h"
#include "engine/UploadTask.h"
#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Url.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"

namespace fv {
namespace {

std::string sizeText(std::uint64_t bytes) {
  if (bytes < 1000) return platform::format("%llu B", bytes);
  if (bytes < 1000 * 1000) return platform::format("%.1f KB", bytes / 1e3);
  if (bytes < 1000ull * 1000 * 1000) return platform::format("%.1f MB", bytes / 1e6);
  return platform::format("%.2f GB", bytes / 1e9);
}

// Prints a task's reports as progress lines.
class ProgressPrinter : public TaskDelegate {
 public:
  ProgressPrinter(std::ostream& out, const char* side) : out_(out), side_(side) {}

  void onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) override {
    if (state == TaskState::Error) error_ = detailedState;
    if (state == TaskState::Finished) finished_ = detailedState;
    if (detailedState == DetailedState::PreparingUpdatedKey && onKey) onKey(object.asString());
    auto file = object.asObject<TransferFileState>();
    if (state != TaskState::Transferring || !file) return;
    const std::uint64_t total = file->totalSize();
    const std::uint64_t done = file->transferSize();
    const int tenth = total == 0 ? 10 : static_cast<int>(done * 10 / total);
    int& shown = shownTenths_[file.get()];
    switch (detailedState) {
      case DetailedState::TransferringStartNewFile:
        // The report is read on this loop, after the engine may have moved
        // bytes already: a new file starts from nothing whatever its state
        // says by now.
        shown = 0;
        line(*file, "starts,", 0);
        break;
      case DetailedState::TransferringResume:
        shown = tenth;
        line(*file, "resumes at");
        break;
      case DetailedState::TransferringActive:
        if (tenth > shown && tenth < 10) {
          shown = tenth;
          line(*file, "");
        }
        break;
      case DetailedState::TransferringEndFile:
        line(*file, "done,");
        bytes_ += total;
        break;
      case DetailedState::TransferringPause:
        line(*file, "paused at");
        break;
      default:
        break;
    }
  }

  std::function<void(const std::string& key)> onKey;
  std::optional<DetailedState> finished() const { return finished_; }
  std::optional<DetailedState> error() const { return error_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void line(const TransferFileState& file, const char* what, std::optional<int> atPercent = std::nullopt) {
    const std::uint64_t total = file.totalSize();
    const int percent =
        atPercent ? *atPercent : total == 0 ? 100 : static_cast<int>(file.transferSize() * 100 / total);
    out_ << "[" << side_ << "] " << file.name() << " " << what << (*what ? " " : "") << percent << "% of "
         << sizeText(total) << std::endl;
  }

  std::ostream& out_;
  const char* side_;
  std::map<const TransferFileState*, int> shownTenths_;
  std::optional<DetailedState> finished_;
  std::optional<DetailedState> error_;
  std::uint64_t bytes_ = 0;
};

// Runs the task on this thread's loop until it finishes, cancelling it once
// when interrupted; answers the exit code.
template <class Task>
int runTask(Task& task, ProgressPrinter& printer, const CommandOptions& options, std::ostream& out) {
  auto loop = platform::RunLoop::current();
  auto clock = platform::Clock::current();
  const auto start = clock->monotonicNow();
  bool cancelled = false;
  task.setOptionValues(std::make_shared<PrefValue>());
  task.run();
  loop->runUntil([&] {
    if (options.interrupted && *options.interrupted && !cancelled) {
      cancelled = true;
      out << "cancelling" << std::endl;
      task.cancel();
    }
    return task.isFinished();
  });
  const double seconds = (clock->monotonicNow() - start).count();
  const DetailedState finished = printer.finished().value_or(DetailedState::FinishedError);
  if (finished == DetailedState::FinishedSuccess) {
    out << platform::format("%u files, %@ in %.2f s", task.getFileStateList().size(), sizeText(printer.bytes()),
                            seconds)
        << std::endl;
    return 0;
  }
  if (finished == DetailedState::FinishedCancel) {
    out << "cancelled" << std::endl;
    return 130;
  }
  const DetailedState reason = printer.error().value_or(finished);
  out << "failed: " << task.DetailedStateToString(reason).value_or(std::to_string(code(reason))) << std::endl;
  return 1;
}

}  // namespace

bool selectServer(const std::string& server, std::ostream& out) {
  if (server.empty()) return true;
  std::string base = server;
  if (!base.ends_with("/")) base += "/";
  auto url = platform::Url::parse(base);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) {
    out << "not an http or https URL: " << server << std::endl;
    return false;
  }
  PrefManager::setApiServer(base);
  PrefDeviceInfo::sharedInstance()->reload();
  return true;
}

int sendFiles(const std::vector<std::string>& paths, bool park, const CommandOptions& options, std::ostream& out) {
  if (!selectServer(options.server, out)) return 2;
  std::vector<UploadFileInfo> files;
  for (const auto& path : paths) {
    if (!platform::FileManager::fileExists(path) || platform::FileManager::isDirectory(path)) {
      out << "not a file: " << path << std::endl;
      return 2;
    }
    files.emplace_back(platform::Url::fileUrl(path).lastPathComponent(), path);
  }
  auto printer = std::make_shared<ProgressPrinter>(out, "send");
  auto task = BaseTask::create<UploadTask>(printer, files, park);
  printer->onKey = [&](const std::string& key) {
    out << "key: " << key << std::endl;
    if (task->link()) out << "link: " << *task->link() << std::endl;
  };
  return runTask(*task, *printer, options, out);
}

int receiveFiles(const std::string& key, const CommandOptions& options, std::ostream& out) {
  if (!selectServer(options.server, out)) return 2;
  auto printer = std::make_shared<ProgressPrinter>(out, "recv");
  auto task = BaseTask::create<DownloadTask>(printer, key);
  int code = runTask(*task, *printer, options, out);
  // Only what is on disk, whole, counts as saved.
  for (const auto& file : task->getFileStateList()) {
    const auto path = file->path();
    const auto attributes = path ? platform::FileManager::attributes(*path) : std::nullopt;
    const bool onDisk = attributes && attributes->type == platform::FileType::Regular &&
                        attributes->size == file->totalSize();
    if (onDisk) {
      out << "saved: " << *path << std::endl;
    } else if (code == 0) {
      out << "missing: " << file->name() << std::endl;
      code = 1;
    }
  }
  return code;
}

}  // namespace fv
