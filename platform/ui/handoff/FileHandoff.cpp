/*
 * Keeps the process-wide FileHandoff in one leaked static and routes each call through it. An
 * empty std::function counts as no handoff, so the call returns false instead of throwing.
 */
#include "platform/ui/handoff/FileHandoff.h"

#include "platform/ui/base/MainThread.h"

namespace platform {
namespace {

FileHandoff& installedFileHandoff() {
  static auto* handoff = new FileHandoff;
  return *handoff;
}

}  // namespace

void setFileHandoff(FileHandoff handoff) {
  checkMainThread("setFileHandoff");
  installedFileHandoff() = std::move(handoff);
}

// True only when both functions are set.
bool hostOpensFiles() { return installedFileHandoff().open && installedFileHandoff().showInFolder; }

bool openFileInHost(const std::string& path) {
  checkMainThread("openFileInHost");
  return installedFileHandoff().open && installedFileHandoff().open(path);
}

bool showFileInHostFolder(const std::string& path) {
  checkMainThread("showFileInHostFolder");
  return installedFileHandoff().showInFolder && installedFileHandoff().showInFolder(path);
}

}  // namespace platform
