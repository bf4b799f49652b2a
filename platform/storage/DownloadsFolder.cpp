/*
 * Holds one process-wide host folder behind a mutex, where an empty string means none is set.
 * Readers fall back to the current sandbox's documents directory, and setting "" restores that
 * fallback.
 */
#include "platform/storage/DownloadsFolder.h"

#include "platform/core/Mutex.h"
#include "platform/storage/Sandbox.h"

namespace platform {
namespace {

struct HostFolder {
  Mutex mutex;
  std::string folder GUARDED_BY(mutex);
};

HostFolder& hostFolder() {
  static HostFolder shared;
  return shared;
}

std::string hostsFolder() {
  auto& host = hostFolder();
  MutexLock lock(host.mutex);
  return host.folder;
}

}  // namespace

std::string downloadsFolder() {
  std::string folder = hostsFolder();
  // The folder is read once under the lock, so the emptiness test and the returned value come from
  // the same read.
  return folder.empty() ? Sandbox::current()->documentsDirectory() : folder;
}

bool downloadsFolderIsTheHosts() { return !hostsFolder().empty(); }

std::string setHostDownloadsFolder(std::string folder) {
  auto& host = hostFolder();
  MutexLock lock(host.mutex);
  // The swap stores the new folder and leaves the old one in the parameter, all under one lock.
  std::swap(host.folder, folder);
  return folder;
}

}  // namespace platform
