#pragma once
// What the roads that end in a transfer share (TransferRoads.cpp): how such
// a road is judged (every file succeeded; or, stopped on either side, what
// moved before the stop succeeded and the rest was cancelled, or an alert
// said so when no result was left to show), and their first steps, where an
// alert on the way is an error of the road.

#include <memory>
#include <string>
#include <vector>

#include "platform/core/Result.h"
#include "roads/Roads.h"

namespace fv {
class SendTo;
class UploadToServerResult;
}  // namespace fv

namespace roads {

enum class TransferEnd { EveryFileSucceeded, Stopped };

// Prints the report and the "done:" line; answers how the road ended.
RoadEnd endOfTransfer(RoadCall& call, const platform::Result<RoadReport>& report, TransferEnd expected);

// On a send screen that is to show a key: waits for it, prints "key: <key>",
// and goes on until every file has gone.
RoadEnd sendTheShownKey(RoadCall& call, RoadReport& report);

// The sender's road to the send screen showing the key of `entries`.
platform::Result<std::shared_ptr<fv::SendTo>> sendScreenWithKey(RoadCall& call, const std::vector<std::string>& entries,
                                                                RoadReport& report);

// The sender's road, Upload on the send screen, to the upload's result
// showing the parked key of `entries`.
platform::Result<std::shared_ptr<fv::UploadToServerResult>> uploadResultScreen(
    RoadCall& call, const std::vector<std::string>& entries, RoadReport& report);

// The receiver's road to the receive screen.
platform::Status receiveScreen(RoadCall& call, RoadReport& report);

}  // namespace roads
