#pragma once
// The text the tag manager logs for an exception it caught: a platform
// exception's reason, a standard exception's what(), and "an object that is
// not an exception" for anything else thrown.

#include <string>

namespace fv {

// Call only inside a catch block.
std::string descriptionOfCurrentException();

}  // namespace fv
