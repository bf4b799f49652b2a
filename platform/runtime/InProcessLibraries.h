#pragma once
// InProcessLibraries stands in for the platform's frameworks, which have no
// files on this machine: a library is registered under the path its binary
// would have (frameworkBinaryPath("Security")) with its exported symbols, and
// a run-time loader asks here before it opens a file. A library may be
// present only while some fact holds (an optional provider is installed).
// Safe from any thread.
//
// Easy to get wrong: a symbol is an address together with what it points to,
// and callers may only read it as that kind: a Function is a C function
// pointer, Data the address of a variable, a Class points to the ClassFactory
// that makes the class's shared instance, a String to a std::string. Every
// pointed-to object must live as long as the process (a function-local
// static of the registering code).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/Mutex.h"
#include "platform/core/Value.h"

namespace platform {

// Where the platform keeps a framework's binary; filled with the name twice.
inline constexpr const char* kFrameworkPathTemplate = "/System/Library/Frameworks/%@.framework/%@";
// The symbol of a class, filled with the class name.
inline constexpr const char* kClassSymbolFormat = "OBJC_CLASS_$_%@";

std::string frameworkBinaryPath(std::string_view name);

// Makes (or answers) the shared instance of a stand-in class; null when the
// class has none to offer at the moment.
using ClassFactory = std::function<std::shared_ptr<Object>()>;

struct InProcessSymbol {
  enum class Kind { Function, Data, Class, String };

  Kind kind = Kind::Data;
  const void* address = nullptr;

  template <class R, class... Args>
  static InProcessSymbol function(R (*fn)(Args...)) {
    return {Kind::Function, reinterpret_cast<const void*>(fn)};
  }
  static InProcessSymbol data(const void* variable) { return {Kind::Data, variable}; }
  static InProcessSymbol classFactory(const ClassFactory* factory) { return {Kind::Class, factory}; }
  static InProcessSymbol string(const std::string* text) { return {Kind::String, text}; }
};

struct InProcessLibrary {
  std::map<std::string, InProcessSymbol, std::less<>> symbols;
  // The library is there only while this answers true; always without one.
  std::function<bool()> isAvailable;
};

class InProcessLibraries {
 public:
  static InProcessLibraries& shared();

  InProcessLibraries() = default;
  InProcessLibraries(const InProcessLibraries&) = delete;
  InProcessLibraries& operator=(const InProcessLibraries&) = delete;

  // Registers the library at `path`, replacing one registered there before.
  void add(std::string path, InProcessLibrary library) EXCLUDES(mutex_);
  void remove(std::string_view path) EXCLUDES(mutex_);
  // The library at `path` when one is registered and available now.
  std::shared_ptr<const InProcessLibrary> find(std::string_view path) const;

 private:
  mutable Mutex mutex_;
  std::map<std::string, std::shared_ptr<const InProcessLibrary>, std::less<>> libraries_ GUARDED_BY(mutex_);
};

}  // namespace platform
