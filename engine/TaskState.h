#pragma once
// The state and detailed-state codes every engine task reports, with their
// names. The codes are the system's shared vocabulary: the transfer session,
// the history database and the screens interpret, store and show them, so
// the numbers and names never change (codes that the engine never reports
// keep theirs too).
//
// `stateName`/`detailedStateName` answer the name of any code the engine
// defines, or nullopt; a task class answers only the codes it owns (see
// BaseTask::StateToString).

#include <optional>
#include <string>

namespace fv {

namespace TaskState {
inline constexpr int Unknown = 0;
inline constexpr int Finished = 1;
inline constexpr int Error = 2;
inline constexpr int Preparing = 100;
inline constexpr int Transferring = 101;
}  // namespace TaskState

namespace DetailedState {
inline constexpr int FinishedSuccess = 0;
inline constexpr int FinishedCancel = 1;
inline constexpr int FinishedError = 2;
inline constexpr int ErrorUnknown = 3;
inline constexpr int ErrorServerWrongProtocol = 4;
inline constexpr int ErrorServerNetwork = 5;
inline constexpr int ErrorServerAuthentication = 6;
inline constexpr int ErrorNeedUpdate = 7;
inline constexpr int ErrorNoExistKey = 8;
inline constexpr int ErrorSendKeyFailed = 9;
inline constexpr int PreparingRequestKey = 100;
inline constexpr int PreparingUpdatedKey = 101;
inline constexpr int PreparingRequestMode = 102;
inline constexpr int PreparingUpdatedMode = 103;
inline constexpr int PreparingUpdatedFileList = 104;
inline constexpr int PreparingWaitNetwork = 105;
inline constexpr int TransferringUnknown = 106;
inline constexpr int TransferringActive = 107;
inline constexpr int TransferringPassive = 108;
inline constexpr int TransferringStartNewFile = 109;
inline constexpr int TransferringEndFile = 110;
inline constexpr int TransferringResume = 111;
inline constexpr int TransferringPause = 112;
inline constexpr int ErrorWrongKey = 113;
inline constexpr int ErrorNoRequest = 114;
inline constexpr int ErrorWrongFileList = 115;
inline constexpr int ErrorFileNetwork = 116;
inline constexpr int ErrorFileWrongProtocol = 117;
inline constexpr int ErrorFileDiskNotMounted = 118;
inline constexpr int ErrorFileNoDownloadPath = 119;
inline constexpr int ErrorFileNoDiskSpace = 120;
inline constexpr int ErrorFileWriteFailed = 121;
inline constexpr int ErrorFileReadFailed = 122;
}  // namespace DetailedState

// "UNKNOWN", "FINISHED", "ERROR", "PREPARING", "TRANSFERRING".
std::optional<std::string> stateName(int state);
// "FINISHED_SUCCESS" ... "ERROR_FILE_READ_FAILED" for 0-9 and 100-122.
std::optional<std::string> detailedStateName(int detailedState);

}  // namespace fv
