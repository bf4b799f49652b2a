/*
 * Turns numeric state and detailed-state codes into their stored names, and lets both enums print
 * themselves. A code without a name prints as its bare number. The int lookups accept any number,
 * because a code read back from history need not be one the enums define.
 */
#include "engine/TaskState.h"

#include <array>
#include <ostream>

namespace fv {

std::optional<std::string> stateName(int state) {
  // Casting any int to this enum is allowed because its underlying type is int. A value that
  // matches no case, such as 3 or 102, leaves the switch and gets nullopt.
  switch (TaskState(state)) {
    case TaskState::Unknown: return "UNKNOWN";
    case TaskState::Finished: return "FINISHED";
    case TaskState::Error: return "ERROR";
    case TaskState::Preparing: return "PREPARING";
    case TaskState::Transferring: return "TRANSFERRING";
  }
  return std::nullopt;
}

std::optional<std::string> detailedStateName(int detailedState) {
  // The misspelling of code 6 is the name other builds store and show.
  static constexpr std::array<const char*, 10> kBase = {
      "FINISHED_SUCCESS",        "FINISHED_CANCEL",   "FINISHED_ERROR",
      "ERROR_UNKNOWN",           "ERROR_SERVER_WRONG_PROTOCOL",
      "ERROR_SERVER_NETWORK",    "ERROR_SERVER_AUTHENTICATAION",
      "ERROR_NEED_UPDATE",       "ERROR_NO_EXIST_KEY", "ERROR_SEND_KEY_FAILED",
  };
  // Index i of this table is detailed code 100 + i, so its order must follow the enum from
  // PreparingRequestKey (100) to ErrorFileReadFailed (122).
  static constexpr std::array<const char*, 23> kTransfer = {
      "PREPARING_REQUEST_KEY",       "PREPARING_UPDATED_KEY",      "PREPARING_REQUEST_MODE",
      "PREPARING_UPDATED_MODE",      "PREPARING_UPDATED_FILE_LIST", "PREPARING_WAIT_NETWORK",
      "TRANSFERRING_UNKNOWN",        "TRANSFERRING_ACTIVE",        "TRANSFERRING_PASSIVE",
      "TRANSFERRING_START_NEW_FILE", "TRANSFERRING_END_FILE",      "TRANSFERRING_RESUME",
      "TRANSFERRING_PAUSE",          "ERROR_WRONG_KEY",            "ERROR_NO_REQUEST",
      "ERROR_WRONG_FILE_LIST",       "ERROR_FILE_NETWORK",         "ERROR_FILE_WRONG_PROTOCOL",
      "ERROR_FILE_DISK_NOT_MOUNTED", "ERROR_FILE_NO_DOWNLOAD_PATH", "ERROR_FILE_NO_DISK_SPACE",
      "ERROR_FILE_WRITE_FAILED",     "ERROR_FILE_READ_FAILED",
  };
  // Codes 0 to 9 are their own index into kBase.
  if (detailedState >= 0 && detailedState < static_cast<int>(kBase.size())) return kBase[detailedState];
  // Shifts the second range down to a table index: 107 becomes 7, "TRANSFERRING_ACTIVE". Codes 10
  // to 99 give a negative t and 123 gives 23, so both fall through to nullopt.
  const int t = detailedState - 100;
  if (t >= 0 && t < static_cast<int>(kTransfer.size())) return kTransfer[t];
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, TaskState state) {
  // An enum value outside the named ranges still prints, as the number code() gives.
  if (auto name = stateName(state)) return out << *name;
  return out << code(state);
}

std::ostream& operator<<(std::ostream& out, DetailedState detailedState) {
  if (auto name = detailedStateName(detailedState)) return out << *name;
  return out << code(detailedState);
}

}  // namespace fv
