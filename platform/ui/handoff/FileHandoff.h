#pragma once
// Where the host has a desktop's programs (a default program for each kind
// of file, a file manager), a received file is opened with the program the
// person chose for its kind and shown in its folder, instead of the
// phone's preview and "open in" menu. The handoff is process-wide and set
// by the host program; a test that sets it puts it back. Main thread only.

#include <functional>
#include <string>

namespace platform {

struct FileHandoff {
  // Opens the file at the path with the host's default program for it;
  // false when none took it.
  std::function<bool(const std::string& path)> open;
  // Shows the file selected in its folder in the host's file manager.
  std::function<bool(const std::string& path)> showInFolder;
};

// An empty handoff (the default) leaves files to the preview and the menu.
void setFileHandoff(FileHandoff handoff);
// Whether the host opens files and shows them in their folders.
bool hostOpensFiles();
// Hands the file to the host; false when there is no handoff or it failed.
bool openFileInHost(const std::string& path);
bool showFileInHostFolder(const std::string& path);

}  // namespace platform
