#pragma once
// The state and detailed-state codes every engine task reports, with their
// names. The codes are the system's shared vocabulary: the transfer session,
// the history database and the screens interpret, store and show them, so
// the numbers (on the wire and in stored history) and the names never
// change; codes the engine never reports keep theirs too.
//
// Easy to get wrong: a stored code may be any number, so the name lookups
// that take a plain int answer nullopt for a number without a name. A task
// class names only the codes it owns (see BaseTask::StateToString).

#include <iosfwd>
#include <optional>
#include <string>

namespace fv {

// First argument of every report.
enum class TaskState : int {
  Unknown = 0,
  Finished = 1,
  Error = 2,
  Preparing = 100,
  Transferring = 101,
};

// Second argument of every report.
enum class DetailedState : int {
  FinishedSuccess = 0,
  FinishedCancel = 1,
  FinishedError = 2,
  ErrorUnknown = 3,
  ErrorServerWrongProtocol = 4,
  ErrorServerNetwork = 5,
  ErrorServerAuthentication = 6,
  ErrorNeedUpdate = 7,
  ErrorNoExistKey = 8,
  ErrorSendKeyFailed = 9,
  PreparingRequestKey = 100,
  PreparingUpdatedKey = 101,
  PreparingRequestMode = 102,
  PreparingUpdatedMode = 103,
  PreparingUpdatedFileList = 104,
  PreparingWaitNetwork = 105,
  TransferringUnknown = 106,
  TransferringActive = 107,
  TransferringPassive = 108,
  TransferringStartNewFile = 109,
  TransferringEndFile = 110,
  TransferringResume = 111,
  TransferringPause = 112,
  ErrorWrongKey = 113,
  ErrorNoRequest = 114,
  ErrorWrongFileList = 115,
  ErrorFileNetwork = 116,
  ErrorFileWrongProtocol = 117,
  ErrorFileDiskNotMounted = 118,
  ErrorFileNoDownloadPath = 119,
  ErrorFileNoDiskSpace = 120,
  ErrorFileWriteFailed = 121,
  ErrorFileReadFailed = 122,
};

// The number a code has on the wire and in stored history.
constexpr int code(TaskState state) { return static_cast<int>(state); }
constexpr int code(DetailedState detailedState) { return static_cast<int>(detailedState); }

// "UNKNOWN", "FINISHED", "ERROR", "PREPARING", "TRANSFERRING".
std::optional<std::string> stateName(int state);
inline std::optional<std::string> stateName(TaskState state) { return stateName(code(state)); }
// "FINISHED_SUCCESS" ... "ERROR_FILE_READ_FAILED" for 0-9 and 100-122.
std::optional<std::string> detailedStateName(int detailedState);
inline std::optional<std::string> detailedStateName(DetailedState detailedState) {
  return detailedStateName(code(detailedState));
}

// The name, or the number of a code without one.
std::ostream& operator<<(std::ostream& out, TaskState state);
std::ostream& operator<<(std::ostream& out, DetailedState detailedState);

}  // namespace fv
