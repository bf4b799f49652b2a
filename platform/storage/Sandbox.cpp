#include "platform/storage/Sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/core/Mutex.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/SecureStore.h"
#include "platform/storage/UserDefaults.h"

namespace platform {

namespace {

// Never destroyed: background queues may still ask for the current sandbox
// while the process runs its static destructors.
Mutex& currentMutex() {
  static auto* m = new Mutex();
  return *m;
}

std::shared_ptr<Sandbox>& currentSandbox() {
  static auto* sandbox = new std::shared_ptr<Sandbox>();
  return *sandbox;
}

std::string defaultRoot() {
  if (const char* home = std::getenv("FERROVANE_HOME"); home && *home) return home;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::string(data) + "/ferrovane";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/ferrovane";
  return "/tmp/ferrovane-" + std::to_string(::getuid());
}

}  // namespace

std::shared_ptr<Sandbox> Sandbox::create(std::string rootDirectory) {
  return std::shared_ptr<Sandbox>(new Sandbox(std::move(rootDirectory)));
}

// Out of line: the members' types are complete here.
Sandbox::Sandbox(std::string root) : root_(std::move(root)) {}
Sandbox::~Sandbox() = default;

std::string Sandbox::directory(const char* relative) const {
  // Only the owner may look into the sandbox (it holds device credentials,
  // keys and links), and the directories inside are the owner's too. A root
  // that exists is left as its owner has it: every writer of the sandbox's
  // own files asks for its folder here first, so none makes the root with
  // wider rights.
  if (!FileManager::isDirectory(root_)) (void)FileManager::createDirectory(root_, Intermediates::Create, 0700);
  std::string path = root_ + "/" + relative;
  if (!FileManager::isDirectory(path)) (void)FileManager::createDirectory(path, Intermediates::Create, 0700);
  return path;
}

std::string Sandbox::documentsDirectory() const { return directory("Documents"); }
std::string Sandbox::libraryDirectory() const { return directory("Library"); }
std::string Sandbox::cachesDirectory() const { return directory("Library/Caches"); }
std::string Sandbox::applicationSupportDirectory() const { return directory("Library/Application Support"); }
std::string Sandbox::preferencesDirectory() const { return directory("Library/Preferences"); }
std::string Sandbox::temporaryDirectory() const { return directory("tmp"); }

UserDefaults& Sandbox::userDefaults() {
  MutexLock lock(mutex_);
  if (!userDefaults_) userDefaults_ = std::make_unique<UserDefaults>(preferencesDirectory() + "/defaults.plist");
  return *userDefaults_;
}

SecureStore& Sandbox::secureStore() {
  MutexLock lock(mutex_);
  if (!secureStore_) secureStore_ = std::make_unique<SecureStore>(directory("Library/SecureStore") + "/items.plist");
  return *secureStore_;
}

std::shared_ptr<Sandbox> Sandbox::current() {
  MutexLock lock(currentMutex());
  auto& sandbox = currentSandbox();
  if (!sandbox) sandbox = create(defaultRoot());
  return sandbox;
}

std::shared_ptr<Sandbox> Sandbox::setCurrent(std::shared_ptr<Sandbox> sandbox) {
  MutexLock lock(currentMutex());
  std::swap(currentSandbox(), sandbox);
  return sandbox;
}

ScopedTemporarySandbox::ScopedTemporarySandbox() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "ferrovane-sandbox-XXXXXX").string();
  if (ec) pattern = "/tmp/ferrovane-sandbox-XXXXXX";
  // mkdtemp makes the directory owner-only, as a sandbox root should be.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary sandbox in " + pattern);
  sandbox_ = Sandbox::create(pattern);
  previous_ = Sandbox::setCurrent(sandbox_);
}

ScopedTemporarySandbox::~ScopedTemporarySandbox() {
  Sandbox::setCurrent(std::move(previous_));
  const std::string root = sandbox_->homeDirectory();
  // The sandbox flushes its preferences as it goes; only then is the tree
  // removed.
  sandbox_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace platform
