/*
 * Implements the text accessors of TransferFileState. Each one copies the value in or out while
 * holding mutex_, so a reader on another thread gets a whole string; the byte counts stay in
 * atomics and need no lock.
 */
#include "engine/TransferFileState.h"

#include "platform/core/Format.h"
#include "platform/core/Mutex.h"

namespace fv {

TransferFileState::TransferFileState(std::string name, std::optional<std::string> path,
                                     std::optional<platform::Asset> asset)
    : name_(std::move(name)), path_(std::move(path)), asset_(std::move(asset)) {}

std::string TransferFileState::name() const {
  platform::MutexLock lock(mutex_);
  return name_;
}

void TransferFileState::setName(std::string name) {
  platform::MutexLock lock(mutex_);
  name_ = std::move(name);
}

std::optional<std::string> TransferFileState::path() const {
  platform::MutexLock lock(mutex_);
  return path_;
}

void TransferFileState::setPath(std::optional<std::string> path) {
  platform::MutexLock lock(mutex_);
  path_ = std::move(path);
}

std::optional<platform::Asset> TransferFileState::asset() const {
  platform::MutexLock lock(mutex_);
  return asset_;
}

// The name and the two sizes are read one after another, so they need not come from the same
// instant. An unknown total prints as the all-ones maximum.
std::string TransferFileState::description() const {
  return platform::format("%@ %llu/%llu", name(), transferSize(), totalSize());
}

}  // namespace fv
