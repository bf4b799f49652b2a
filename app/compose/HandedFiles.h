#pragma once
// Files the desktop hands to the window (a double-click in the file
// manager, "Open with", a drop, a second start) are never sent on their
// own: the person sees what would be sent (each file's name and size) and
// sends it with Send, or leaves it with Cancel. A key is made only after
// Send.
//
// Easy to get wrong: whoever can start the program can hand it files
// (another program, a link clicked in a browser that the desktop opens
// with the file manager's default), so a file handed in is a request, not
// a decision. Files handed in while the question is up join it: one
// question, one send.

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ui/views/Application.h"

namespace fv {

// How many files the question names one by one; the rest are counted.
inline constexpr std::size_t kHandedFilesNamed = 5;

// The question's text: a line for each of the first kHandedFilesNamed
// files, "<name> (<size>)" (a folder's file by its path from the folder's
// parent, the name it is sent under), then "and N more" when there are
// more.
std::string handedFilesMessage(const std::vector<platform::HandedDocument>& files);

// Asks whether to send `files` (local paths); on Send each is opened as a
// document handed to the application by `sourceApplication`
// (Application::openHandedDocument), and a file that cannot be is said on
// `err` ("window: <path>: <reason>"). Main thread, once the application has
// launched; `err` outlives the run.
void askToSendHandedFiles(const std::vector<platform::HandedDocument>& files, const std::string& sourceApplication,
                          std::ostream& err);

}  // namespace fv
