#pragma once
// How a road that ends in a transfer's result screen is judged: every file
// succeeded, or (a transfer stopped on either side) what moved before the
// stop succeeded and the rest was cancelled, or an alert said so when no
// result was left to show. Prints the report and the "done:" line.

#include "platform/core/Result.h"
#include "ui/testing/Roads.h"

namespace fvtest {

enum class TransferEnd { EveryFileSucceeded, Stopped };

RoadEnd endOfTransfer(RoadCall& call, const platform::Result<RoadReport>& report, TransferEnd expected);

}  // namespace fvtest
