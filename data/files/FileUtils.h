#pragma once
// FileUtils classifies files by type (the file-type code the whole system
// shares), sizes and counts them, deletes them with their cached thumbnails,
// removes directories left empty below the download directory, and names the
// thumbnails of history rows. Class methods only; safe from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/media/Image.h"

namespace fv {

// The file-type code.
namespace FileTypeCode {
inline constexpr int Unknown = 0;
inline constexpr int Audio = 1;
inline constexpr int Contact = 2;
inline constexpr int Image = 3;
inline constexpr int Video = 4;
inline constexpr int Document = 5;
inline constexpr int Directory = 6;
}  // namespace FileTypeCode

class FileUtils {
 public:
  FileUtils() = delete;

  // Directory when the path is one, else by the upper-cased extension;
  // Unknown for any other extension and for none.
  static int getFileTypeByPath(const std::string& path);
  // The last path component's extension, upper-cased ("" when it has none).
  static std::string getExtByPath(const std::string& path);

  // The type icon of a path: the directory icon for a directory, the icon of
  // an unrecognized file for everything else (this platform has no
  // document-interaction icons to offer for the other types). One shared
  // image per kind, made on first use.
  static std::shared_ptr<const platform::Image> getIconByPath(const std::string& path);

  // "<history thumbnails>/<key>_<name>.PNG". Every "/" of the key and of the
  // name becomes "..", so the file always lies directly in the history
  // thumbnail directory, whatever the key and name hold.
  static std::string genThumbFilePath(const std::string& key, const std::string& name);

  // Bytes of a file, or of everything below a directory; 0 when missing.
  // Symbolic links count as themselves and are not followed.
  static std::uint64_t getFileSize(const std::string& path);
  // 1 for a file, the files below a directory (an empty one counts 0), 0
  // when missing.
  static std::uint64_t getFileCount(const std::string& path);

  // Deletes the path (for images, videos and directories its cached
  // thumbnail first) when it exists and may be deleted; errors are ignored.
  static void deleteFile(const std::string& path);
  // Deletes the directory at `path` and then each parent while they are
  // empty, stopping at the first one that is not; never touches the
  // download directory or anything outside it.
  static void deleteEmptyDirs(const std::string& path);
};

}  // namespace fv
