#pragma once
// DBException is the error hook of the device and friend databases: it
// forms the reason of a failure ("SQLite : <code> : <where>" or
// "Invalid Argument : <what>") and logs it under the name "DBException".
// Despite the names of its methods nothing is thrown: a database call that
// failed is seen by its caller only in its result.

#include <source_location>
#include <string>

#include "platform/core/Value.h"

namespace fv {

class DBException {
 public:
  DBException() = delete;

  static constexpr const char* kName = "DBException";

  static void throwSQLiteException(long code, const std::string& fileFunctionLine);
  static void throwInvalidArgument(const std::string& what);
  static void throwWithName(const std::string& name, const std::string& reason,
                            const platform::Dictionary& userInfo = {});

  // "[<source file name> <function>(<line>)]".
  static std::string fileFunctionLine(const std::source_location& where = std::source_location::current());
};

}  // namespace fv
