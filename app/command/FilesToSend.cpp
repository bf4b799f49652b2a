#include "app/command/FilesToSend.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "app/command/CommandOutput.h"
#include "platform/core/Url.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace fv::command {
namespace {

// Says why `path` cannot be read, on `err`.
void sayUnreadable(const std::string& path, int number, std::ostream& err) {
  err << (number == ENOENT ? "no such file: " + printable(path)
                           : "cannot read " + printable(path) + ": " + std::strerror(number))
      << std::endl;
}

// Whether `path` is a regular file this user can read, saying why not on
// `err`. It is looked at before it is opened, and opened without waiting (a
// FIFO's open would wait for a writer), then what was opened is looked at
// again: a path that changed in between is not sent. Files of the kernel's
// own file systems (/proc, /sys) call themselves regular but have no size
// until read: they are not regular files to send.
bool checkRegularFile(const std::string& path, std::ostream& err) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    sayUnreadable(path, errno, err);
    return false;
  }
  auto notRegular = [&] {
    err << "not a regular file: " << printable(path) << std::endl;
    return false;
  };
  if (!S_ISREG(info.st_mode)) return notRegular();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    sayUnreadable(path, errno, err);
    return false;
  }
  const auto closer = platform::FileHandle::adopt(fd);
  struct statfs system {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return notRegular();
  if (::fstatfs(fd, &system) == 0 &&
      (system.f_type == PROC_SUPER_MAGIC || system.f_type == SYSFS_MAGIC || system.f_type == DEBUGFS_MAGIC))
    return notRegular();
  char probe = 0;
  if (info.st_size == 0 && ::read(fd, &probe, 1) > 0) return notRegular();
  return true;
}

// The name a folder's files go under: its own name ("." and ".." by what
// they stand for); empty for the root.
std::string folderName(const std::string& path) {
  namespace fs = std::filesystem;
  std::string name = fs::path(path).lexically_normal().filename().string();
  if (name.empty() || name == "." || name == "..") {
    std::error_code failure;
    name = fs::canonical(path, failure).filename().string();
  }
  return name;
}

// Adds the regular files under `folder`, named "<folder name>/<relative
// path>", in name order. Links are not followed (a link may point out of
// the folder): they are skipped like sockets, FIFOs and devices, each said
// on `err`. False, having said why, when a file or folder cannot be read.
bool addFolder(const std::string& folder, std::vector<UploadFileInfo>& files, std::ostream& err) {
  namespace fs = std::filesystem;
  const std::string prefix = folderName(folder);
  std::vector<std::pair<std::string, std::string>> found;  // name, path
  std::vector<std::string> skipped;
  std::error_code failure;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::none, failure);
  for (; !failure && walk != fs::recursive_directory_iterator(); walk.increment(failure)) {
    const fs::path& path = walk->path();
    const fs::file_status status = walk->symlink_status(failure);
    if (failure) break;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      skipped.push_back(path.string() + (fs::is_symlink(status) ? "\na symbolic link" : "\nnot a regular file"));
      continue;
    }
    const std::string relative = path.lexically_relative(folder).generic_string();
    found.emplace_back(prefix.empty() ? relative : prefix + "/" + relative, path.string());
  }
  if (failure) {
    err << "cannot read " << printable(walk == fs::recursive_directory_iterator() ? folder : walk->path().string())
        << ": " << failure.message() << std::endl;
    return false;
  }
  std::sort(skipped.begin(), skipped.end());
  for (const auto& entry : skipped) {
    const auto split = entry.rfind('\n');
    err << "skipped (" << entry.substr(split + 1) << "): " << printable(entry.substr(0, split)) << std::endl;
  }
  std::sort(found.begin(), found.end());
  for (const auto& [name, path] : found) {
    if (!checkRegularFile(path, err)) return false;
    files.emplace_back(name, path);
  }
  return true;
}

}  // namespace

SpooledInput::~SpooledInput() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool SpooledInput::spool(const CommandOptions& options, std::ostream& err) {
  std::string pattern = platform::Sandbox::current()->temporaryDirectory() + "/stdin-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    err << "cannot store standard input: " << std::strerror(errno) << std::endl;
    return false;
  }
  path_ = pattern;
  const auto closer = platform::FileHandle::adopt(fd);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (options.interrupted && *options.interrupted) {
      err << "cancelled" << std::endl;
      return false;
    }
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (::poll(&ready, 1, 100) == 0) continue;
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err << "cannot read standard input: " << std::strerror(errno) << std::endl;
      return false;
    }
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(fd, buffer.data() + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        err << "cannot store standard input: " << std::strerror(errno) << std::endl;
        return false;
      }
      written += put;
    }
  }
}

bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<std::vector<UploadFileInfo>> filesToSend(const std::vector<std::string>& paths,
                                                        const CommandOptions& options, std::ostream& err) {
  std::vector<UploadFileInfo> files;
  for (const auto& path : paths) {
    if (path == "-") {
      files.emplace_back(options.standardInputName, std::string());
      files.back().setPath(std::nullopt);
      continue;
    }
    if (platform::FileManager::isDirectory(path)) {
      if (!addFolder(path, files, err)) return std::nullopt;
      continue;
    }
    if (!checkRegularFile(path, err)) return std::nullopt;
    files.emplace_back(platform::Url::fileUrl(path).lastPathComponent(), path);
  }
  if (files.empty()) {
    err << "no file to send: the folders hold no regular file" << std::endl;
    return std::nullopt;
  }
  return files;
}

}  // namespace fv::command
