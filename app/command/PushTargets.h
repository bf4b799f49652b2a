#pragma once
// The device a send pushes its key to (--to): found by the name the send
// screen gives it, or by its id, among the devices nearby and those this
// device knows; and whether its public key is still the one this home
// pinned for it.

#include <optional>
#include <ostream>
#include <string>

#include "app/TransferCommand.h"
#include "engine/PeerDeviceInfo.h"

namespace fv::command {

// A device as the send screen names it: "Profile (Device)", or whichever
// of the two it has.
std::string deviceLabel(const PeerDeviceInfo& device);

// The device `named` names among those nearby and the one with that id;
// none, with the reason on `err`, when no device or several do.
std::optional<PeerDeviceInfo> findPushTarget(const std::string& named, const CommandOptions& options,
                                             std::ostream& out, std::ostream& err);

// Whether an encrypted key may be pushed to `target`: the public key the
// server offers for it is the one this home pinned (or the first one seen,
// or one the person accepted, pinned now). Otherwise nothing is pushed and
// `err` says why, with both fingerprints when the key changed.
bool pushTargetTrusted(const PeerDeviceInfo& target, const CommandOptions& options, std::ostream& err);

}  // namespace fv::command
