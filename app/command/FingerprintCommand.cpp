#include <ostream>

#include "app/TransferCommand.h"
#include "app/command/CommandOutput.h"
#include "data/prefs/PrefDeviceKeys.h"

// `ferrovane fingerprint`: this device's, to be read out to whoever pushes
// keys to it.

namespace fv {

ExitCode showFingerprint(const CommandOptions&, std::ostream& out, std::ostream& err) {
  auto fingerprint = ownFingerprint();
  if (!fingerprint) {
    err << "cannot make this device's key: " << command::printable(fingerprint.error().localizedDescription())
        << std::endl;
    return ExitCode::Failed;
  }
  out << "this device's fingerprint: " << *fingerprint << std::endl;
  return ExitCode::Success;
}

}  // namespace fv
