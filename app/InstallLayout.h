#pragma once
// Where an installed program finds what the build put beside it: cmake
// --install lays out <prefix>/bin/<program> and
// <prefix>/share/ferrovane/resources; a program run from the build tree
// uses the build's own folder.

#include <string>

namespace fv {

// The installed resources folder when the running program is an installed
// one (the folder holds the information dictionary), else `builtIn`.
std::string uiResourcesDirectory(const std::string& builtIn);

}  // namespace fv
