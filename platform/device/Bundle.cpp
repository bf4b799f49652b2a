/*
 * Bundle keeps an application bundle's information dictionary, localized strings and resource
 * directory behind one mutex. bundleWithPath() builds a bundle from a directory. It reads the
 * information file and the strings table when they exist, and it logs rather than fails when
 * either is unreadable. Each lookup of an absent information key or string is recorded once, so
 * callers can list what was asked for and missing. pathForResource() returns a path only when the
 * resolved file lies inside the resource directory.
 */
#include "platform/device/Bundle.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/storage/PropertyList.h"

namespace platform {

namespace {

// Refuses anything that could name another directory: empty, ".", "..", any slash, or an embedded
// NUL.
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Adds `key` to `keys` unless it is there already; the caller holds the lock.
void recordOnce(std::vector<std::string>& keys, std::string_view key) {
  // Linear search keeps the keys in first-seen order without duplicates.
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
}

std::optional<std::string> realPath(const std::string& path) {
  // With a null buffer, realpath allocates the result, which is copied and freed; a missing or
  // unresolvable path gives nullopt.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

Bundle& Bundle::main() {
  static Bundle bundle;
  return bundle;
}

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
  std::error_code ec;
  // The error_code overloads make a file system error count as "not a directory" instead of
  // throwing.
  if (path.empty() || !std::filesystem::is_directory(path, ec)) return nullptr;
  auto bundle = std::make_shared<Bundle>();
  bundle->setResourceDirectory(path);
  const std::string info = path + "/" + kBundleInfoFile;
  if (std::filesystem::exists(info, ec)) {
    // An unreadable information file leaves the dictionary empty; the bundle is still returned.
    if (auto read = readInfoFile(info); read.ok()) bundle->setInfoDictionary(std::move(read.value()));
    else logf("Bundle: %@", read.error().localizedDescription());
  }
  const std::string table = path + "/" + kBundleStringsTableFile;
  if (std::filesystem::exists(table, ec)) {
    const auto strings = PropertyList::readFile(table);
    if (strings && strings->isDictionary()) {
      bundle->setLocalizedStrings(strings->asDictionary());
    } else {
      logf("Bundle: unreadable strings table \"%@\": %@", table,
           strings ? std::string("not a dictionary") : strings.error().localizedDescription());
    }
  }
  return bundle;
}

Result<Dictionary> Bundle::readInfoFile(const std::string& path) {
  const auto read = PropertyList::readFile(path);
  std::string reason;
  // Only a readable dictionary returns early; every other case falls through to one error carrying
  // the reason and the path.
  if (!read) reason = read.error().localizedDescription();
  else if (!read->isDictionary()) reason = "the property list does not hold a dictionary";
  else return read->asDictionary();
  return Error("platform.Bundle", 1,
               {{"NSLocalizedDescription", format("unreadable information file \"%@\": %@", path, reason)},
                {"NSFilePath", path}});
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  MutexLock lock(mutex_);
  if (const Value* entry = info_.find(key)) return *entry;
  // The absent key is recorded, and an empty Value is returned.
  recordOnce(missingInfo_, key);
  return Value();
}

Dictionary Bundle::infoDictionary() const {
  MutexLock lock(mutex_);
  return info_;
}

void Bundle::setInfoDictionary(Dictionary info) {
  MutexLock lock(mutex_);
  info_ = std::move(info);
}

void Bundle::addInfoEntries(const Dictionary& entries) {
  MutexLock lock(mutex_);
  for (const auto& [key, value] : entries) info_.set(key, value);
}

std::vector<std::string> Bundle::missingInfoKeys() const {
  MutexLock lock(mutex_);
  return missingInfo_;
}

void Bundle::clearMissingInfoKeys() {
  MutexLock lock(mutex_);
  missingInfo_.clear();
}

std::string Bundle::localizedString(std::string_view key, std::string_view defaultValue) const {
  {
    MutexLock lock(mutex_);
    // Only string entries count; a non-string entry is treated as missing.
    if (const Value* text = strings_.find(key); text && text->isString()) return text->asString();
    recordOnce(missing_, key);
  }
  // With no default, the key itself is returned: key "Hello" gives "Hello".
  return std::string(defaultValue.empty() ? key : defaultValue);
}

void Bundle::setLocalizedStrings(Dictionary table) {
  MutexLock lock(mutex_);
  strings_ = std::move(table);
}

bool Bundle::hasLocalizedString(std::string_view key) const {
  MutexLock lock(mutex_);
  const Value* text = strings_.find(key);
  return text && text->isString();
}

std::vector<std::string> Bundle::missingLocalizedKeys() const {
  MutexLock lock(mutex_);
  return missing_;
}

void Bundle::clearMissingLocalizedKeys() {
  MutexLock lock(mutex_);
  missing_.clear();
}

std::string Bundle::resourceDirectory() const {
  MutexLock lock(mutex_);
  return resources_;
}

void Bundle::setResourceDirectory(std::string directory) {
  MutexLock lock(mutex_);
  resources_ = std::move(directory);
  images_.clear();
}

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view type) const {
  std::string file(name);
  if (!type.empty()) file.append(".").append(type);
  // Both the bare name and the joined file name are checked: name "a" with type "../x" gives
  // "a.../x", which holds a slash and is refused.
  if (!isPlainFileName(name) || !isPlainFileName(file)) {
    logf("Bundle: refused resource name \"%@\"", file);
    return std::nullopt;
  }
  // Copied under the lock, so the file system work below runs without holding it.
  const std::string directory = resourceDirectory();
  if (directory.empty()) return std::nullopt;
  const auto root = realPath(directory);
  const auto resolved = realPath(directory + "/" + file);
  // A resource that does not exist fails realpath and gives nullopt.
  if (!root || !resolved) return std::nullopt;
  // Compares resolved real paths, so a symlink leading outside is refused; the trailing "/" stops
  // root "/res" from matching "/resources/x".
  if (!resolved->starts_with(*root + "/")) {
    logf("Bundle: refused resource \"%@\" outside the resource directory", file);
    return std::nullopt;
  }
  // Returns the path as built from the directory, not the resolved one.
  return directory + "/" + file;
}

}  // namespace platform
