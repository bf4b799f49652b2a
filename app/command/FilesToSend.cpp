/*
 * Checks every path a send names before anything else is done, so that one bad path stops the
 * whole send with its reason on `err` and no list. A plain path must be a regular file this user
 * can read, a folder is replaced by the regular files `platform::filesInFolder` finds under it,
 * and "-" adds an entry for standard input with no path. `SpooledInput` copies standard input to a
 * temporary file, polling so that an interrupt is noticed, and removes that file when it is
 * destroyed.
 */
#include "app/command/FilesToSend.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/command/CommandOutput.h"
#include "platform/core/Url.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/FolderFiles.h"
#include "platform/storage/Sandbox.h"

namespace fv::command {
namespace {

// Says why `path` cannot be read, on `err`.
void sayUnreadable(const std::string& path, int number, std::ostream& err) {
  // ENOENT gets the short wording; any other number adds its `strerror` text, e.g. EACCES gives
  // "cannot read x: Permission denied".
  err << (number == ENOENT ? "no such file: " + printable(path)
                           : "cannot read " + printable(path) + ": " + std::strerror(number))
      << std::endl;
}

// Whether `path` is a regular file this user can read, saying why not on
// `err` (platform::checkRegularFile).
bool checkRegularFile(const std::string& path, std::ostream& err) {
  const platform::FileCheckResult check = platform::checkRegularFile(path);
  switch (check.check) {
    case platform::FileCheck::Regular:
      return true;
    case platform::FileCheck::Missing:
    case platform::FileCheck::Unreadable:
      sayUnreadable(path, check.error, err);
      return false;
    case platform::FileCheck::NotRegular:
      // NotRegular leaves the switch for the shared message below; a value outside the enum
      // reaches it too.
      break;
  }
  err << "not a regular file: " << printable(path) << std::endl;
  return false;
}

// Adds the regular files under `folder` (platform::filesInFolder, the walk
// the window shares), saying on `err` what was left out. False, having said
// why, when a file or folder cannot be read or the folder is too large.
bool addFolder(const std::string& folder, std::vector<UploadFileInfo>& files, std::ostream& err) {
  const platform::FolderFiles found = platform::filesInFolder(folder);
  // Skipped entries are reported before the failure is looked at, so they are said even when the
  // folder is then refused.
  for (const auto& skipped : found.skipped)
    err << "skipped (" << skipped.reason << "): " << printable(skipped.path) << std::endl;
  switch (found.failure) {
    case platform::FolderFiles::Failure::None:
      break;
    case platform::FolderFiles::Failure::TooManyEntries:
      err << "not sent: " << printable(folder) << " holds " << found.reason << std::endl;
      return false;
    case platform::FolderFiles::Failure::Missing:
      err << "no such file: " << printable(found.failedPath) << std::endl;
      return false;
    case platform::FolderFiles::Failure::NotRegular:
      err << "not a regular file: " << printable(found.failedPath) << std::endl;
      return false;
    case platform::FolderFiles::Failure::Unreadable:
      err << "cannot read " << printable(found.failedPath) << ": " << found.reason << std::endl;
      return false;
  }
  // Entries are appended only after the whole walk passed, so a refused folder adds nothing to
  // `files`.
  for (const auto& file : found.files) files.emplace_back(file.name, file.path);
  return true;
}

}  // namespace

SpooledInput::~SpooledInput() {
  // `path_` is set only once `mkostemp` succeeded, so a spool that failed before that removes
  // nothing, while one that failed later still removes its partial file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool SpooledInput::spool(const CommandOptions& options, std::ostream& err) {
  std::string pattern = platform::Sandbox::current()->temporaryDirectory() + "/stdin-XXXXXX";
  // `mkostemp` replaces the trailing XXXXXX in `pattern` in place, which is why `path_` is copied
  // from `pattern` only after the call.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    err << "cannot store standard input: " << std::strerror(errno) << std::endl;
    return false;
  }
  path_ = pattern;
  // `closer` closes the descriptor on every return; the file itself stays until the destructor
  // unlinks it.
  const auto closer = platform::FileHandle::adopt(fd);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (options.interrupted && *options.interrupted) {
      err << "cancelled" << std::endl;
      return false;
    }
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    // A 100 ms timeout returns 0, so the loop comes back to the interrupt check at least that
    // often while standard input is silent.
    if (::poll(&ready, 1, 100) == 0) continue;
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    // A read of 0 is end of input: everything has been written, and the file is complete.
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err << "cannot read standard input: " << std::strerror(errno) << std::endl;
      return false;
    }
    // `write` may store fewer bytes than asked, so this resumes from `written`; e.g. got 65536,
    // put 40000, then 25536 more.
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
  // Accepts e.g. "a.txt"; refuses "", ".", "..", "a/b" and any name holding a NUL.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<std::vector<UploadFileInfo>> filesToSend(const std::vector<std::string>& paths,
                                                        const CommandOptions& options, std::ostream& err) {
  std::vector<UploadFileInfo> files;
  for (const auto& path : paths) {
    if (path == "-") {
      files.emplace_back(options.standardInputName, std::string());
      // The path is cleared, so this entry has no path.
      files.back().setPath(std::nullopt);
      continue;
    }
    // Folders are tested first, so a folder never reaches `checkRegularFile`.
    if (platform::FileManager::isDirectory(path)) {
      if (!addFolder(path, files, err)) return std::nullopt;
      continue;
    }
    if (!checkRegularFile(path, err)) return std::nullopt;
    // The name the receiver sees is the last component of the path, e.g. "docs/a.txt" is sent as
    // "a.txt".
    files.emplace_back(platform::Url::fileUrl(path).lastPathComponent(), path);
  }
  // Reached only when no entry was added: no paths were given, or every path was a folder with no
  // regular file under it.
  if (files.empty()) {
    err << "no file to send: the folders hold no regular file" << std::endl;
    return std::nullopt;
  }
  return files;
}

}  // namespace fv::command
