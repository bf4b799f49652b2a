#pragma once
// The photo-library object the application shares: made once, on first use
// (from any thread), for the current sandbox. The resend builder looks its
// assets up here; code that needs a library of its own makes one.
//
// Easy to get wrong: in the application there is one sandbox and so one
// object for the whole process; where the current sandbox changes (tests),
// the next call answers a fresh object for the new sandbox.

#include <memory>

#include "platform/media/PhotoLibrary.h"

namespace fv {

std::shared_ptr<platform::PhotoLibrary> sharedLibrary();

}  // namespace fv
