/*
 * Hands out one photo library per sandbox through a function-local PerSandbox holder.
 */
#include "data/library/SharedLibrary.h"

#include "data/base/PerSandbox.h"

namespace fv {

std::shared_ptr<platform::PhotoLibrary> sharedLibrary() {
  static PerSandbox<platform::PhotoLibrary> libraries;
  return libraries.instance();
}

}  // namespace fv
