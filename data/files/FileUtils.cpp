/*
 * Classifies paths into the shared file-type codes, sums sizes and counts over directory trees,
 * draws the two type icons, deletes files together with their cached thumbnails, and prunes empty
 * directories below the download directory. Classification checks the disk for a directory first,
 * then looks the upper-cased extension up in a fixed table. getFileSize and getFileCount share one
 * iterative tree walk and differ only in what each non-directory contributes. Thumbnail locations
 * come from ThumbUtils::getPath, and the upper bound for pruning comes from
 * PrefManager::getDownloadPath.
 */
#include "data/files/FileUtils.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "data/base/InternalStorageUtils.h"
#include "data/base/PathUtils.h"
#include "data/prefs/PrefManager.h"
#include "data/files/ThumbUtils.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/storage/FileManager.h"

namespace fv {

using platform::FileManager;

namespace {

// Extensions must be written upper-case, because lookups compare against the upper-cased extension
// exactly.
struct TypeByExtensions {
  int code;
  std::initializer_list<std::string_view> extensions;
};

// "APPLE LOSSLESS" can match because the extension is everything after the last dot, spaces
// included.
const TypeByExtensions kTypes[] = {
    {FileTypeCode::Audio, {"MP3", "WAV", "AAC", "APPLE LOSSLESS", "AA", "AAX", "AIFF"}},
    {FileTypeCode::Contact, {"VCF"}},
    {FileTypeCode::Image, {"JPG", "TIFF", "GIF", "PNG", "BMP"}},
    {FileTypeCode::Video, {"M4R", "MOV", "MP4"}},
    {FileTypeCode::Document,
     {"DOC", "DOCX", "HTM", "HTML", "PDF", "PPT", "PPTX", "TXT", "XLS", "XLSX", "KEY", "NUMBERS", "PAGES", "RTF"}},
};

// Trailing slashes are dropped first, so "/x/dir/" gives "dir". The size > 1 guard keeps a lone
// "/", which then yields "".
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Sum over everything below `path` (the item itself included), walking
// directories without following links.
template <class PerFile>
std::uint64_t sumBelow(const std::string& path, PerFile perFile) {
  auto top = FileManager::attributes(path);
  // A missing path sums to 0.
  if (!top) return 0;
  // A path that is not a directory is summed as that single item.
  if (top->type != platform::FileType::Directory) return perFile(*top);
  std::uint64_t total = 0;
  // An explicit stack replaces recursion, so deep trees cannot exhaust the call stack. The visit
  // order does not matter for a sum.
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    const std::string directory = std::move(pending.back());
    pending.pop_back();
    auto entries = FileManager::entriesOfDirectory(directory);
    // A directory that cannot be listed is skipped silently and contributes nothing.
    if (!entries) continue;
    for (const auto& entry : *entries) {
      // Directories contribute only through what they contain, so an empty one adds 0 to both size
      // and count.
      if (entry.attributes.type == platform::FileType::Directory) {
        pending.push_back(directory + "/" + entry.name);
      } else {
        total += perFile(entry.attributes);
      }
    }
  }
  return total;
}

// The two type icons, drawn rather than shipped: a sheet of paper for an
// unrecognized file and a folder for a directory, 48 pixels square.
constexpr int kIconSide = 48;

// Returns nullptr when the bitmap cannot be made. Each shape is an outline rectangle with its fill
// inset by 2 pixels. The folder is a tab above a body, and the sheet has five 2-pixel lines spaced
// 6 apart, starting at row 12.
std::shared_ptr<const platform::Image> drawIcon(bool directory) {
  auto bitmap = platform::Bitmap::create(kIconSide, kIconSide);
  if (!bitmap) return nullptr;
  const platform::Rgba outline{120, 120, 120, 255};
  if (directory) {
    const platform::Rgba body{110, 165, 225, 255};
    bitmap->fillRect(4, 8, 18, 6, outline);
    bitmap->fillRect(4, 12, 40, 30, outline);
    bitmap->fillRect(6, 14, 36, 26, body);
  } else {
    const platform::Rgba paper{250, 250, 250, 255};
    bitmap->fillRect(8, 2, 32, 44, outline);
    bitmap->fillRect(10, 4, 28, 40, paper);
    for (int line = 0; line < 5; ++line) bitmap->fillRect(14, 12 + line * 6, 20, 2, outline);
  }
  return std::make_shared<const platform::Image>(std::move(*bitmap));
}

void deleteIfAllowed(const std::string& path) {
  // Both the existence check and the deletable check must pass. A failed removal is ignored.
  if (FileManager::fileExists(path) && FileManager::isDeletableFile(path)) (void)FileManager::removeItem(path);
}

}  // namespace

int FileUtils::getFileTypeByPath(const std::string& path) {
  // The on-disk directory check comes first, so a directory named "folder.mp3" is Directory, not
  // Audio.
  if (FileManager::isDirectory(path)) return FileTypeCode::Directory;
  const std::string ext = getExtByPath(path);
  if (ext.empty()) return FileTypeCode::Unknown;
  for (const auto& type : kTypes) {
    // Matching is exact, so "JPEG" is Unknown even though "JPG" is Image.
    if (std::find(type.extensions.begin(), type.extensions.end(), ext) != type.extensions.end()) return type.code;
  }
  return FileTypeCode::Unknown;
}

std::string FileUtils::getExtByPath(const std::string& path) {
  const std::string_view name = lastComponent(path);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // "archive.tar.gz" gives "GZ". "trailing." gives "", which getFileTypeByPath treats as Unknown.
  return platform::toUpperAscii(name.substr(dot + 1));
}

std::shared_ptr<const platform::Image> FileUtils::getIconByPath(const std::string& path) {
  // Function-local statics are built once, on first call, with thread-safe initialization. A
  // nullptr from drawIcon would be cached and returned from then on.
  static const auto unknown = drawIcon(false);
  static const auto directory = drawIcon(true);
  // Every non-directory, images included, gets the sheet icon.
  return getFileTypeByPath(path) == FileTypeCode::Directory ? directory : unknown;
}

std::string FileUtils::genThumbFilePath(const std::string& key, const std::string& name) {
  // Replacing "/" with ".." leaves no separator in either part. For example, key "../../etc"
  // becomes "........etc", which is still one file name directly in the thumbnail directory.
  return platform::format("%@/%@_%@.PNG", InternalStorageUtils::getDBHistoryThumbDirectory(),
                          platform::replaceAll(key, "/", ".."), platform::replaceAll(name, "/", ".."));
}

std::uint64_t FileUtils::getFileSize(const std::string& path) {
  return sumBelow(path, [](const platform::FileAttributes& file) { return file.size; });
}

std::uint64_t FileUtils::getFileCount(const std::string& path) {
  return sumBelow(path, [](const platform::FileAttributes&) { return std::uint64_t{1}; });
}

void FileUtils::deleteFile(const std::string& path) {
  // The type is computed before anything is deleted, because the directory check reads the disk
  // and would fail once the path is gone.
  const int type = getFileTypeByPath(path);
  if (type == FileTypeCode::Image || type == FileTypeCode::Video || type == FileTypeCode::Directory) {
    const std::string thumb = ThumbUtils::getPath(path);
    // The guard keeps a thumbnail lookup that maps back to the path itself from deleting the
    // original.
    if (thumb != path) deleteIfAllowed(thumb);
  }
  deleteIfAllowed(path);
}

void FileUtils::deleteEmptyDirs(const std::string& path) {
  // Both sides are normalized so that "..", "." or trailing slashes cannot make a path outside
  // look strictly below the download directory.
  const std::string top = normalPath(PrefManager::getDownloadPath());
  for (std::string current = normalPath(path); isStrictlyBelow(current, top);
       current = current.substr(0, current.rfind('/'))) {
    if (!FileManager::isDirectory(current)) continue;
    auto names = FileManager::contentsOfDirectory(current);
    // The walk stops at the first directory that is non-empty, unreadable or not removable, so
    // parents of kept files stay.
    if (!names || !names->empty() || !FileManager::removeItem(current)) return;
  }
}

}  // namespace fv
