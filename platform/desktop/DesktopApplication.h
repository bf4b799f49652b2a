#pragma once
// The application in a desktop window (GTK 4): the kit's screen, drawn by
// the kit as it always is, laid out to the window's size at the desktop's
// text scale and drawn again as the window is resized; the pointer and the keyboard worked through the kit's
// InputMapper; the desktop's clipboard, notifications, browser, mail
// program and file chooser standing in for the phone's.
//
// Threads and loops: the kit's main run loop runs inside GLib's main
// context, on the main thread: a GLib source wakes on the run loop's wake
// descriptor and sleeps until its next timer, so nothing polls. Closing
// the window terminates the application as the system does (the same path
// as SIGTERM), and the run ends when the application has terminated.
//
// Easy to get wrong: this owns the main thread for the whole run, like
// applicationMain; everything else the process does happens on the kit's
// run loop or other threads.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Geometry.h"
#include "platform/ui/views/Application.h"

namespace platform {

struct DesktopOptions {
  // The desktop's name for the application (its .desktop file's and its
  // icon's name).
  std::string applicationId = "io.ferrovane.app";
  // Which of several of the application's data folders this run uses, ""
  // for the usual one. A second start with the same one hands its files and
  // links to the window that is open; another is another application to the
  // desktop, with a name of its own.
  std::string instance;
  std::string title = "Ferrovane";
  // The name the person gave this device, which the window's title carries
  // so that two windows are told apart; asked again whenever the screen
  // changed (it can be changed in the settings). Unset: the title alone.
  std::function<std::string()> profileName;
  // Files (paths or file: URIs) and links handed to the application once it
  // has launched, as opened from outside; the files together become one
  // send.
  std::vector<std::string> documents;
  // Offered the files handed in together from outside (the command line, a
  // second start, a drop), on the main thread once the application has
  // launched: the application shows them and opens them as documents
  // (Application::openHandedDocument) only when the person says so. A
  // folder handed in is its regular files, each named by its path from the
  // folder's parent (platform::filesInFolder, the command's walk). Files the
  // person picked in the window's own file chooser are opened at once (its
  // Send was the answer). Unset: every file is opened at once.
  std::function<void(const std::vector<HandedDocument>& files)> askToSendFiles;
  // Offered each link (not a file) handed in from outside, on the main
  // thread once the application has launched, before it is opened: true
  // when it took the link (or refused it, saying why), false to have it
  // opened as the system opens links. Unset: every link is opened so.
  std::function<bool(const std::string& link)> takeLink;
  // Called on the main thread each time what the window shows changed,
  // after the window has it (a recorder saves the screen then), and once
  // more when it has then kept still for a moment.
  std::function<void()> onFrameChanged;
};

// Launches the application with `delegate` in a window and runs until it
// terminates; answers the exit code (1 when no display could be opened).
int runDesktopApplication(std::shared_ptr<ApplicationDelegate> delegate, const DesktopOptions& options);

// How the kit's screen fills a window: the screens lay out to the window's
// size in points, which is its size in logical pixels over the desktop's
// text scale (so that the kit's text is as large as the desktop's), in whole
// points; a point is `pointScale` logical pixels. Display-free, for tests
// and for the window's own use.
struct ScreenFit {
  // The least the screens are laid out to, in points; a window's minimum
  // size is this at the text scale.
  static constexpr double kMinimumWidth = 360;
  static constexpr double kMinimumHeight = 560;
  // The size a window opens at, in points, where the monitor has room.
  static constexpr double kDefaultWidth = 420;
  static constexpr double kDefaultHeight = 720;

  Size points;
  double pointScale = 1;

  // A window of this size (logical pixels) at the desktop's text scale
  // (1 at 96 dots an inch); never below the minimum.
  static ScreenFit forWindow(double width, double height, double textScale);
  // The size (logical pixels) a window opens at in a monitor's work area
  // (what the desktop's panels leave to windows) of this size, with room
  // left for its title bar: the default, made smaller to fit, never below
  // the minimum.
  static Size defaultWindowSize(double workWidth, double workHeight, double textScale);
  // The desktop's text scale for the dots an inch its settings give text
  // (gtk-xft-dpi / 1024; 0 or less for unset): 96 is 1, held to 0.5 - 4.
  static double textScaleForDpi(double dpi);
};

// The local path a file: URI names (percent-decoded), or nullopt when it is
// no file: URI or names a file on another host.
std::optional<std::string> localPathOfFileUri(const std::string& uri);

// The desktop's folder for downloads: the person's (xdg-user-dirs:
// XDG_DOWNLOAD_DIR), else ~/Downloads. Not created here.
std::string desktopDownloadsFolder();

// The window's title: the application's name after the profile's name.
std::string windowTitle(const std::string& applicationName, const std::string& profileName);

}  // namespace platform
