#pragma once
// TransferMode is the kind of transfer session: the same numbers tag the
// session's task listeners and name the mode in the history ("NONE",
// "SEND_TO_DEVICES", "UPLOAD_TO_SERVER", "RECEIVE").

#include <cstdint>
#include <iosfwd>

namespace fv {

enum class TransferMode : std::int32_t {
  None = 0,
  SendToDevices = 1,
  UploadToServer = 2,
  Receive = 3,
};

constexpr int code(TransferMode mode) { return static_cast<int>(mode); }

// The history's name of the mode.
std::ostream& operator<<(std::ostream& out, TransferMode mode);

}  // namespace fv
