#pragma once
// The files a folder holds for a send, found one way for every sender (the
// command, the window): each regular file under the folder, named by its
// path from the folder's parent ("Photos/2024/a.jpg"), so that the receiver
// rebuilds the tree and two files of one name in different subfolders stay
// apart; the files are sent from where they are, never copied first.
//
// Easy to get wrong: links are not followed (one may point out of the
// folder, or back up the tree for ever) and are left out, as are sockets,
// FIFOs and devices, each named in `skipped` for the caller to say. The
// walk is bounded (kMostFolderEntries): a vast tree is refused, with the
// number, before anything is sent, never cut short in silence. Whatever
// fails fails the whole folder: a send of part of it would look complete.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The most entries (files, folders, links, everything) a folder handed to a
// send may hold: the key server's own default for the files of one key, so
// that a folder the walk takes is one a key can announce.
inline constexpr std::size_t kMostFolderEntries = 100000;

// Why a path is no file to send; Regular when it is one.
enum class FileCheck {
  Regular,
  Missing,
  Unreadable,  // `error` says why
  NotRegular,  // a folder, FIFO, socket, device, or a kernel file (/proc, /sys) with no size until read
};
struct FileCheckResult {
  FileCheck check = FileCheck::Regular;
  int error = 0;  // errno, for Unreadable
  bool isRegular() const { return check == FileCheck::Regular; }
};

// Whether `path` is a regular file this user can read. It is looked at,
// opened without waiting (a FIFO's open would wait for a writer), and what
// was opened is looked at again: a path that changed in between is not a
// file to send.
FileCheckResult checkRegularFile(const std::string& path);

// One file of a send: the name it travels under, and where its bytes are.
struct NamedFile {
  std::string name;
  std::string path;
  bool operator==(const NamedFile&) const = default;
};

struct FolderFiles {
  enum class Failure {
    None,
    Unreadable,      // `failedPath` could not be read: `reason` says why
    Missing,         // `failedPath` went away during the walk
    NotRegular,      // `failedPath` was a regular file when listed and is not now
    TooManyEntries,  // more than the limit; `failedPath` is the folder
  };
  // In name order.
  std::vector<NamedFile> files;
  // Links, sockets, FIFOs and devices left out, in path order, each with
  // "a symbolic link" or "not a regular file".
  struct Skipped {
    std::string path;
    std::string reason;
  };
  std::vector<Skipped> skipped;
  Failure failure = Failure::None;
  std::string failedPath;
  std::string reason;
  // When failed, nothing of the folder is to be sent (`files` is empty).
  bool ok() const { return failure == Failure::None; }
};

// The name a folder's files go under: its own name ("." and ".." by what
// they stand for); empty for the root.
std::string folderSendName(const std::string& folder);

// The regular files under `folder`, named "<folder name>/<path below it>",
// each checked with checkRegularFile. At most `mostEntries` entries are
// looked at.
FolderFiles filesInFolder(const std::string& folder, std::size_t mostEntries = kMostFolderEntries);

}  // namespace platform
