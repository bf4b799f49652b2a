#pragma once
// AnyFileInfo is one entry of the document browser on its way to the send
// screen and the session's file list: a file or a directory with its name,
// path, modification date, file-type code and selection. A file has its own
// size and a count of 1; a directory's total size and file count are worked
// out once, when first asked for, since walking a large tree takes time.
//
// A value of one thread at a time (the browser's, then the send screen's).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Date.h"
#include "platform/media/Image.h"

namespace fv {

class AnyFileInfo {
 public:
  // initWithName:initWithPath: reads the item's attributes at `path`.
  AnyFileInfo(std::string name, std::string path);

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& path() const { return path_; }
  void setPath(std::string path) { path_ = std::move(path); }
  // When the record was made; none when the item could not be read.
  const std::optional<platform::Date>& modifiedDate() const { return modifiedDate_; }
  // The file-type code (FileTypeCode; Directory for a directory).
  int filetype() const { return filetype_; }

  // Bytes (of everything below, for a directory).
  std::int64_t getFileSize();
  // 1 for a file; the files below a directory.
  int getFileCount();

  bool isSelected() const { return selected_; }
  void setSelected(bool selected) { selected_ = selected; }
  // Flips the selection; answers the new state.
  bool toggleSelect() { return selected_ = !selected_; }

  // Never filled by the browser: its rows take pictures from the thumbnail
  // loader.
  const std::shared_ptr<const platform::Image>& thumbnail() const { return thumbnail_; }
  void setThumbnail(std::shared_ptr<const platform::Image> image) { thumbnail_ = std::move(image); }

 private:
  bool isDirectory() const;

  std::string name_;
  std::string path_;
  std::optional<platform::Date> modifiedDate_;
  int filetype_ = 0;
  std::int64_t fileSize_ = 0;
  int fileCount_ = 0;
  bool sizeComputed_ = false;
  bool countComputed_ = false;
  bool selected_ = false;
  std::shared_ptr<const platform::Image> thumbnail_;
};

}  // namespace fv
