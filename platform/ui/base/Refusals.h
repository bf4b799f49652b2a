#pragma once
// Refusals are what the interface kit declines to do where the phone
// platform would crash or quietly lose a screen: presenting while another
// presentation is shown or under way, pushing a screen that is already on a
// navigation stack, table updates whose row counts disagree with the data
// source. Each is logged as one line and kept, so that a test (through the
// driver) can list them and fail on any it did not expect. Any thread.

#include <string>
#include <vector>

namespace platform {

// Logs "Refused: <what>" and keeps `what`.
void recordRefusal(std::string what);
std::vector<std::string> interfaceRefusals();
void clearInterfaceRefusals();

}  // namespace platform
