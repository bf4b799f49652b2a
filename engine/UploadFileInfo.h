#pragma once
// UploadFileInfo is one file an upload task is asked to send: the name it is
// announced by on the wire, and where its bytes come from, either a path or
// a photo-library item (exactly one of the two). A plain value.

#include <optional>
#include <string>

#include "platform/media/PhotoLibrary.h"

namespace fv {

class UploadFileInfo {
 public:
  UploadFileInfo(std::string name, std::string filePath) : name_(std::move(name)), path_(std::move(filePath)) {}
  UploadFileInfo(std::string name, platform::Asset fileAsset) : name_(std::move(name)), asset_(std::move(fileAsset)) {}

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::optional<std::string>& path() const { return path_; }
  void setPath(std::optional<std::string> path) { path_ = std::move(path); }
  const std::optional<platform::Asset>& asset() const { return asset_; }
  void setAsset(std::optional<platform::Asset> asset) { asset_ = std::move(asset); }

 private:
  std::string name_;
  std::optional<std::string> path_;
  std::optional<platform::Asset> asset_;
};

}  // namespace fv
