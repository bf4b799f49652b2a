#pragma once
// Test support for the social-network client (not part of the library).

#include <string>

#include "platform/core/Error.h"

namespace fvtest {

// "name: reason" of the platform exception `call` raises, or "" when it
// raises none.
template <class F>
std::string raised(F&& call) {
  try {
    call();
  } catch (const platform::Exception& e) {
    return e.name() + ": " + e.reason();
  }
  return "";
}

}  // namespace fvtest
