#pragma once
// ScopedEnvironment sets (or unsets) one environment variable while it
// lives and puts back what was there, so that a test that reads settings
// from the environment leaves the process as it found it. Not for tests
// that run threads reading the environment meanwhile (setenv is not
// thread-safe).

#include <cstdlib>
#include <optional>
#include <string>

namespace fvtest {

class ScopedEnvironment {
 public:
  // `value` nothing: the variable is unset while the object lives.
  ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace fvtest
