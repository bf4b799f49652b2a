/*
 * Gathers the regular files under a folder, each named by the folder's own name followed by its
 * path inside the folder, and checks that each can be opened and read as a plain file.
 * filesInFolder walks the tree without following links, stops at an entry limit, puts links and
 * other non-regular items in a skipped list, sorts both lists, then runs checkRegularFile on each
 * file in name order. Any failure clears the file list and reports one path and a reason.
 * folderSendName gives the name prefix.
 */
#include "platform/storage/FolderFiles.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/storage/FileHandle.h"

namespace platform {

FileCheckResult checkRegularFile(const std::string& path) {
  const auto failed = [](int number) {
    return FileCheckResult{number == ENOENT ? FileCheck::Missing : FileCheck::Unreadable, number};
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return failed(errno);
  const FileCheckResult notRegular{FileCheck::NotRegular, 0};
  if (!S_ISREG(info.st_mode)) return notRegular;
  // The type is checked again on the open descriptor, so it applies to the file actually opened;
  // O_NONBLOCK keeps the open from blocking if a FIFO has taken the file's place since the stat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  const auto closer = FileHandle::adopt(fd);
  struct statfs system {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return notRegular;
  // Files of the kernel's own file systems call themselves regular but have
  // no size until read.
  if (::fstatfs(fd, &system) == 0 &&
      (system.f_type == PROC_SUPER_MAGIC || system.f_type == SYSFS_MAGIC || system.f_type == DEBUGFS_MAGIC))
    return notRegular;
  char probe = 0;
  // A file that reports size 0 but still yields a byte is generated content, not a stored file.
  if (info.st_size == 0 && ::read(fd, &probe, 1) > 0) return notRegular;
  return {};
}

std::string folderSendName(const std::string& folder) {
  namespace fs = std::filesystem;
  // For "/a/b/" the normal form keeps its trailing slash, so filename() is empty and the canonical
  // path supplies "b"; if canonical fails the name stays empty.
  std::string name = fs::path(folder).lexically_normal().filename().string();
  if (name.empty() || name == "." || name == "..") {
    std::error_code failure;
    name = fs::canonical(folder, failure).filename().string();
  }
  return name;
}

FolderFiles filesInFolder(const std::string& folder, std::size_t mostEntries) {
  namespace fs = std::filesystem;
  FolderFiles out;
  // Clears the collected files so that a failure never returns a partial list.
  const auto fail = [&out](FolderFiles::Failure failure, std::string path, std::string reason) {
    out.failure = failure;
    out.failedPath = std::move(path);
    out.reason = std::move(reason);
    out.files.clear();
    return out;
  };
  const std::string prefix = folderSendName(folder);
  std::error_code failure;
  std::size_t seen = 0;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::none, failure);
  for (; !failure && walk != fs::recursive_directory_iterator(); walk.increment(failure)) {
    // Every entry counts, directories and skipped items included; with mostEntries 0 the first
    // entry fails.
    if (++seen > mostEntries)
      return fail(FolderFiles::Failure::TooManyEntries, folder, "more than " + std::to_string(mostEntries) + " entries");
    const fs::path& path = walk->path();
    // symlink_status does not follow links, so a link is skipped, never walked or read through.
    const fs::file_status status = walk->symlink_status(failure);
    if (failure) break;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      out.skipped.push_back({path.string(), fs::is_symlink(status) ? "a symbolic link" : "not a regular file"});
      continue;
    }
    const std::string relative = path.lexically_relative(folder).generic_string();
    // For the folder "/x/photos" and "/x/photos/a/b.jpg" the name is "photos/a/b.jpg".
    out.files.push_back({prefix.empty() ? relative : prefix + "/" + relative, path.string()});
  }
  if (failure)
    return fail(FolderFiles::Failure::Unreadable,
                walk == fs::recursive_directory_iterator() ? folder : walk->path().string(), failure.message());
  std::sort(out.skipped.begin(), out.skipped.end(),
            [](const FolderFiles::Skipped& a, const FolderFiles::Skipped& b) { return a.path < b.path; });
  std::sort(out.files.begin(), out.files.end(),
            [](const NamedFile& a, const NamedFile& b) { return a.name < b.name; });
  // The checks run after sorting, so the failure reported is the first one in name order.
  for (const auto& file : out.files) {
    const FileCheckResult check = checkRegularFile(file.path);
    switch (check.check) {
      case FileCheck::Regular:
        continue;
      case FileCheck::Missing:
        return fail(FolderFiles::Failure::Missing, file.path, std::strerror(check.error));
      case FileCheck::Unreadable:
        return fail(FolderFiles::Failure::Unreadable, file.path, std::strerror(check.error));
      case FileCheck::NotRegular:
        return fail(FolderFiles::Failure::NotRegular, file.path, "not a regular file");
    }
  }
  return out;
}

}  // namespace platform
