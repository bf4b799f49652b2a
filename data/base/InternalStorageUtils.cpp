/*
 * Answers the app's storage directories, each worked out from the current sandbox at every call,
 * so the answers follow a sandbox switched in between. The create functions answer false on
 * failure. The upload directories are emptied by removing and remaking them. The database
 * directory is first moved over from its old place under the temporary directory. The thumbnail
 * directory is only made. The disk-space functions and the listing only read.
 */
#include "data/base/InternalStorageUtils.h"

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/storage/DownloadsFolder.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace fv {

using platform::FileManager;
using platform::Intermediates;
using platform::Sandbox;

namespace {

// A directory that could not be emptied still holds what was staged
// before: answering it as fresh would mix old files into a new send.
bool recreateDirectory(const std::string& path) {
  // A failed removal is logged and answered as false, so a caller is never handed back a directory
  // still holding old files.
  if (FileManager::fileExists(path)) {
    if (auto removed = FileManager::removeItem(path); !removed) {
      platform::logf("directory %@: cannot be removed: %@", path, removed.error().description());
      return false;
    }
  }
  // Made with its missing parents and mode 0700, so Contact or Preview can be made before Upload
  // exists.
  return FileManager::createDirectory(path, Intermediates::Create, 0700).ok();
}

}  // namespace

std::string InternalStorageUtils::getHomeDirectory() { return Sandbox::current()->homeDirectory(); }

std::string InternalStorageUtils::getDocumentsDirectory() { return Sandbox::current()->documentsDirectory(); }

std::string InternalStorageUtils::getDefaultDownloadDirectory() { return platform::downloadsFolder(); }

std::string InternalStorageUtils::getDefaultDownloadName() { return ""; }

std::string InternalStorageUtils::getTempDirectory() { return Sandbox::current()->temporaryDirectory(); }

std::string InternalStorageUtils::getUploadDirectory() { return platform::format("%@/Upload", getTempDirectory()); }

// Removing Upload also removes Contact and Preview below it. It therefore has to run before
// createUploadContactDirectory and createUploadPreviewDirectory, not after them.
bool InternalStorageUtils::createUploadDirectory() { return recreateDirectory(getUploadDirectory()); }

std::string InternalStorageUtils::getUploadContactDirectory() {
  return platform::format("%@/Contact", getUploadDirectory());
}

bool InternalStorageUtils::createUploadContactDirectory() { return recreateDirectory(getUploadContactDirectory()); }

std::string InternalStorageUtils::getUploadPreviewDirectory() {
  return platform::format("%@/Preview", getUploadDirectory());
}

bool InternalStorageUtils::createUploadPreviewDirectory() { return recreateDirectory(getUploadPreviewDirectory()); }

std::string InternalStorageUtils::getDBDirectory() {
  return platform::format("%@/DB", Sandbox::current()->libraryDirectory());
}

bool InternalStorageUtils::prepareDBDirectory() {
  const std::string directory = getDBDirectory();
  const std::string old = platform::format("%@/DB", getTempDirectory());
  // Once the database directory exists, whatever is left in the old place
  // stays there (as before). Until then a failed move leaves the directory
  // unmade, so that the databases are not started afresh beside the old
  // ones and the move is tried again next time.
  if (FileManager::isDirectory(old) && !FileManager::fileExists(directory)) {
    if (auto moved = FileManager::moveItem(old, directory); !moved) {
      platform::logf("directory %@: cannot be moved: %@", old, moved.error().description());
      return false;
    }
  }
  // This line is also reached when there is nothing to move or when the database directory already
  // exists.
  return FileManager::createDirectory(directory, Intermediates::Create, 0700).ok();
}

std::string InternalStorageUtils::getDBHistoryThumbDirectory() {
  return platform::format("%@/.history_thumb", getDBDirectory());
}

bool InternalStorageUtils::createDBHistoryThumbDirectory() {
  return FileManager::createDirectory(getDBHistoryThumbDirectory(), Intermediates::Create, 0700).ok();
}

std::string InternalStorageUtils::getThumbCacheDirectoryName() { return ".cache"; }

std::string InternalStorageUtils::getThumbCacheDirectory() {
  return platform::format("%@/%@", Sandbox::current()->libraryDirectory(), getThumbCacheDirectoryName());
}

std::uint64_t InternalStorageUtils::freeDiskSpace() {
  auto space = FileManager::fileSystemSpace(getHomeDirectory());
  // A failed query answers 0, the same as a full disk.
  return space ? space->freeBytes : 0;
}

std::uint64_t InternalStorageUtils::totalDiskSpace() {
  auto space = FileManager::fileSystemSpace(getHomeDirectory());
  return space ? space->totalBytes : 0;
}

void InternalStorageUtils::displayDirectoryFiles(const std::string& path) {
  auto names = FileManager::contentsOfDirectory(path);
  // Only logs: when the directory cannot be listed, it is logged and the call returns.
  if (!names) {
    platform::logf("directory %@: cannot be listed", path);
    return;
  }
  platform::logf("directory %@: %d entries", path, names->size());
  for (const std::string& name : *names) platform::logf("  %@", name);
}

}  // namespace fv
