#pragma once
// The English texts of the keys that the services of transfer/ show (their
// alerts, sheets and notifications), for the application's strings table:
// the program merges them into the main bundle's table at start-up.

#include "platform/core/Value.h"

namespace fv {

platform::Dictionary transferEnglishStrings();

}  // namespace fv
