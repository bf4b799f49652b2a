/*
 * Implements FileManager's path operations, the recursive copy behind copyItem and moveItem, and
 * AtomicFile. AtomicFile writes to a hidden, uniquely named temporary beside the target and
 * renames it into place on commit. Moves try a non-replacing rename first and fall back to
 * copy-then-remove across file systems. replaceItem overwrites, copying through an AtomicFile when
 * rename cannot cross devices. failRemovalForTesting sets a process-wide path for which removeItem
 * answers EBUSY. An AtomicFile takes writes and then one commit; a failure, or destruction before
 * commit, removes its temporary.
 */
#include "platform/storage/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>

#include "platform/core/Mutex.h"
#include "platform/core/Try.h"
#include "platform/storage/FileError.h"

namespace platform {

namespace {

// Both copy paths, copyFile and replaceItem, move data through a buffer of this size.
constexpr std::size_t kCopyChunk = 64 * 1024;

// The path failRemovalForTesting names. Never destroyed: removals may run
// on detached threads while the process runs its static destructors.
struct RemovalFault {
  Mutex mutex;
  std::string path GUARDED_BY(mutex);
};

RemovalFault& removalFault() {
  // Allocated and never freed, so no static destructor ever runs on the mutex.
  static auto* fault = new RemovalFault();
  return *fault;
}

bool removalFails(const std::string& path) {
  RemovalFault& fault = removalFault();
  MutexLock lock(fault.mutex);
  // An empty fault path matches nothing, so setting "" turns the fault off.
  return !fault.path.empty() && fault.path == path;
}

Date dateFrom(const struct statx_timestamp& t) {
  // tv_sec 10 with tv_nsec 500000000 gives 10.5 seconds.
  return Date::fromSeconds(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9);
}

timespec timespecFrom(Date date) {
  // <chrono>'s rounding, not std::floor and std::lround: the command loads
  // no libm for them (docs/benchmarks.md, cli_bench).
  const std::chrono::duration<double> since(date.secondsSince1970);
  // floor keeps the fraction non-negative: -1.5 becomes -2 seconds plus 500000000 nanoseconds.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  long nanos = static_cast<long>(std::chrono::round<std::chrono::nanoseconds>(since - whole).count());
  // Rounding can reach a whole second: 1.9999999999 gives 1000000000 nanoseconds, which is held at
  // 999999999.
  if (nanos > 999999999) nanos = 999999999;
  return timespec{static_cast<time_t>(whole.count()), nanos};
}

std::string parentOf(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "notes.txt" has no parent part, so the working directory "." is used.
  return parent.empty() ? std::string(".") : parent.string();
}

std::string joined(const std::string& directory, const std::string& name) {
  return (std::filesystem::path(directory) / name).string();
}

bool existsWithoutFollowing(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes what a failed copy had created; the first error is the one kept.
Error failCopy(Error cause, const std::string& created) {
  std::error_code ignored;
  // Cleanup errors are ignored, so the caller sees the original cause.
  std::filesystem::remove_all(created, ignored);
  return cause;
}

Status copyFile(const std::string& from, const std::string& to, const struct stat& st) {
  auto in = FERRO_TRY(FileHandle::openForReading(from));
  // O_EXCL refuses an existing destination. The source's permission bits are passed on, subject to
  // the umask.
  auto out = FERRO_TRY(FileHandle::open(to, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777));
  Bytes buffer(kCopyChunk);
  for (;;) {
    auto n = in.readInto(buffer.data(), buffer.size());
    // A partly written copy is removed before its error is returned.
    if (!n) return failCopy(n.error(), to);
    if (*n == 0) break;
    if (auto written = out.write(std::span(buffer.data(), *n)); !written) return failCopy(written.error(), to);
  }
  // The source's access and modification times, set through the open descriptor.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.descriptor(), times) != 0) return failCopy(fileError(errno, FileAccess::Writing, to), to);
  // The close result is checked because it can report a failure of earlier writes.
  if (auto closed = out.close(); !closed) return failCopy(closed.error(), to);
  return {};
}

Status copyTree(const std::string& from, const std::string& to) {
  struct stat st;
  // lstat is used, so links are copied as links rather than followed.
  if (::lstat(from.c_str(), &st) != 0) return fileError(errno, FileAccess::Reading, from);
  if (S_ISREG(st.st_mode)) return copyFile(from, to, st);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(from, ec);
    if (ec) return fileError(ec.value(), FileAccess::Reading, from);
    // The new link holds the same target text, so a relative target resolves from its new place.
    if (::symlink(target.c_str(), to.c_str()) != 0) return fileError(errno, FileAccess::Writing, to);
    return {};
  }
  // Devices, FIFOs and sockets are refused with ENOTSUP.
  if (!S_ISDIR(st.st_mode)) return fileError(ENOTSUP, FileAccess::Reading, from);
  // Owner access while filling it; the source's mode is set at the end.
  if (::mkdir(to.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return fileError(errno, FileAccess::Writing, to);
  auto names = FileManager::contentsOfDirectory(from);
  // failCopy removes the whole partial directory, including children already copied.
  if (!names) return failCopy(names.error(), to);
  for (const auto& name : *names) {
    if (auto copied = copyTree(joined(from, name), joined(to, name)); !copied) return failCopy(copied.error(), to);
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // Mode and times are set after the children, because adding entries would update the directory's
  // modification time.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0 || ::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    return failCopy(fileError(errno, FileAccess::Writing, to), to);
  }
  return {};
}

// Unique within the process by the counter, across processes by the pid and
// the seed; a name that exists all the same is retried by the caller.
std::string temporarySuffix() {
  static std::atomic<std::uint64_t> counter{0};
  // Seeded once per process from std::random_device.
  static const std::uint32_t seed = std::random_device{}();
  char buf[48];
  // pid 4242 (hex 1092) on the first call gives ".1092.<seed in hex>.0".
  std::snprintf(buf, sizeof buf, ".%x.%x.%llx", static_cast<unsigned>(::getpid()), seed,
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return buf;
}

void synchronizeDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Unopenable directories are skipped without reporting an error.
  if (fd < 0) return;
  // Some file systems refuse fsync on a directory; the rename has happened
  // all the same, so that is not a failure of the write.
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool FileManager::fileExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link reports false here.
  return ::stat(path.c_str(), &st) == 0;
}

bool FileManager::isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileManager::isDeletableFile(const std::string& path) {
  // Deleting needs write and search access on the parent; for "a.txt" the directory checked is
  // ".".
  return existsWithoutFollowing(path) && ::access(parentOf(path).c_str(), W_OK | X_OK) == 0;
}

namespace {

Result<FileAttributes> attributesOf(const std::string& path, int flags) {
  struct statx sx;
  // STATX_BTIME is requested but not always supplied; stx_mask shows whether it came back.
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return fileError(errno, FileAccess::Reading, path);
  }
  FileAttributes a;
  if (S_ISREG(sx.stx_mode)) {
    a.type = FileType::Regular;
  } else if (S_ISDIR(sx.stx_mode)) {
    a.type = FileType::Directory;
  } else if (S_ISLNK(sx.stx_mode)) {
    a.type = FileType::SymbolicLink;
  }
  a.size = sx.stx_size;
  a.modificationDate = dateFrom(sx.stx_mtime);
  // Without a birth time, the creation date repeats the modification date.
  a.creationDate = (sx.stx_mask & STATX_BTIME) ? dateFrom(sx.stx_btime) : a.modificationDate;
  a.permissions = sx.stx_mode & 07777;
  return a;
}

}  // namespace

// AT_SYMLINK_NOFOLLOW describes a link itself; attributesOfTarget, below, follows it.
Result<FileAttributes> FileManager::attributes(const std::string& path) { return attributesOf(path, AT_SYMLINK_NOFOLLOW); }

Result<FileAttributes> FileManager::attributesOfTarget(const std::string& path) { return attributesOf(path, 0); }

Result<std::uint64_t> FileManager::fileSize(const std::string& path) {
  auto a = FERRO_TRY(attributes(path));
  return a.size;
}

Result<Date> FileManager::modificationDate(const std::string& path) {
  auto a = FERRO_TRY(attributes(path));
  return a.modificationDate;
}

Status FileManager::setModificationDate(const std::string& path, Date date) {
  // UTIME_OMIT leaves the access time untouched.
  const timespec times[2] = {timespec{0, UTIME_OMIT}, timespecFrom(date)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fileError(errno, FileAccess::Writing, path);
  return {};
}

// Beside the path's form, with the same conversion of the date.
Status FileHandle::setModificationDate(Date date) {
  if (fd_ < 0) return closedError();
  const timespec times[2] = {timespec{0, UTIME_OMIT}, timespecFrom(date)};
  if (::futimens(fd_, times) != 0) return fileError(errno, FileAccess::Writing, path_);
  return {};
}

Status FileManager::createDirectory(const std::string& path, Intermediates intermediates, mode_t mode) {
  // An empty path fails as ENOENT before any system call.
  if (path.empty()) return fileError(ENOENT, FileAccess::Writing, path);
  if (intermediates == Intermediates::Refuse) {
    // In Refuse mode, a missing parent or an existing item is an error.
    if (::mkdir(path.c_str(), mode) != 0) return fileError(errno, FileAccess::Writing, path);
    return {};
  }
  // Each missing ancestor in turn, from the top; one that another thread or
  // process makes at the same time counts as made.
  std::filesystem::path partial;
  // "/a/b" yields "/", "a", "b", building "/", "/a", "/a/b". The root and the empty component left
  // by a trailing slash are skipped.
  for (const auto& component : std::filesystem::path(path)) {
    partial /= component;
    if (component.empty() || component == "/") continue;
    // EEXIST is tolerated here even for a non-directory; the check after the loop catches that
    // case at `path` itself.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return fileError(errno, FileAccess::Writing, partial.string());
    }
  }
  // An existing file at `path` answers EEXIST.
  if (!isDirectory(path)) return fileError(EEXIST, FileAccess::Writing, path);
  return {};
}

Status FileManager::createDirectoryWithin(const std::string& root, const std::string& relative, mode_t mode) {
  // Each step works relative to the descriptor of the directory reached so far, so a component
  // swapped for a link on the way is never followed.
  int level = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (level < 0) return fileError(errno, FileAccess::Writing, root);
  std::string reached = root;
  for (const auto& component : std::filesystem::path(relative)) {
    const std::string name = component.string();
    // Components that step out of `root` or restart at the root are refused with EINVAL, before
    // anything further is made.
    if (name.empty() || name == "/" || name == "." || name == "..") {
      ::close(level);
      return fileError(EINVAL, FileAccess::Writing, joined(root, relative));
    }
    reached = joined(reached, name);
    // One that another thread or process makes at the same time counts as made.
    if (::mkdirat(level, name.c_str(), mode) != 0 && errno != EEXIST) {
      const int failure = errno;
      ::close(level);
      return fileError(failure, FileAccess::Writing, reached);
    }
    // O_NOFOLLOW refuses a link standing where a directory is expected.
    const int next = ::openat(level, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before fstatat can change it.
    int failure = errno;
    // The kernel calls a link "not a directory" here: said as the link it is.
    struct stat item {};
    // A link reported as ENOTDIR is re-reported as ELOOP.
    if (next < 0 && failure == ENOTDIR && ::fstatat(level, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(item.st_mode))
      failure = ELOOP;
    ::close(level);
    // The parent level was closed above, so a failure here leaks no descriptor.
    if (next < 0) return fileError(failure, FileAccess::Writing, reached);
    level = next;
  }
  ::close(level);
  return {};
}

Status FileManager::moveItem(const std::string& from, const std::string& to) {
  // lstat lets a link be moved as itself. The missing-source error uses Removing, so its code is
  // 4.
  if (!existsWithoutFollowing(from)) return fileError(ENOENT, FileAccess::Removing, from);
  // RENAME_NOREPLACE makes the kernel refuse an existing destination within the rename itself.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // Without RENAME_NOREPLACE support, the destination is checked by hand before a plain rename.
  if (err == EINVAL || err == ENOSYS) {
    // The file system cannot refuse to replace by itself.
    if (existsWithoutFollowing(to)) return fileError(EEXIST, FileAccess::Writing, to);
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    err = errno;
  }
  // Only a cross-device move falls back; other errors are reported against the destination.
  if (err != EXDEV) return fileError(err, FileAccess::Writing, to);
  FERRO_TRY(copyItem(from, to));
  // The source is removed only after the whole copy succeeded; if the removal fails, both copies
  // remain.
  return removeItem(from);
}

Status FileManager::replaceItem(const std::string& from, const std::string& to) {
  // A plain rename replaces an existing destination.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return fileError(errno, FileAccess::Writing, to);
  struct stat st;
  // stat follows links, so the permission bits come from the file a link points to.
  if (::stat(from.c_str(), &st) != 0) return fileError(errno, FileAccess::Reading, from);
  auto in = FERRO_TRY(FileHandle::openForReading(from));
  // Ignore makes the copy get the source's exact permission bits whatever the umask.
  auto out = FERRO_TRY(AtomicFile::begin(to, st.st_mode & 07777, ModeFromUmask::Ignore));
  Bytes buffer(kCopyChunk);
  for (;;) {
    auto n = FERRO_TRY(in.readInto(buffer.data(), buffer.size()));
    if (n == 0) break;
    FERRO_TRY(out.write(std::span(buffer.data(), n)));
  }
  // commit renames the temporary over `to`.
  FERRO_TRY(out.commit());
  ::unlink(from.c_str());
  return {};
}

Status FileManager::copyItem(const std::string& from, const std::string& to) {
  if (!existsWithoutFollowing(from)) return fileError(ENOENT, FileAccess::Reading, from);
  // Any existing entry blocks the copy, a dangling link included.
  if (existsWithoutFollowing(to)) return fileError(EEXIST, FileAccess::Writing, to);
  return copyTree(from, to);
}

Status FileManager::removeItem(const std::string& path) {
  if (!existsWithoutFollowing(path)) return fileError(ENOENT, FileAccess::Removing, path);
  // The fault is checked after existence, so a missing path still answers ENOENT.
  if (removalFails(path)) return fileError(EBUSY, FileAccess::Removing, path);
  std::error_code ec;
  // remove_all deletes directories recursively and removes links without following them.
  std::filesystem::remove_all(path, ec);
  if (ec) return fileError(ec.value(), FileAccess::Removing, path);
  return {};
}

void FileManager::failRemovalForTesting(std::string path) {
  RemovalFault& fault = removalFault();
  MutexLock lock(fault.mutex);
  fault.path = std::move(path);
}

Result<std::vector<std::string>> FileManager::contentsOfDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fileError(errno, FileAccess::Reading, path);
  std::vector<std::string> names;
  for (;;) {
    // errno is reset so that readdir's null at the end (errno 0) can be told apart from a failure.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fileError(err, FileAccess::Reading, path);
  // Sorted, so callers get the same order whatever the file system returns.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<DirectoryEntry>> FileManager::entriesOfDirectory(const std::string& path) {
  auto names = FERRO_TRY(contentsOfDirectory(path));
  std::vector<DirectoryEntry> entries;
  entries.reserve(names.size());
  for (auto& name : names) {
    // An entry removed since the listing is simply not reported.
    if (auto a = attributes(joined(path, name))) entries.push_back({std::move(name), *a});
  }
  return entries;
}

Result<FileSystemSpace> FileManager::fileSystemSpace(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return fileError(errno, FileAccess::Reading, path);
  // f_bavail counts blocks free to unprivileged users. 1000 blocks of 4096 bytes give 4096000
  // bytes.
  return FileSystemSpace{static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                         static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize};
}

Result<Bytes> FileManager::readContents(const std::string& path, std::size_t limit) {
  auto handle = FERRO_TRY(FileHandle::openForReading(path));
  return readContents(handle, limit);
}

Result<Bytes> FileManager::readContents(FileHandle& file, std::size_t limit) {
  const std::string& path = file.path();
  struct stat st;
  // fstat on the open descriptor checks the same file that is read next.
  if (::fstat(file.descriptor(), &st) != 0) return fileError(errno, FileAccess::Reading, path);
  // Opening a directory for reading succeeds, so it is refused here with EISDIR.
  if (S_ISDIR(st.st_mode)) return fileError(EISDIR, FileAccess::Reading, path);
  auto tooLarge = [&] {
    Error e(kCocoaErrorDomain, cocoa_error::kFileReadTooLarge, Dictionary{{kFilePathErrorKey, path}});
    e.setUnderlying(posixError(EFBIG));
    return e;
  };
  // A file already over the limit is refused without reading anything.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return tooLarge();
  // One byte more than the limit tells a file that grew since fstat.
  auto bytes = FERRO_TRY(file.read(limit + 1));
  if (bytes.size() > limit) return tooLarge();
  return bytes;
}

Status FileManager::writeAtomically(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode,
                                    ModeFromUmask umask) {
  auto file = FERRO_TRY(AtomicFile::begin(path, mode, umask));
  FERRO_TRY(file.write(bytes));
  return file.commit();
}

Result<AtomicFile> AtomicFile::begin(const std::string& path, mode_t mode, ModeFromUmask umask) {
  const std::string directory = parentOf(path);
  const std::string base = std::filesystem::path(path).filename().string();
  // A path such as "dir/" has an empty file name and is refused with EINVAL.
  if (base.empty() || base == "." || base == "..") return fileError(EINVAL, FileAccess::Writing, path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For "/d/notes.txt" this gives "/d/.notes.txt.1092.<seed>.0": hidden, and in the same
    // directory so the final rename stays on one file system.
    std::string temporary = joined(directory, "." + base + temporarySuffix());
    // The handle names the target, so that its errors are the caller's.
    auto handle = FileHandle::open(temporary, O_RDWR | O_CREAT | O_EXCL, mode & 07777, path);
    if (!handle) {
      const Error& e = handle.error();
      // Only a name collision, read from the underlying POSIX code, is retried with a new suffix.
      if (e.underlying() && e.underlying()->code() == EEXIST) continue;
      return e;
    }
    // fchmod is not filtered by the umask, so Ignore gives exactly `mode`; otherwise the
    // umask-filtered mode stays.
    if (umask == ModeFromUmask::Ignore && ::fchmod(handle->descriptor(), mode & 07777) != 0) {
      int err = errno;
      (void)handle->close();
      ::unlink(temporary.c_str());
      return fileError(err, FileAccess::Writing, path);
    }
    return AtomicFile(std::move(*handle), path, std::move(temporary));
  }
  // After 100 collisions the begin fails with EEXIST.
  return fileError(EEXIST, FileAccess::Writing, path);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : handle_(std::move(other.handle_)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      done_(other.done_) {
  // The moved-from object is marked done, so its destructor removes nothing.
  other.done_ = true;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  // A second call returns at once, so the destructor after a failure does nothing more.
  if (done_) return;
  done_ = true;
  (void)handle_.close();
  ::unlink(temporary_.c_str());
}

Status AtomicFile::write(std::span<const std::uint8_t> bytes) {
  if (done_) return fileError(EBADF, FileAccess::Writing, target_);
  if (auto written = handle_.write(bytes); !written) {
    // After a failed write the temporary is gone, and later write or commit calls answer EBADF.
    discard();
    return written;
  }
  return {};
}

Status AtomicFile::commit() {
  if (done_) return fileError(EBADF, FileAccess::Writing, target_);
  // The data is flushed before the rename, so the target name never points at unwritten contents;
  // close errors are caught too.
  if (::fsync(handle_.descriptor()) != 0 || !handle_.close()) {
    int err = errno;
    discard();
    return fileError(err, FileAccess::Writing, target_);
  }
  // rename replaces an existing target in one step, so readers see either the old file or the new
  // one.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    discard();
    return fileError(err, FileAccess::Writing, target_);
  }
  // The temporary name no longer exists, so done_ keeps the destructor from unlinking anything.
  done_ = true;
  // Flushing the directory makes the rename itself durable; its failures are ignored.
  synchronizeDirectory(parentOf(target_));
  return {};
}

}  // namespace platform
