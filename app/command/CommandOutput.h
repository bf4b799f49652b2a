#pragma once
// What every command prints, in one voice: counts, sizes and times as the
// application's screens say them, names from the other side escaped for a
// terminal, and a task's progress as it reports it (the key, each file as it
// ends, one redrawn bar on a terminal).
//
// Easy to get wrong: whatever another device or a server named reaches a
// terminal only through printable().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "data/prefs/PrefValue.h"
#include "engine/TaskDelegate.h"
#include "engine/TaskState.h"
#include "engine/TransferFileState.h"
#include "engine/TransferFileStateEx.h"
#include "platform/core/Clock.h"
#include "platform/core/SizeText.h"

namespace fv::command {

// A size as the application's screens and the pages state it, so that one
// file reads the same everywhere.
using platform::sizeText;

// "1 file", "3 files".
std::string filesText(std::size_t count);

// What a sender named, fit for a terminal: control characters and the
// marks that change the direction of text (which make "exe.txt" of
// "photo\u202etxt.exe") escaped.
std::string printable(const std::string& text);

// A time in seconds since 1970 as local time.
std::string timeText(std::int64_t secondsSince1970);

// The options of the command's tasks: the application's, with the received
// files going where the command says.
class CommandValue : public PrefValue {
 public:
  explicit CommandValue(std::string downloadPath) : downloadPath_(std::move(downloadPath)) {}
  OptionalText getDownloadPath() const override { return downloadPath_; }

 private:
  std::string downloadPath_;
};

// Follows a task's reports: the key, the files as they end, and a progress
// bar on a terminal.
class ProgressPrinter : public TaskDelegate {
 public:
  ProgressPrinter(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

  void onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) override;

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
  void endBar();

 private:
  void drawBar(const TransferFileState& current);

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

}  // namespace fv::command
