#pragma once
// Sandbox is one application instance's private corner of the file system:
// a root directory holding Documents, Library (with Caches, Application
// Support and Preferences) and tmp, plus that instance's preferences and
// secure store. Several sandboxes can live side by side in one process (tests,
// the demo running two devices); two sandboxes with different roots share
// nothing.
//
// Code that has no sandbox handed to it uses `Sandbox::current()`, which a
// program or a test sets. Easy to get wrong: a reference obtained from the
// current sandbox (for example `UserDefaults::standard()`) belongs to that
// sandbox; hold the sandbox's shared pointer, not the reference, across a
// change of the current sandbox.

#include <memory>
#include <string>

#include "platform/core/Mutex.h"

namespace platform {

class UserDefaults;
class SecureStore;

class Sandbox {
 public:
  // Nothing is created until a directory is asked for.
  static std::shared_ptr<Sandbox> create(std::string rootDirectory);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Each directory getter creates its directory when missing.
  const std::string& homeDirectory() const { return root_; }
  std::string documentsDirectory() const;
  std::string libraryDirectory() const;
  std::string cachesDirectory() const;
  std::string applicationSupportDirectory() const;
  std::string preferencesDirectory() const;
  std::string temporaryDirectory() const;

  // This sandbox's preferences and secret store, created on first use.
  UserDefaults& userDefaults() EXCLUDES(mutex_);
  SecureStore& secureStore() EXCLUDES(mutex_);

  // The process-wide sandbox. Unless set, one rooted at $FERROVANE_HOME, or
  // else at $XDG_DATA_HOME/ferrovane (default ~/.local/share/ferrovane).
  static std::shared_ptr<Sandbox> current();
  // Installs `sandbox` as the current one and answers the previous one.
  static std::shared_ptr<Sandbox> setCurrent(std::shared_ptr<Sandbox> sandbox);

 private:
  explicit Sandbox(std::string root);
  std::string directory(const char* relative) const;

  const std::string root_;
  Mutex mutex_;
  std::unique_ptr<UserDefaults> userDefaults_ GUARDED_BY(mutex_);
  std::unique_ptr<SecureStore> secureStore_ GUARDED_BY(mutex_);
};

// A sandbox under a fresh unique temporary directory, current while this
// object lives; at the end the previous sandbox is current again and the
// directory is removed with everything in it.
class ScopedTemporarySandbox {
 public:
  ScopedTemporarySandbox();
  ~ScopedTemporarySandbox();
  ScopedTemporarySandbox(const ScopedTemporarySandbox&) = delete;
  ScopedTemporarySandbox& operator=(const ScopedTemporarySandbox&) = delete;

  Sandbox& sandbox() const { return *sandbox_; }
  const std::shared_ptr<Sandbox>& shared() const { return sandbox_; }

 private:
  std::shared_ptr<Sandbox> sandbox_;
  std::shared_ptr<Sandbox> previous_;
};

}  // namespace platform
