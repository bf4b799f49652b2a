/*
 * Forms the reason text of a database failure and logs it as "<name>: <reason>"; no exception is
 * thrown, so the caller sees the failure only through its own result.
 */
#include "data/db/DBException.h"

#include "platform/core/Format.h"
#include "platform/core/Log.h"

namespace fv {

void DBException::throwSQLiteException(long code, const std::string& fileFunctionLine) {
  throwWithName(kName, platform::format("SQLite : %d : %@", code, fileFunctionLine));
}

void DBException::throwInvalidArgument(const std::string& what) {
  throwWithName(kName, platform::format("Invalid Argument : %@", what));
}

void DBException::throwWithName(const std::string& name, const std::string& reason, const platform::Dictionary&) {
  platform::logf("%@: %@", name, reason);
}

std::string DBException::fileFunctionLine(const std::source_location& where) {
  std::string file = where.file_name();
  // Keeps only what follows the last '/', so "a/b/DeviceDB.cpp" becomes "DeviceDB.cpp"; a name
  // with no '/' stays whole.
  if (auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
  return platform::format("[%@ %s(%d)]", file, where.function_name(), where.line());
}

}  // namespace fv
