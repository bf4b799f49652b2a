/*
 * Implements the shared printing helpers: exit codes as name and number, file counts,
 * terminal-escaped names, local times, and ProgressPrinter. A task calls ProgressPrinter::onNotify
 * with each report; it records the first error and the last finish, hands the key to onKey and
 * each ended file to onFileEnd, and redraws one progress line on a terminal. Callers call endBar
 * before printing anything else on that line.
 */
#include "app/command/CommandOutput.h"

#include <algorithm>
#include <ctime>

#include "app/TransferCommand.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"

namespace fv {

std::ostream& operator<<(std::ostream& out, ExitCode code) {
  switch (code) {
    case ExitCode::Success: return out << "Success(0)";
    case ExitCode::Failed: return out << "Failed(1)";
    case ExitCode::Usage: return out << "Usage(2)";
    case ExitCode::Interrupted: return out << "Interrupted(130)";
  }
  // A value outside the four named codes prints as its bare number.
  return out << static_cast<int>(code);
}

namespace command {

// Zero takes the plural: "0 files".
std::string filesText(std::size_t count) { return count == 1 ? "1 file" : platform::format("%u files", count); }

std::string printable(const std::string& text) { return platform::escapeForTerminal(text); }

std::string timeText(std::int64_t secondsSince1970) {
  const std::time_t time = static_cast<std::time_t>(secondsSince1970);
  std::tm local{};
  localtime_r(&time, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
  return text;
}

void ProgressPrinter::onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) {
  // Only the first error is kept, so a later report cannot hide what failed; a finish is
  // overwritten by each later one.
  if (state == TaskState::Error && !error_) error_ = detailedState;
  if (state == TaskState::Finished) finished_ = detailedState;
  if (detailedState == DetailedState::PreparingUpdatedKey) {
    if (onKey) onKey(object.asString());
  }
  auto file = object.asObject<TransferFileState>();
  if (state != TaskState::Transferring || !file) return;
  if (detailedState == DetailedState::TransferringStartNewFile || detailedState == DetailedState::TransferringResume)
    started_.insert(file.get());
  if (detailedState == DetailedState::TransferringActive) {
    moved_ = true;
    // Set once, until restartClock() clears it.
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

void ProgressPrinter::endBar() {
  if (!barShown_) return;
  out_ << std::endl;
  barShown_ = false;
}

void ProgressPrinter::drawBar(const TransferFileState& current) {
  // The other files are summed once per file, not at every report: a
  // list may have thousands.
  if (&current != barFile_) {
    barFile_ = &current;
    total_ = 0;
    others_ = 0;
    for (const auto& file : list()) {
      // Files of unknown size count in neither the total nor the done bytes.
      if (file->totalSize() == TransferFileState::kUnknownSize) continue;
      total_ += file->totalSize();
      if (file.get() != &current) others_ += std::min(file->transferSize(), file->totalSize());
    }
  }
  const std::uint64_t total = total_;
  const std::uint64_t done = others_ + std::min(current.transferSize(), current.totalSize());
  // An empty total reads as 100%; 150 of 600 bytes gives 25, and 25 * 30 / 100 fills 7 cells.
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  // Redraws only when the percentage or the file changes, not at every report.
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

}  // namespace command
}  // namespace fv
