#pragma once
// Where received files go. By default the current sandbox's documents
// directory, as on a phone; a host program with a folder people look in
// for what they received (a desktop's download folder) places them there
// instead, where they keep their names and stay put (no copy into the
// photo library).
//
// Process-wide: the host sets it once at start, before the application
// runs; a test that sets it puts it back. Any thread.

#include <string>

namespace platform {

// The folder received files go to: the host's, when one was set, else the
// current sandbox's documents directory.
std::string downloadsFolder();
// Whether the host placed received files in a folder of its own.
bool downloadsFolderIsTheHosts();
// The host's folder for received files; "" goes back to the sandbox's.
// Answers the one set before.
std::string setHostDownloadsFolder(std::string folder);

}  // namespace platform
