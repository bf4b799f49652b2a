#pragma once
// InternalStorageUtils lays out the application's directories inside the
// current sandbox: Documents (where received files land, unless the host
// program placed them in a folder of its own: DownloadsFolder.h), the
// temporary directory with the upload staging directories below it, the
// database directory with its history thumbnails, and the thumbnail cache.
// Class methods only; the getters answer paths without creating them unless
// the sandbox makes that directory itself (Documents, Library, tmp).

#include <cstdint>
#include <string>

namespace fv {

class InternalStorageUtils {
 public:
  InternalStorageUtils() = delete;

  static std::string getHomeDirectory();
  static std::string getDocumentsDirectory();
  static std::string getDefaultDownloadDirectory();
  // The empty string.
  static std::string getDefaultDownloadName();
  static std::string getTempDirectory();

  // "<temporary>/Upload"; creating it first removes it with everything in
  // it, and fails when that removal fails.
  static std::string getUploadDirectory();
  static bool createUploadDirectory();
  // "<upload>/Contact", for staged vCard files; created the same way.
  static std::string getUploadContactDirectory();
  static bool createUploadContactDirectory();
  // "<upload>/Preview", for copies of photo-library items made to be
  // looked at; created the same way, which leaves the rest of the upload
  // directory alone.
  static std::string getUploadPreviewDirectory();
  static bool createUploadPreviewDirectory();

  // "<Library>/DB".
  static std::string getDBDirectory();
  // Moves "<temporary>/DB", where earlier installations kept their
  // databases, to the database directory while that does not exist yet,
  // then creates the database directory when missing. True when it exists
  // and no move failed (a failed move leaves it unmade, for the next try).
  static bool prepareDBDirectory();
  // "<Library>/DB/.history_thumb"; created when missing.
  static std::string getDBHistoryThumbDirectory();
  static bool createDBHistoryThumbDirectory();

  static std::string getThumbCacheDirectoryName();
  // "<Library>/.cache".
  static std::string getThumbCacheDirectory();

  // Of the file system that holds the home directory, in bytes (0 when it
  // cannot be read).
  static std::uint64_t freeDiskSpace();
  static std::uint64_t totalDiskSpace();
  // Logs the names in the directory, one line each.
  static void displayDirectoryFiles(const std::string& path);
};

}  // namespace fv
