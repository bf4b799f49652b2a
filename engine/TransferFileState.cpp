#include "engine/TransferFileState.h"

#include "platform/core/Format.h"

namespace fv {

TransferFileState::TransferFileState(std::string name, std::optional<std::string> path,
                                     std::optional<platform::Asset> asset)
    : name_(std::move(name)), path_(std::move(path)), asset_(std::move(asset)) {}

std::string TransferFileState::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void TransferFileState::setName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

std::optional<std::string> TransferFileState::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void TransferFileState::setPath(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

std::optional<platform::Asset> TransferFileState::asset() const {
  std::lock_guard lock(mutex_);
  return asset_;
}

std::string TransferFileState::description() const {
  return platform::format("%@ %llu/%llu", name(), transferSize(), totalSize());
}

}  // namespace fv
