// ferrovane-ui --window on a real X display (Xvfb), worked as a person
// works it: the pointer, the keyboard and the desktop's file chooser, read
// back through the window's own pixels and the screens it records. Xvfb
// starts once for the whole binary; without Xvfb and the X tools the tests
// are skipped and say which tools are missing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/window/CloseRequest.h"
#include "platform/core/Data.h"
#include "platform/core/Strings.h"
#include "platform/media/Image.h"
#include "platform/security/Digest.h"
#include "platform/security/Random.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryDirectory.h"
#include "testing/notifications/NotificationService.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The full path of a program on PATH, or "" when there is none.
std::string onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  for (const auto& folder : platform::split(path ? path : "/usr/bin:/bin", ":")) {
    const fs::path candidate = fs::path(std::string(folder)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Sets an environment variable for the binary's run and puts it back after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One Xvfb for the binary, and the environment every window is started in.
class XDisplay : public ::testing::Environment {
 public:
  static XDisplay* shared;

  void SetUp() override {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwd", "convert", "xprop", "gio"})
      if (onPath(tool).empty()) missing_ += std::string(missing_.empty() ? "" : ", ") + tool;
    if (!missing_.empty()) return;
    // -displayfd: Xvfb picks a free display and says which once it serves.
    // -noreset: an X server resets when its last client goes, and refuses
    // whoever connects meanwhile; here clients come and go all the time
    // (each xdotool, a test's windows), so a window starting just as the
    // last of them left would find no display.
    xvfb_ = std::make_unique<fvtest::ChildProcess>(
        onPath("Xvfb"),
        std::vector<std::string>{"-displayfd", "1", "-noreset", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"});
    const std::string number = xvfb_->readLine(30s);
    if (number.empty()) {
      missing_ = "an Xvfb that starts";
      return;
    }
    variables_.push_back(std::make_unique<ScopedVariable>("DISPLAY", ":" + number));
    // A window manager, as on every desktop: it decorates the windows,
    // places them and gives them the focus, so the windows are worked
    // where it put them (coordinates are taken from each window, never
    // fixed). Its settings and cache are its own, never the person's.
    {
      const ScopedVariable config("XDG_CONFIG_HOME", (windowManagerHome_.path() / "config").string());
      const ScopedVariable cache("XDG_CACHE_HOME", (windowManagerHome_.path() / "cache").string());
      windowManager_ = std::make_unique<fvtest::ChildProcess>(
          onPath("openbox"), std::vector<std::string>{"--sm-disable"},
          (windowManagerHome_.path() / "openbox.log").string());
    }
    if (!waitForWindowManager()) {
      missing_ = "a window manager that starts (openbox)";
      return;
    }
    // Drawn by cairo in software, at one pixel a point (on a monitor where
    // the window opens at the phone's size), with no session bus
    // or accessibility bus to wait for.
    variables_.push_back(std::make_unique<ScopedVariable>("GSK_RENDERER", "cairo"));
    variables_.push_back(std::make_unique<ScopedVariable>("GDK_BACKEND", "x11"));
    variables_.push_back(std::make_unique<ScopedVariable>("GDK_SCALE", "1"));
    variables_.push_back(std::make_unique<ScopedVariable>("GTK_A11Y", "none"));
    variables_.push_back(std::make_unique<ScopedVariable>("NO_AT_BRIDGE", "1"));
    variables_.push_back(std::make_unique<ScopedVariable>("DBUS_SESSION_BUS_ADDRESS", "disabled:"));
    // The file chooser's settings stay in memory rather than in the
    // person's own, and files are reached directly, not through desktop
    // services that are not running.
    variables_.push_back(std::make_unique<ScopedVariable>("GTK_USE_PORTAL", "0"));
    variables_.push_back(std::make_unique<ScopedVariable>("GSETTINGS_BACKEND", "memory"));
    variables_.push_back(std::make_unique<ScopedVariable>("GIO_USE_VFS", "local"));
    variables_.push_back(std::make_unique<ScopedVariable>("GIO_USE_VOLUME_MONITOR", "unix"));
    // Under the sanitizers the leak checker follows each allocation through
    // GLib (built without frame pointers) to the library that made it, so
    // that the toolkit's lasting allocations (suppressed by library) are
    // told from the program's own.
    const char* asan = std::getenv("ASAN_OPTIONS");
    variables_.push_back(std::make_unique<ScopedVariable>(
        "ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") + "fast_unwind_on_malloc=0"));
  }
  void TearDown() override {
    variables_.clear();
    windowManager_.reset();
    xvfb_.reset();
  }
  // Why the tests cannot run here, or "".
  const std::string& missing() const { return missing_; }

 private:
  std::string missing_;
  // Whether a window manager has said it runs (EWMH's check window on
  // the root), within a while.
  static bool waitForWindowManager();

  std::unique_ptr<fvtest::ChildProcess> xvfb_;
  fvtest::TemporaryDirectory windowManagerHome_{"window-manager"};
  std::unique_ptr<fvtest::ChildProcess> windowManager_;
  std::vector<std::unique_ptr<ScopedVariable>> variables_;
};

XDisplay* XDisplay::shared = static_cast<XDisplay*>(::testing::AddGlobalTestEnvironment(new XDisplay));

// Runs an X tool to its end; its standard output, lines joined by "\n".
std::string runTool(const std::string& tool, std::vector<std::string> arguments) {
  fvtest::ChildProcess child(onPath(tool), std::move(arguments));
  std::string out;
  for (std::string line; !(line = child.readLine(20s)).empty();) out += line + "\n";
  (void)child.waitForExit(20s);
  return out;
}

// Waits (at most `timeout`) until `done` answers a value.
template <class T>
std::optional<T> waitFor(const std::function<std::optional<T>()>& done, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto value = done()) return value;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);  // a poll interval, not a wait for something to happen
  }
}

bool XDisplay::waitForWindowManager() {
  return waitFor<bool>(
             []() -> std::optional<bool> {
               if (runTool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos)
                 return true;
               return std::nullopt;
             },
             30s)
      .has_value();
}

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The visible windows titled `title` exactly. Titles hold an en dash, so
// they are compared here byte for byte: xdotool's own --name match reads
// them in the locale's encoding and finds none without a UTF-8 locale (a
// minimal Debian sets no locale for root).
std::vector<std::string> windowsTitled(const std::string& title) {
  std::vector<std::string> found;
  for (const auto& id : platform::split(runTool("xdotool", {"search", "--onlyvisible", "--name", "."}), "\n")) {
    if (id.empty()) continue;
    std::string name = runTool("xdotool", {"getwindowname", std::string(id)});
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name == title) found.emplace_back(id);
  }
  return found;
}

// The window titled `title` exactly, once it shows.
std::optional<std::string> windowTitled(const std::string& title, std::chrono::seconds timeout = 30s) {
  return waitFor<std::string>(
      [&]() -> std::optional<std::string> {
        const auto found = windowsTitled(title);
        if (found.empty()) return std::nullopt;
        return found.front();
      },
      timeout);
}

// One ferrovane-ui --window with its own home, recording its screens.
class Device {
 public:
  Device(const fs::path& home, const std::string& name, const std::string& server)
      : home_(home),
        name_(name),
        process_(FERRO_UI_EXECUTABLE,
                 {"--home", home.string(), "--screenshots", (home / "shots").string(), "--device-name", name,
                  "--server", server, "--window"},
                 (home.parent_path() / (name + ".log")).string()) {}

  const fs::path& home() const { return home_; }
  fvtest::ChildProcess& process() { return process_; }

  // The X window showing the screen: titled with the device's name.
  std::optional<std::string> window() { return windowTitled(name_ + " \u2013 Ferrovane"); }

  // The newest recorded screen named `screen` whose text holds `text`,
  // recorded after `after` when given.
  std::optional<fs::path> recorded(const std::string& screen, const std::string& text, std::chrono::seconds timeout,
                                   const std::optional<fs::path>& after = std::nullopt) {
    return waitFor<fs::path>(
        [&]() -> std::optional<fs::path> {
          std::vector<fs::path> texts;
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator(home_ / "shots", ec))
            if (entry.path().extension() == ".txt") texts.push_back(entry.path());
          std::sort(texts.rbegin(), texts.rend());
          for (const auto& file : texts)
            if ((!after || file.filename() > after->filename()) &&
                file.filename().string().find("-" + screen) != std::string::npos &&
                readText(file).find(text) != std::string::npos)
              return file;
          return std::nullopt;
        },
        timeout);
  }

  // The newest screen text the kit saved, for a failure's message.
  std::string newestText() {
    const auto picture = newestPicture();
    return picture ? readText(fs::path(*picture).replace_extension(".txt")) : std::string();
  }

  // The newest PNG the kit saved.
  std::optional<fs::path> newestPicture() {
    std::vector<fs::path> pictures;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home_ / "shots", ec))
      if (entry.path().extension() == ".png") pictures.push_back(entry.path());
    if (pictures.empty()) return std::nullopt;
    return *std::max_element(pictures.begin(), pictures.end());
  }

 private:
  fs::path home_;
  std::string name_;
  fvtest::ChildProcess process_;
};

std::optional<platform::Bitmap> capture(const std::string& window, const fs::path& png) {
  const fs::path xwd = png.string() + ".xwd";
  (void)runTool("xwd", {"-silent", "-id", window, "-out", xwd.string()});
  (void)runTool("convert", {"xwd:" + xwd.string(), "png:" + png.string()});
  auto image = platform::Image::fromFile(png.string());
  if (!image) return std::nullopt;
  return image->uprightBitmap();
}

// Pixels whose colour differs by more than a rounding's worth.
int differingPixels(const platform::Bitmap& a, const platform::Bitmap& b) {
  int count = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const auto p = a.pixel(x, y), q = b.pixel(x, y);
      if (std::abs(p.r - q.r) > 8 || std::abs(p.g - q.g) > 8 || std::abs(p.b - q.b) > 8) ++count;
    }
  return count;
}

// Whether `window` shows the very frame the kit last drew (its newest
// picture, the same size), looked at again while a later frame (a clock's
// minute) makes them differ; the window's picture goes to `png`, and how
// many pixels differed at the last look to `differing`.
bool showsTheKitsPicture(Device& device, const std::string& window, const fs::path& png, int& differing) {
  return waitFor<bool>(
             [&]() -> std::optional<bool> {
               const auto shown = capture(window, png);
               const auto saved = device.newestPicture();
               auto kit = saved ? platform::valueOrNone(platform::Image::fromFile(saved->string())) : std::nullopt;
               if (!shown || !kit) return std::nullopt;
               const auto drawn = kit->uprightBitmap();
               if (drawn.width() != shown->width() || drawn.height() != shown->height()) return std::nullopt;
               differing = differingPixels(*shown, drawn);
               return differing <= shown->width() * shown->height() / 200 ? std::optional<bool>(true) : std::nullopt;
             },
             20s)
      .value_or(false);
}

// The middle of the pixels of a colour in a screen picture (in pixels,
// which are points at scale 1): where a button of that colour is.
std::optional<std::pair<int, int>> middleOf(const platform::Bitmap& picture,
                                           const std::function<bool(platform::Rgba)>& colour,
                                           std::pair<int, int> within = {1 << 20, 1 << 20}) {
  long sumX = 0, sumY = 0, count = 0;
  for (int y = 0; y < std::min(picture.height(), within.second); ++y)
    for (int x = 0; x < std::min(picture.width(), within.first); ++x)
      if (colour(picture.pixel(x, y))) {
        sumX += x;
        sumY += y;
        ++count;
      }
  if (count < 20) return std::nullopt;
  return std::pair<int, int>{static_cast<int>(sumX / count), static_cast<int>(sumY / count)};
}

// The end of a program's log, for a failure's message.
std::string logTail(const fs::path& log) {
  const std::string text = readText(log);
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// When the test it lives in has failed by the time it goes (before the
// windows it is declared after), keeps what they showed and wrote for the
// failure's reader: a picture of the whole display, the programs' logs and
// the screens they recorded, in "window-test-failure" in the working
// directory (the build's, under CTest).
class KeptOnFailure {
 public:
  explicit KeptOnFailure(const fs::path& work) : work_(work) {}
  ~KeptOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    // Nothing may leave a destructor; the windows still write meanwhile.
    try {
      keep(fs::current_path() / "window-test-failure");
    } catch (const std::exception& error) {
      std::cerr << "nothing kept for the failure: " << error.what() << "\n";
    }
  }
  KeptOnFailure(const KeptOnFailure&) = delete;
  KeptOnFailure& operator=(const KeptOnFailure&) = delete;

 private:
  void keep(const fs::path& kept) {
    std::error_code ec;
    fs::remove_all(kept, ec);
    fs::create_directories(kept);
    (void)runTool("xwd", {"-silent", "-root", "-out", (kept / "display.xwd").string()});
    (void)runTool("convert", {"xwd:" + (kept / "display.xwd").string(), "png:" + (kept / "display.png").string()});
    fs::remove(kept / "display.xwd", ec);
    std::error_code walking;
    for (fs::recursive_directory_iterator entry(work_, walking), end; !walking && entry != end;
         entry.increment(walking)) {
      const fs::path path = entry->path();
      if (path.parent_path().filename() != "shots" && path.extension() != ".log") continue;
      const fs::path to = kept / fs::relative(path, work_, ec);
      fs::create_directories(to.parent_path(), ec);
      fs::copy_file(path, to, fs::copy_options::overwrite_existing, ec);
    }
    std::cerr << "kept for the failure: " << kept.string() << "\n";
  }

  fs::path work_;
};

std::string sha256OfBytes(const std::string& bytes) {
  return platform::hexEncode(platform::sha256(platform::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

std::string sha256Of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return sha256OfBytes(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Where a window is on the display and its size (its own, within the
// window manager's frame), and how far the frame reaches beyond it on the
// right and at the bottom.
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  int frameLeft = 0, frameRight = 0, frameTop = 0, frameBottom = 0;
};
WindowGeometry geometryOf(const std::string& window) {
  std::map<std::string, int> shell;
  for (const auto& line : platform::split(runTool("xdotool", {"getwindowgeometry", "--shell", window}), "\n")) {
    const auto equals = line.find('=');
    if (equals != std::string_view::npos)
      shell[std::string(line.substr(0, equals))] = std::atoi(std::string(line.substr(equals + 1)).c_str());
  }
  WindowGeometry geometry{shell["X"], shell["Y"], shell["WIDTH"], shell["HEIGHT"]};
  // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
  const std::string extents = runTool("xprop", {"-id", window, "_NET_FRAME_EXTENTS"});
  int left = 0, right = 0, top = 0, bottom = 0;
  if (const auto equals = extents.find('='); equals != std::string::npos &&
      std::sscanf(extents.c_str() + equals + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom) == 4) {
    geometry.frameLeft = left;
    geometry.frameRight = right;
    geometry.frameTop = top;
    geometry.frameBottom = bottom;
  }
  return geometry;
}

// Where a window beside `window` goes: past its frame's right edge.
int rightOf(const std::string& window) {
  const WindowGeometry geometry = geometryOf(window);
  return geometry.x + geometry.width + geometry.frameRight;
}

// A picture of the display where `windows` are (the least box from its
// corner that holds them all, as a person sees them side by side) in
// "window-test-screens" in the working directory (the build's, under
// CTest), where a person reads what the windows showed.
void keepDisplay(const std::string& name, const std::vector<std::string>& windows) {
  int right = 0, bottom = 0;
  for (const auto& window : windows) {
    const WindowGeometry geometry = geometryOf(window);
    // With the window manager's frame around it.
    right = std::max(right, geometry.x + geometry.width + geometry.frameRight);
    bottom = std::max(bottom, geometry.y + geometry.height + geometry.frameBottom);
  }
  std::error_code ec;
  const fs::path kept = fs::current_path() / "window-test-screens";
  fs::create_directories(kept, ec);
  const fs::path xwd = kept / (name + ".xwd");
  (void)runTool("xwd", {"-silent", "-root", "-out", xwd.string()});
  std::vector<std::string> convert{"xwd:" + xwd.string()};
  if (right > 0 && bottom > 0) {
    convert.push_back("-crop");
    convert.push_back(std::to_string(right) + "x" + std::to_string(bottom) + "+0+0");
    convert.push_back("+repage");
  }
  convert.push_back("png:" + (kept / name).string());
  (void)runTool("convert", convert);
  fs::remove(xwd, ec);
  EXPECT_TRUE(fs::exists(kept / name)) << name;
  std::cerr << "display kept: " << (kept / name).string() << "\n";
}

// The pids of the processes (not this one) whose command line holds `text`.
std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Asks each process naming `text` to end, and kills those still there
// after ten seconds.
void endProcessesNaming(const std::string& text) {
  for (const pid_t pid : processesNaming(text)) ::kill(pid, SIGTERM);
  const bool ended = waitFor<bool>(
                         [&]() -> std::optional<bool> {
                           if (processesNaming(text).empty()) return true;
                           return std::nullopt;
                         },
                         10s)
                         .has_value();
  if (!ended)
    for (const pid_t pid : processesNaming(text)) ::kill(pid, SIGKILL);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XDisplay::shared->missing().empty())
      GTEST_SKIP() << "needs " << XDisplay::shared->missing() << " (scripts/setup --test installs them)";
    // The windows' desktop home is the test's own: the chooser's recent
    // files and the toolkit's settings and caches start empty and go with
    // the test, rather than coming from (and adding to) the home of whoever
    // runs the tests, where every run used to add its file to the recent
    // files the next run's chooser loads.
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", ""},
        {"XDG_DATA_HOME", ".local/share"},
        {"XDG_CONFIG_HOME", ".config"},
        {"XDG_CACHE_HOME", ".cache"},
        {"XDG_STATE_HOME", ".local/state"},
        {"XDG_RUNTIME_DIR", "runtime"},
    };
    for (const auto& [variable, folder] : folders) {
      const fs::path path = desktopHome() / folder;
      fs::create_directories(path);
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
      desktop_.push_back(std::make_unique<ScopedVariable>(variable, path.string()));
    }
  }
  // A window the desktop started for the test (a link or a file manager
  // hands over through the installed entry) is no child of the test's, so
  // nothing ends it when a check fails before the test closes it, and a
  // window left open stood in for the next tests' windows of the same name
  // (their keys went to it). Every process still running with the test's
  // folder in its command line ends with the test.
  void TearDown() override { endProcessesNaming(work.path().string()); }
  fs::path desktopHome() const { return work.file("desktop"); }
  // A window of a home of its own, with no key server to reach.
  std::unique_ptr<Device> startWithoutServer(const std::string& name) {
    fs::create_directories(work.file(name));
    return std::make_unique<Device>(work.file(name), name, "http://127.0.0.1:9/api/v1/");
  }

  fvtest::TemporaryDirectory work{"ferro-window"};

 private:
  std::vector<std::unique_ptr<ScopedVariable>> desktop_;
};

// At one and at two pixels a point (a HiDPI monitor): the window shows the
// screen at that many pixels, the very frame the kit draws.
TEST_F(WindowTest, TheWindowShowsThePixelsTheKitDrawsAndClosingItEndsTheApplication) {
  for (const int scale : {1, 2}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    const std::string name = "scale" + std::to_string(scale);
    fs::create_directories(work.file(name));
    std::unique_ptr<Device> device;
    {
      ScopedVariable monitorScale("GDK_SCALE", std::to_string(scale));
      device = std::make_unique<Device>(work.file(name), name, "http://127.0.0.1:9/api/v1/");
    }
    const auto window = device->window();
    ASSERT_TRUE(window) << "no window came up";
    ASSERT_TRUE(device->recorded("ModeSelector", "screen ModeSelector", 30s));
    // The window and the kit's own picture of the screen, the same frame.
    int differing = -1;
    const bool same = showsTheKitsPicture(*device, *window, work.file(name + "-window.png"), differing);
    EXPECT_TRUE(same) << differing << " pixels differ";

    ASSERT_TRUE(fvtest::sendCloseRequest(*window));
    EXPECT_EQ(device->process().waitForExit(20s), std::optional<int>(0))
        << "closing the window ends the application\n" << logTail(work.file(name + ".log"));
  }
}

// The URL the key server child says it listens on; "" when its first line
// does not say.
std::string listeningUrl(fvtest::ChildProcess& server) {
  const std::string line = server.readLine(30s);
  const auto at = line.find("listening on ");
  return at == std::string::npos ? std::string() : line.substr(at + 13);
}

void pressIn(const std::string& window, const char* key);
// How long a Tab is given to show its ring before it is pressed again. A
// Tab pressed again after a slow one moves the ring past where it was
// wanted, and the Return that follows acts on the next control (seen at
// load 15: the menu's Settings reached, then Cancel pressed): long enough
// for a loaded machine, since a Tab is rarely lost.
constexpr std::chrono::seconds kTabShows{15};
void bringForward(const std::string& window);
void keepRecordedScreen(const fs::path& recorded, const std::string& name);

// The desktop's file chooser titled `title` exactly, once it shows.
std::optional<std::string> chooserTitled(const std::string& title, std::chrono::seconds timeout) {
  return waitFor<std::string>(
      [&]() -> std::optional<std::string> {
        const std::string found = runTool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
        if (found.empty()) return std::nullopt;
        return std::string(platform::split(found, "\n").front());
      },
      timeout);
}

// Types `path` into the chooser's location (Ctrl+L) and waits until the
// chooser shows what was typed (its picture changed, then kept still for
// a moment); its pictures go to `pictures`. Typed from the home, not from
// the temporary folder: the chooser completes each folder of a path as it
// is typed, and a shared temporary folder of thousands of entries kept it
// busy for minutes under the sanitizers, deaf to the keys that followed.
// Keys are not lost on the way: X queues them, and the chooser takes them
// in order once it turns to them, however busy it was (closing and opening
// it again only queued an Escape behind them, and a second pick after the
// first). Sent with --window they go to the chooser: by XTEST while it has
// the focus, else sent to it directly.
void typeIntoChooser(const std::string& chooser, const std::string& path, const fs::path& pictures) {
  const auto before = capture(chooser, pictures.string() + "-before.png");
  bringForward(chooser);
  (void)runTool("xdotool", {"key", "--window", chooser, "ctrl+l"});
  (void)runTool("xdotool", {"type", "--window", chooser, "--delay", "20", path});
  std::optional<platform::Bitmap> previous;
  (void)waitFor<bool>(
      [&]() -> std::optional<bool> {
        auto now = capture(chooser, pictures.string() + "-now.png");
        const bool still = now && previous && before && now->width() == previous->width() &&
                           now->height() == previous->height() && differingPixels(*now, *previous) == 0 &&
                           (now->width() != before->width() || differingPixels(*now, *before) > 0);
        previous = std::move(now);
        return still ? std::optional<bool>(true) : std::nullopt;
      },
      20s);
}

// Whether the chooser titled `title` took what was typed and went. Return
// takes the path once the chooser has found it; until then it is not
// taken, so it is pressed again until the chooser has gone.
bool chooserTakesTheTypedPath(const std::string& chooser, const std::string& title) {
  auto lastReturn = Clock::now() - 1h;
  return waitFor<bool>(
             [&]() -> std::optional<bool> {
               if (!chooserTitled(title, 0s)) return true;
               if (Clock::now() - lastReturn > 500ms) {
                 (void)runTool("xdotool", {"key", "--window", chooser, "Return"});
                 lastReturn = Clock::now();
               }
               return std::nullopt;
             },
             60s)
      .has_value();
}

// The key a send screen's text shows, as a person reads it out: its digits
// and its words; nullopt when it shows none.
std::optional<std::string> keyShownIn(const std::string& text) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("key \"([0-9]{3} [0-9]{3} \xC2\xB7 [a-z]+ [a-z]+)\"")))
    return std::nullopt;
  return match[1].str();
}

// What the command's receive of `key` (from the key server at `url`, with
// a home of its own in `work`) writes: each regular file by its path in the
// folder it receives into, with its bytes. Its log goes to `log`.
std::map<std::string, std::string> receivedByTheCommand(const std::string& url, const std::string& key,
                                                        const fs::path& work, const fs::path& log) {
  const fs::path into = work / "received";
  fvtest::ChildProcess receiving(FERROVANE_EXECUTABLE,
                                 {"receive", "--server", url, "--home", (work / "home").string(), "-o", into.string(), key},
                                 log.string());
  EXPECT_EQ(receiving.waitForExit(180s), std::optional<int>(0)) << logTail(log);
  std::map<std::string, std::string> arrived;
  if (fs::exists(into))
    for (const auto& entry : fs::recursive_directory_iterator(into))
      if (entry.is_regular_file()) arrived[entry.path().lexically_relative(into).generic_string()] = readText(entry.path());
  return arrived;
}

TEST_F(WindowTest, TwoWindowsCarryAFileChosenInTheFileChooserToTheKeyCopiedAndTypedOnTheOther) {
  fvtest::ChildProcess server(FERRO_KEYSERVER_EXECUTABLE, {}, work.file("keyserver.log").string());
  const std::string url = listeningUrl(server);
  ASSERT_FALSE(url.empty()) << "the key server did not say where it listens";

  // In the desktop home, where the chooser finds it as "~/holiday.bin".
  const fs::path picked = desktopHome() / "holiday.bin";
  {
    std::ofstream out(picked, std::ios::binary);
    const auto bytes = platform::randomBytes(700 * 1024);
    ASSERT_TRUE(bytes);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  fs::create_directories(work.file("A"));
  fs::create_directories(work.file("B"));
  Device sender(work.file("A"), "sender", url);
  Device receiver(work.file("B"), "receiver", url);
  const KeptOnFailure keptOnFailure(work.path());
  const auto senderWindow = sender.window();
  const auto receiverWindow = receiver.window();
  ASSERT_TRUE(senderWindow && receiverWindow);
  // Side by side, as a person would put them, frames and all (the window
  // manager places new windows where it finds room).
  (void)runTool("xdotool", {"windowmove", "--sync", *senderWindow, "0", "0"});
  (void)runTool("xdotool", {"windowmove", "--sync", *receiverWindow, std::to_string(rightOf(*senderWindow)), "0"});

  // The sender picks the file in the desktop's file chooser (Ctrl+O), by
  // typing its path.
  ASSERT_TRUE(sender.recorded("ModeSelector", "screen ModeSelector", 30s));
  pressIn(*senderWindow, "ctrl+o");
  const auto chooser = chooserTitled("Send files", 60s);
  ASSERT_TRUE(chooser) << "the file chooser did not open";
  // Beside the windows (it opens over them).
  (void)runTool("xdotool", {"windowmove", "--sync", *chooser, std::to_string(rightOf(*receiverWindow)), "0"});
  typeIntoChooser(*chooser, "~/holiday.bin", work.file("chooser"));
  // The window beside the desktop's own chooser, as a person sees them.
  keepDisplay("window-beside-file-chooser.png", {*senderWindow, *receiverWindow, *chooser});
  ASSERT_TRUE(chooserTakesTheTypedPath(*chooser, "Send files"))
      << "the file chooser did not take the path; the sender shows\n" << sender.newestText();

  const auto keyScreen = sender.recorded("SendTo", "key \"", 60s);
  ASSERT_TRUE(keyScreen) << "the send screen showed no key";
  const std::string keyText = readText(*keyScreen);
  const auto shownKey = keyShownIn(keyText);
  ASSERT_TRUE(shownKey) << keyText;
  const std::string key = *shownKey;
  EXPECT_NE(keyText.find("holiday.bin"), std::string::npos) << keyText;

  // The receiver, a computer on the same server, is offered as a device to
  // send the key to; Tab reaches its row, ringed.
  const auto listed = sender.recorded("SendTo", "receiver", 60s);
  EXPECT_TRUE(listed) << "the receiver is not offered; the sender shows\n" << sender.newestText();
  if (listed) {
    std::optional<fs::path> onDevice;
    for (int press = 0; press < 12 && !onDevice; ++press) {
      pressIn(*senderWindow, "Tab");
      onDevice = waitFor<fs::path>(
          [&]() -> std::optional<fs::path> {
            const auto shot = sender.recorded("SendTo", "keys on row ", 0s, listed);
            if (!shot) return std::nullopt;
            std::istringstream lines(readText(*shot));
            for (std::string line; std::getline(lines, line);)
              if (line.starts_with("keys on row ") && line.find("receiver") != std::string::npos) return shot;
            return std::nullopt;
          },
          5s);
    }
    EXPECT_TRUE(onDevice) << "Tab did not reach the receiver's row; the sender shows\n" << sender.newestText();
    if (onDevice) keepRecordedScreen(*onDevice, "keyboard-on-device-row.png");
  }

  // The sender copies the key (the blue Copy under it, the first of its
  // row of blue words), which puts it on the desktop's clipboard.
  // (The text of a frame is saved before its picture.)
  const auto sendPicture = waitFor<platform::Image>(
      [&] {
        return platform::valueOrNone(platform::Image::fromFile(fs::path(*keyScreen).replace_extension(".png").string()));
      },
      10s);
  ASSERT_TRUE(sendPicture);
  const auto copy = middleOf(
      sendPicture->uprightBitmap(), [](platform::Rgba c) { return c.b > 200 && c.r < 80 && c.g > 90 && c.g < 160; },
      {sendPicture->uprightBitmap().width() / 3, 210});
  ASSERT_TRUE(copy) << "no Copy under the key";
  ASSERT_FALSE(fvtest::clipboardHasOwner()) << "nothing was copied yet";
  (void)runTool("xdotool", {"mousemove", "--window", *senderWindow, std::to_string(copy->first),
                            std::to_string(copy->second), "click", "1"});
  // The sender takes the clipboard when it has turned to the click, which
  // a busy sender does after the receiver has pasted: paste only then.
  ASSERT_TRUE(waitFor<bool>([]() -> std::optional<bool> {
    if (fvtest::clipboardHasOwner()) return true;
    return std::nullopt;
  }, 60s)) << "the Copy put nothing on the clipboard; the sender shows\n" << sender.newestText();

  // The receiver works by keyboard alone: Tab from Send (where the
  // keyboard starts on the root screen) to Receive, and Return; then, with
  // no click or Tab first, pastes the key (Ctrl+V) and, to type it too,
  // clears it and types it; then presses Return.
  // The screen is recorded as it comes up, a frame before the keyboard
  // goes to Send: a Tab pressed then moved from nothing, and the keyboard
  // was put on Send after it, so Return sent. Wait for the ring, as a person
  // sees it.
  const auto onSend = receiver.recorded("ModeSelector", "keys on button \"Send\"", 30s);
  ASSERT_TRUE(onSend) << "the keyboard did not start on Send; the receiver shows\n" << receiver.newestText();
  // Each key waits for the window to hold the focus (the sender's Copy
  // click had just given it to the sender, and a key sent to a window
  // without it is dropped), and for the ring to show where it went: a
  // Tab seen lost (the ring gone, as it goes when the window loses the
  // focus) is pressed again, as a person would.
  std::optional<fs::path> onReceive;
  for (int press = 0; press < 6 && !onReceive; ++press) {
    pressIn(*receiverWindow, "Tab");
    onReceive = receiver.recorded("ModeSelector", "keys on button \"Receive\"", kTabShows, onSend);
  }
  ASSERT_TRUE(onReceive) << "Tab did not reach Receive; the receiver shows\n" << receiver.newestText();
  // A Return seen lost (the ring still on Receive, the window still on the
  // root screen, a CI run at load 13) is pressed again, as a person would.
  std::optional<fs::path> receiveScreen;
  for (int press = 0; press < 3 && !receiveScreen; ++press) {
    if (press > 0 && receiver.newestText().find("keys on button \"Receive\"") == std::string::npos) break;
    pressIn(*receiverWindow, "Return");
    receiveScreen = receiver.recorded("DownloadFileSelector", "screen DownloadFileSelector", kTabShows, onReceive);
  }
  if (!receiveScreen) receiveScreen = receiver.recorded("DownloadFileSelector", "screen DownloadFileSelector", 30s, onReceive);
  ASSERT_TRUE(receiveScreen) << "Return on Receive did not open it; the receiver shows\n" << receiver.newestText();
  pressIn(*receiverWindow, "ctrl+v");
  const auto pasted = receiver.recorded("DownloadFileSelector", "field \"" + key + "\"", 30s);
  ASSERT_TRUE(pasted) << "the key copied on the sender was not pasted; the receiver shows\n"
                      << receiver.newestText() << "the sender shows\n" << sender.newestText() << "Copy at "
                      << copy->first << "," << copy->second;
  // One BackSpace a character (the middle dot is two bytes).
  const auto characters = std::count_if(key.begin(), key.end(), [](char c) { return (c & 0xC0) != 0x80; });
  for (std::ptrdiff_t i = 0; i < characters; ++i)
    (void)runTool("xdotool", {"key", "--window", *receiverWindow, "BackSpace"});
  const auto cleared = receiver.recorded("DownloadFileSelector", "field \"\"", 30s, pasted);
  ASSERT_TRUE(cleared);
  // Typed as a person at a keyboard types it: the digits and the words,
  // without the middle dot (which xdotool types by remapping a key, not
  // always taken by a loaded display).
  std::string spoken = key;
  spoken.replace(spoken.find(" \xC2\xB7 "), 4, " ");
  (void)runTool("xdotool", {"type", "--window", *receiverWindow, "--delay", "30", spoken});
  const auto typed = receiver.recorded("DownloadFileSelector", "field \"" + spoken + "\"", 30s, cleared);
  ASSERT_TRUE(typed) << "the typed key did not arrive";
  // Side by side: the sender shows the key, the receiver has typed it.
  keepDisplay("two-windows-key-typed.png", {*senderWindow, *receiverWindow});
  // xdotool sends a key by XTEST only to the window holding the focus, and
  // the toolkit drops the synthetic events it sends to any other: the
  // receiver is given the focus again, as a person clicks into a window
  // before pressing a key, in case the other window took it meanwhile.
  // On a loaded test machine a Return has still been seen to go missing
  // between xdotool and the window (the screen stayed as typed, still
  // editing, for minutes): as a person whose key press did not register,
  // the test presses it again, and says so.
  const auto leftTheKeyScreen = [&]() -> std::optional<bool> {
    const auto newest = receiver.newestPicture();
    if (newest && fs::path(*newest).filename().string().find("-DownloadFileSelector") == std::string::npos)
      return true;
    return std::nullopt;
  };
  for (int press = 1; press <= 3; ++press) {
    pressIn(*receiverWindow, "Return");
    if (waitFor<bool>(leftTheKeyScreen, 15s)) break;
    std::fprintf(stderr, "the receiver did not take Return (press %d); the receiver shows\n%s", press,
                 receiver.newestText().c_str());
  }

  const auto result = receiver.recorded("TransferResult", "Succeeded", 120s);
  ASSERT_TRUE(result) << "the receiver reached no result";
  EXPECT_NE(readText(*result).find("holiday.bin"), std::string::npos);
  EXPECT_EQ(sha256Of(desktopHome() / "Downloads/holiday.bin"), sha256Of(picked));
  const auto sent = sender.recorded("TransferResult", "Succeeded", 60s);
  EXPECT_TRUE(sent);

  // On the results Return (the receiver) and Escape (the sender) go back
  // to the root screen.
  pressIn(*receiverWindow, "Return");
  EXPECT_TRUE(receiver.recorded("ModeSelector", "screen ModeSelector", 30s, result))
      << "Return on the result; the receiver shows\n" << receiver.newestText();
  if (sent) {
    pressIn(*senderWindow, "Escape");
    EXPECT_TRUE(sender.recorded("ModeSelector", "screen ModeSelector", 30s, sent))
        << "Escape on the result; the sender shows\n" << sender.newestText();
  }
  // Quiet by default: none of the engine's log.
  EXPECT_EQ(readText(work.file("receiver.log")).find("http"), std::string::npos) << logTail(work.file("receiver.log"));

  // SIGTERM ends a window as closing it does.
  sender.process().signal(SIGTERM);
  receiver.process().signal(SIGTERM);
  EXPECT_EQ(sender.process().waitForExit(20s), std::optional<int>(0)) << logTail(work.file("sender.log"));
  EXPECT_EQ(receiver.process().waitForExit(20s), std::optional<int>(0)) << logTail(work.file("receiver.log"));
}

// The desktop's chooser for folders (Ctrl+Shift+O: Shift on the files'
// Ctrl+O): a folder chosen there is sent at once (the person chose it in
// the window, so nothing is asked) as the command sends one: its files
// under their paths from the folder's parent, two of one name in different
// subfolders both, an empty subfolder nothing. The command's receive of the
// key the window shows gets the same tree, byte for byte.
TEST_F(WindowTest, AFolderChosenInTheFolderChooserIsSentAsItsFilesUnderTheFoldersName) {
  fvtest::ChildProcess server(FERRO_KEYSERVER_EXECUTABLE, {}, work.file("keyserver.log").string());
  const std::string url = listeningUrl(server);
  ASSERT_FALSE(url.empty()) << "the key server did not say where it listens";

  // In the desktop home, where the chooser finds it as "~/album".
  const fs::path folder = desktopHome() / "album";
  for (const char* inside : {"day 1", "day 2", "empty"}) fs::create_directories(folder / inside);
  const auto cover = platform::randomBytes(64 * 1024);
  ASSERT_TRUE(cover);
  const std::map<std::string, std::string> tree = {
      {"album/cover.bin", std::string(reinterpret_cast<const char*>(cover->data()), cover->size())},
      {"album/day 1/notes.txt", "the first day"},
      {"album/day 2/notes.txt", "the second day"},
  };
  for (const auto& [name, bytes] : tree) std::ofstream(desktopHome() / name, std::ios::binary) << bytes;

  fs::create_directories(work.file("A"));
  Device sender(work.file("A"), "sender", url);
  const KeptOnFailure keptOnFailure(work.path());
  const auto senderWindow = sender.window();
  ASSERT_TRUE(senderWindow);
  (void)runTool("xdotool", {"windowmove", "--sync", *senderWindow, "0", "0"});
  ASSERT_TRUE(sender.recorded("ModeSelector", "screen ModeSelector", 30s));
  pressIn(*senderWindow, "ctrl+shift+o");
  const auto chooser = chooserTitled("Send folders", 60s);
  ASSERT_TRUE(chooser) << "the folder chooser did not open; the sender shows\n" << sender.newestText();
  (void)runTool("xdotool", {"windowmove", "--sync", *chooser, std::to_string(rightOf(*senderWindow)), "0"});
  // A folder's path typed in the folder chooser is the folder chosen (the
  // file chooser would open it instead): Return sends it.
  typeIntoChooser(*chooser, "~/album", work.file("folder-chooser"));
  keepDisplay("window-beside-folder-chooser.png", {*senderWindow, *chooser});
  ASSERT_TRUE(chooserTakesTheTypedPath(*chooser, "Send folders"))
      << "the folder chooser did not take the path; the sender shows\n" << sender.newestText();

  const auto sending = sender.recorded("SendTo", "key \"", 60s);
  ASSERT_TRUE(sending) << "the chosen folder started no send; the sender shows\n" << sender.newestText();
  keepRecordedScreen(*sending, "folder-chosen-sending.png");
  const std::string shown = readText(*sending);
  for (const auto& [name, bytes] : tree) EXPECT_NE(shown.find("\"" + name + "\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("empty"), std::string::npos) << "the empty subfolder was listed\n" << shown;
  const auto key = keyShownIn(shown);
  ASSERT_TRUE(key) << shown;
  // Compared by their digests: a failure shows which files differ without
  // printing the cover's bytes.
  const auto digests = [](const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> digested;
    for (const auto& [name, bytes] : files) digested[name] = sha256OfBytes(bytes);
    return digested;
  };
  EXPECT_EQ(digests(receivedByTheCommand(url, *key, work.file("command"), work.file("receive.log"))), digests(tree))
      << logTail(work.file("receive.log"));
  EXPECT_TRUE(sender.recorded("TransferResult", "Succeeded", 60s))
      << "the sender did not see the folder received; it shows\n" << sender.newestText();

  sender.process().signal(SIGTERM);
  EXPECT_EQ(sender.process().waitForExit(20s), std::optional<int>(0)) << logTail(work.file("sender.log"));
}

// The first screen text of `home`'s recording named with `suffix`, recorded
// after `after`.
std::optional<fs::path> newestShot(const fs::path& home, const std::string& suffix, const fs::path& after,
                                   std::chrono::seconds timeout) {
  return waitFor<fs::path>(
      [&]() -> std::optional<fs::path> {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home / "shots", ec)) {
          const std::string name = e.path().filename().string();
          if (e.path().filename() > after.filename() && name.size() > suffix.size() &&
              name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return e.path();
        }
        return std::nullopt;
      },
      timeout);
}

// A screen text of `home`'s recording after `after` that shows something
// else than `after` does, waited for up to `timeout`. The keyboard focus is
// not part of what a screen shows: the window coming forward may mark its
// focused control, which the recording takes as a new text.
std::optional<fs::path> changedShot(const fs::path& home, const fs::path& after, std::chrono::seconds timeout) {
  const auto shown = [](const fs::path& file) {
    std::string kept;
    std::istringstream lines(readText(file));
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("keys on ")) kept += line + "\n";
    return kept;
  };
  const std::string before = shown(after);
  return waitFor<fs::path>(
      [&]() -> std::optional<fs::path> {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home / "shots", ec))
          if (e.path().extension() == ".txt" && e.path().filename() > after.filename() && shown(e.path()) != before)
            return e.path();
        return std::nullopt;
      },
      timeout);
}

// The desktop entry as `cmake --install` writes it into a prefix (here the
// test's data home, where the desktop looks for entries and icons), with
// the program's options for this test before the entry's own arguments.
fs::path installDesktopEntry(const fs::path& dataHome, const std::string& program) {
  std::string entry = readText(FERRO_DESKTOP_ENTRY_TEMPLATE);
  entry = platform::replaceAll(entry, "@FERROVANE_UI@", program);
  const fs::path file = dataHome / "applications" / "io.ferrovane.app.desktop";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << entry;
  fs::copy(FERRO_DESKTOP_ICONS_DIR, dataHome / "icons", fs::copy_options::recursive);
  return file;
}

// The value of a key of the entry's group, "" when it has none.
std::string entryValue(const std::string& entry, const std::string& key) {
  for (const auto& line : platform::split(entry, "\n"))
    if (line.rfind(key + "=", 0) == 0) return std::string(line.substr(key.size() + 1));
  return {};
}

// The desktop's index of which entry takes which type, as the desktop
// database writes it when a package installs the entry (the desktop picks
// a type's default among the entries it names).
void indexDesktopEntry(const fs::path& entryFile) {
  std::ofstream cache(entryFile.parent_path() / "mimeinfo.cache");
  cache << "[MIME Cache]\n";
  for (const auto& type : platform::split(entryValue(readText(entryFile), "MimeType"), ";"))
    if (!type.empty()) cache << type << "=" << entryFile.filename().string() << ";\n";
}

// The desktop's default program for a type, as `gio mime` names it ("" for
// none).
std::string defaultProgramFor(const std::string& type) {
  const std::string said = runTool("gio", {"mime", type});
  const std::string lead = "Default application for";
  if (said.rfind(lead, 0) != 0) return {};
  const auto colon = said.find(": ");
  const auto end = said.find('\n');
  return colon == std::string::npos ? std::string() : said.substr(colon + 2, end - colon - 2);
}

// The X window holding the keyboard's focus (the toplevel with a class), as
// xdotool reads it.
std::string focusedWindow() {
  std::string id = runTool("xdotool", {"getwindowfocus"});
  if (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// Brings `window` forward with the focus, as a person's click on it does:
// the window manager is asked first, so that it agrees which window is
// active (a focus set behind its back alone was taken back at times, and a
// key pressed then went to the other window), then the focus is put on the
// window itself, where xdotool's keys go.
void bringForward(const std::string& window) {
  (void)runTool("xdotool", {"windowactivate", "--sync", window});
  (void)runTool("xdotool", {"windowfocus", "--sync", window});
}

// Waits (at most `timeout`) until `window` holds the focus.
bool focusComesTo(const std::string& window, std::chrono::seconds timeout) {
  return waitFor<bool>(
             [&]() -> std::optional<bool> {
               if (focusedWindow() == window) return true;
               return std::nullopt;
             },
             timeout)
      .has_value();
}

// A key pressed in `window` once it holds the focus (a key sent before
// goes nowhere).
void pressIn(const std::string& window, const char* key) {
  bringForward(window);
  EXPECT_TRUE(focusComesTo(window, 30s)) << "the window did not take the focus for " << key;
  (void)runTool("xdotool", {"key", "--window", window, key});
}

// A desktop session's bus of the test's own (dbus-daemon), the session's
// while it lives; `address` is empty when it did not start.
class SessionBus {
 public:
  explicit SessionBus(const fs::path& log)
      : daemon_(onPath("dbus-daemon"), {"--session", "--nofork", "--print-address=1"}, log.string()),
        address(daemon_.readLine(30s)),
        variable_("DBUS_SESSION_BUS_ADDRESS", address) {}

 private:
  fvtest::ChildProcess daemon_;

 public:
  const std::string address;

 private:
  ScopedVariable variable_;
};

// A file manager hands files to the installed entry as file: URIs (gio
// launch expands the entry's %U as a file manager does), a second start
// hands its files to the open window, and files dropped on a window are
// handed over too. Whichever way, the window first shows what would be
// sent and makes a key only on Send; Cancel sends nothing. Installed, the
// entry opens the application's links and is no file type's default, so
// that a double-click on a file never starts it. Two windows are told apart
// by their titles, their class matches the entry, and each reports itself
// as a computer.
TEST_F(WindowTest, FilesHandedOverByTheDesktopAreShownAndSentOnlyOnSendInWindowsToldApart) {
  // A desktop session's bus, through which a second start finds the window
  // that is open (without one, every start is a window of its own).
  if (onPath("dbus-daemon").empty()) GTEST_SKIP() << "needs dbus-daemon (scripts/setup --test installs it)";
  const SessionBus bus(work.file("bus.log"));
  ASSERT_FALSE(bus.address.empty()) << "the session bus did not start";
  fvtest::ChildProcess server(FERRO_KEYSERVER_EXECUTABLE, {}, work.file("keyserver.log").string());
  const std::string url = listeningUrl(server);
  ASSERT_FALSE(url.empty()) << "the key server did not say where it listens";
  const KeptOnFailure keptOnFailure(work.path());

  // Names a URI must escape: a space and a percent sign.
  const fs::path first = desktopHome() / "two words 100%.bin";
  const fs::path second = desktopHome() / "second.bin";
  const fs::path dropped = desktopHome() / "dropped.bin";
  for (const auto& file : {first, second, dropped}) std::ofstream(file) << "contents of " << file.filename().string();

  const fs::path annHome = work.file("ann");
  fs::create_directories(annHome);
  const fs::path entryFile = installDesktopEntry(
      desktopHome() / ".local/share",
      std::string(FERRO_UI_EXECUTABLE) + " --home " + annHome.string() + " --screenshots " + (annHome / "shots").string() +
          " --device-name ann --server " + url);
  const std::string entry = readText(entryFile);
  EXPECT_NE(entryValue(entry, "Exec").find("--window %U"), std::string::npos);
  for (const char* size : {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"})
    EXPECT_TRUE(fs::exists(desktopHome() / ".local/share/icons/hicolor" / size / "apps/io.ferrovane.app.png")) << size;
  EXPECT_TRUE(fs::exists(desktopHome() / ".local/share/icons/hicolor/scalable/apps/io.ferrovane.app.svg"));
  // Legible where it is smallest (a menu's, a window list's): the white
  // plane is a good part of the square, not a speck.
  for (const char* size : {"16x16", "24x24"}) {
    const auto icon = platform::Image::fromFile(
        (desktopHome() / ".local/share/icons/hicolor" / size / "apps/io.ferrovane.app.png").string());
    ASSERT_TRUE(icon) << size;
    const auto bitmap = icon->uprightBitmap();
    int white = 0;
    for (int y = 0; y < bitmap.height(); ++y)
      for (int x = 0; x < bitmap.width(); ++x)
        if (const auto c = bitmap.pixel(x, y); c.r > 200 && c.g > 200 && c.b > 200 && c.a > 200) ++white;
    EXPECT_GE(white, bitmap.width() * bitmap.height() / 8) << size << ": the plane is a speck";
  }

  // Indexed as a package's install indexes it: the desktop's default for
  // the application's links, and for no file, of a known type or not.
  indexDesktopEntry(entryFile);
  EXPECT_EQ(defaultProgramFor("x-scheme-handler/ferrovanekey"), "io.ferrovane.app.desktop");
  for (const char* type : {"application/octet-stream", "text/plain", "image/jpeg", "application/pdf", "inode/directory"})
    EXPECT_NE(defaultProgramFor(type), "io.ferrovane.app.desktop") << type << " opens with ferrovane by default";

  // A send screen of `home` recorded after `after` that shows all `texts`.
  const auto sending = [&](const fs::path& home, const fs::path& after, const std::vector<std::string>& texts) {
    return waitFor<fs::path>(
        [&]() -> std::optional<fs::path> {
          for (const auto& e : fs::directory_iterator(home / "shots")) {
            if (e.path().extension() != ".txt" || e.path().filename() <= after.filename() ||
                e.path().filename().string().find("-SendTo") == std::string::npos)
              continue;
            const std::string text = readText(e.path());
            if (std::all_of(texts.begin(), texts.end(),
                            [&](const std::string& t) { return text.find(t) != std::string::npos; }))
              return e.path();
          }
          return std::nullopt;
        },
        60s);
  };

  // The file manager starts the program with one file: the window asks,
  // naming the file and its size, and Cancel (Escape) sends nothing.
  (void)runTool("gio", {"launch", entryFile.string(), first.string()});
  const auto annWindow = windowTitled("ann \u2013 Ferrovane", 60s);
  ASSERT_TRUE(annWindow) << "the entry started no window titled with its device's name";
  const auto asked = newestShot(annHome, "-alert.txt", fs::path("000"), 60s);
  ASSERT_TRUE(asked) << "the file from the entry was not shown before sending";
  const std::string question = readText(*asked);
  // Each file by name and size (30 bytes, in whichever unit).
  EXPECT_NE(question.find("alert \"Send this file?\": \"two words 100%.bin (30 "), std::string::npos) << question;
  EXPECT_NE(question.find("[Cancel] [Send]"), std::string::npos) << question;
  EXPECT_FALSE(newestShot(annHome, "-SendTo.txt", fs::path("000"), 0s)) << "a key was made before Send";
  pressIn(*annWindow, "Escape");
  const auto cancelled = newestShot(annHome, "-ModeSelector.txt", *asked, 30s);
  ASSERT_TRUE(cancelled) << "Cancel did not take the question away";
  EXPECT_FALSE(newestShot(annHome, "-SendTo.txt", fs::path("000"), 3s)) << "a file handed over was sent on Cancel";

  // The same file again, while the window is open: a second start hands
  // it over, and Send (Return) makes the key.
  (void)runTool("gio", {"launch", entryFile.string(), first.string()});
  const auto askedAgain = newestShot(annHome, "-alert.txt", *cancelled, 60s);
  ASSERT_TRUE(askedAgain) << "the open window did not ask about the file of the second start";
  pressIn(*annWindow, "Return");
  const auto sendingFirst = sending(annHome, *askedAgain, {"two words 100%.bin", "key \""});
  ASSERT_TRUE(sendingFirst) << "Send on the question made no key";

  // Its class is the entry's, so that a task bar groups the two.
  const std::string wmClass = runTool("xprop", {"-id", *annWindow, "WM_CLASS"});
  const std::string entryClass = entryValue(entry, "StartupWMClass");
  EXPECT_FALSE(entryClass.empty());
  EXPECT_NE(wmClass.find("\"" + entryClass + "\""), std::string::npos) << wmClass;

  // Escape stops the send, asking first; Return confirms: the root screen.
  const auto stopSend = [&](const fs::path& after) {
    pressIn(*annWindow, "Escape");
    const auto asked = newestShot(annHome, "-SendTo-alert.txt", after, 30s);
    if (!asked) return false;
    pressIn(*annWindow, "Return");
    return newestShot(annHome, "-ModeSelector.txt", *asked, 30s).has_value();
  };
  ASSERT_TRUE(stopSend(*sendingFirst)) << "Escape and Return did not stop the send";

  // A second window, bob's, takes a drop from a file manager's drag.
  fs::create_directories(work.file("bob"));
  Device bob(work.file("bob"), "bob", url);
  const auto bobWindow = bob.window();
  ASSERT_TRUE(bobWindow) << "bob's window did not come up, or is not told apart from ann's by its title";
  ASSERT_NE(*bobWindow, *annWindow);
  ASSERT_TRUE(bob.recorded("ModeSelector", "screen ModeSelector", 30s));
  (void)runTool("xdotool", {"windowmove", *bobWindow, "400", "0"});
  // A file and a folder, dragged together: the folder is its files, each
  // under its path from the folder's parent, as the command sends one
  // (two of one name in different subfolders both go; an empty subfolder,
  // a link and a FIFO add nothing).
  const fs::path folder = work.file("trip");
  fs::create_directories(folder / "day 1");
  fs::create_directories(folder / "day 2");
  fs::create_directories(folder / "empty");
  const std::map<std::string, std::string> dropTree = {
      {"dropped.bin", "contents of dropped.bin"},
      {"trip/day 1/notes.txt", "the first day"},
      {"trip/day 2/notes.txt", "the second day"},
      {"trip/map.txt", "the way there"},
  };
  for (const auto& [name, bytes] : dropTree)
    if (name.starts_with("trip/")) std::ofstream(work.file(name), std::ios::binary) << bytes;
  fs::create_symlink(dropped, folder / "link.bin");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  fvtest::ChildProcess source(FERRO_DRAG_SOURCE_EXECUTABLE, {dropped.string(), folder.string()},
                              work.file("drag.log").string());
  const auto sourceWindow = windowTitled("drag source");
  ASSERT_TRUE(sourceWindow) << "the drag source did not come up";
  (void)runTool("xdotool", {"windowmove", "--sync", *sourceWindow, "750", "600"});
  // A person's drag: press on the files, move a little to start the drag,
  // then across onto the window in steps, and let go.
  (void)runTool("xdotool", {"mousemove", "--window", *sourceWindow, "100", "100", "mousedown", "1"});
  for (int step = 1; step <= 5; ++step)
    (void)runTool("xdotool", {"mousemove", "--window", *sourceWindow, std::to_string(100 - step * 6), "100"});
  for (int step = 0; step <= 6; ++step)
    (void)runTool("xdotool", {"mousemove", "--window", *bobWindow, std::to_string(140 + step * 5), "240"});
  (void)runTool("xdotool", {"mouseup", "1"});
  const auto dropAsked = bob.recorded("alert", "dropped.bin (", 60s);
  ASSERT_TRUE(dropAsked) << "the drop was not shown; bob shows\n" << bob.newestText() << logTail(work.file("drag.log"));
  const std::string dropQuestion = readText(*dropAsked);
  EXPECT_NE(dropQuestion.find("alert \"Send these 4 files?\""), std::string::npos) << dropQuestion;
  for (const auto& [name, bytes] : dropTree) EXPECT_NE(dropQuestion.find(name + " ("), std::string::npos) << dropQuestion;
  EXPECT_FALSE(bob.recorded("SendTo", "dropped.bin", 0s)) << "the drop was sent before Send";
  pressIn(*bobWindow, "Return");
  const auto dropSend = bob.recorded("SendTo", "key \"", 60s, dropAsked);
  ASSERT_TRUE(dropSend) << "Send on the dropped file and folder started no send; bob shows\n" << bob.newestText();
  const std::string dropSending = readText(*dropSend);
  for (const auto& [name, bytes] : dropTree) EXPECT_NE(dropSending.find("\"" + name + "\""), std::string::npos) << dropSending;
  // The command receives the key bob shows: the same tree, byte for byte.
  const auto dropKey = keyShownIn(dropSending);
  ASSERT_TRUE(dropKey) << dropSending;
  EXPECT_EQ(receivedByTheCommand(url, *dropKey, work.file("command"), work.file("receive-drop.log")), dropTree)
      << logTail(work.file("receive-drop.log"));

  // The second start: two more files for ann's open window, one send.
  const auto home = newestShot(annHome, "-ModeSelector.txt", *sendingFirst, 1s);
  ASSERT_TRUE(home);
  (void)runTool("gio", {"launch", entryFile.string(), second.string(), dropped.string()});
  const auto askedBoth = newestShot(annHome, "-alert.txt", *home, 60s);
  ASSERT_TRUE(askedBoth) << "the files of the second start were not shown";
  const std::string both = readText(*askedBoth);
  EXPECT_NE(both.find("alert \"Send these 2 files?\": \"second.bin (22 "), std::string::npos) << both;
  EXPECT_NE(both.find("\\ndropped.bin (23 "), std::string::npos) << both;
  pressIn(*annWindow, "Return");
  const auto sendingBoth = sending(annHome, *askedBoth, {"second.bin", "dropped.bin"});
  EXPECT_TRUE(sendingBoth) << "the files of the second start did not become one send in the open window";
  const auto titled = windowsTitled("ann \u2013 Ferrovane");
  EXPECT_EQ(titled, std::vector<std::string>{*annWindow}) << "one window for ann's home";
  if (sendingBoth) {
    EXPECT_TRUE(stopSend(*sendingBoth));
  }

  // A folder of more entries than the key server takes files for one key
  // is refused whole: the window says so, with the number, before anything
  // is asked or sent.
  const fs::path vast = work.file("vast");
  fs::create_directories(vast);
  for (int i = 0; i <= 100000; ++i) std::ofstream(vast / std::to_string(i));
  std::optional<fs::path> beforeVast;
  for (const auto& e : fs::directory_iterator(annHome / "shots"))
    if (e.path().extension() == ".txt" && (!beforeVast || e.path().filename() > beforeVast->filename()))
      beforeVast = e.path();
  ASSERT_TRUE(beforeVast);
  (void)runTool("gio", {"launch", entryFile.string(), vast.string()});
  const auto refusedVast = newestShot(annHome, "-alert.txt", *beforeVast, 120s);
  ASSERT_TRUE(refusedVast) << "the window did not say why the vast folder was not sent";
  const std::string refusal = readText(*refusedVast);
  EXPECT_NE(refusal.find("alert \"Nothing was sent\": \"" + vast.string() + " holds more than 100000 files and folders.\""),
            std::string::npos)
      << refusal;
  EXPECT_EQ(refusal.find("[Send]"), std::string::npos) << "the vast folder was offered for sending\n" << refusal;
  pressIn(*annWindow, "Return");
  EXPECT_FALSE(newestShot(annHome, "-SendTo.txt", *beforeVast, 3s)) << "part of the vast folder was sent";

  EXPECT_TRUE(fvtest::sendCloseRequest(*annWindow));
  EXPECT_TRUE(waitFor<bool>([&]() -> std::optional<bool> {
    if (!windowTitled("ann \u2013 Ferrovane", 1s)) return true;
    return std::nullopt;
  }, 30s)) << "ann's window did not close";
  source.signal(SIGTERM);
  bob.process().signal(SIGTERM);
  EXPECT_EQ(bob.process().waitForExit(20s), std::optional<int>(0)) << logTail(work.file("bob.log"));
}

// Closes `window`, titled `title`, as its close button does, and waits
// until it has gone.
void closeWindow(const std::string& window, const std::string& title) {
  EXPECT_TRUE(fvtest::sendCloseRequest(window));
  EXPECT_TRUE(waitFor<bool>([&]() -> std::optional<bool> {
    if (!windowTitled(title, 1s)) return true;
    return std::nullopt;
  }, 30s)) << title << " did not close";
}

enum class Parked { Plain, Encrypted };
struct ParkedKey {
  std::string key;
  std::string secret;  // an encrypted key's: its link's fragment
};

// Parks `file` on the key server at `url` with the ferrovane command, as
// another device, plain (the application receives by the key's digits) or
// encrypted (its link's secret is needed too; the command seals it for six
// words with Argon2id, slow under sanitizers); the key is "" when none was
// printed.
ParkedKey park(const fs::path& file, const fs::path& home, const std::string& url, const fs::path& log,
               Parked parked) {
  std::vector<std::string> arguments = {"send", "--park", "--server", url, "--home", home.string(), file.string()};
  if (parked == Parked::Plain) arguments.insert(arguments.begin() + 2, "--plain");
  fvtest::ChildProcess command(FERROVANE_EXECUTABLE, arguments, log.string());
  ParkedKey made;
  for (std::string line; !(line = command.readLine(180s)).empty();) {
    if (line.rfind("key: ", 0) == 0) made.key = line.substr(5);
    if (line.rfind("link: ", 0) == 0 && line.find('#') != std::string::npos) made.secret = line.substr(line.find('#') + 1);
  }
  if (command.waitForExit(180s) != std::optional<int>(0)) made.key.clear();
  return made;
}

std::string parkedKey(const fs::path& file, const fs::path& home, const std::string& url, const fs::path& log) {
  return park(file, home, url, log, Parked::Plain).key;
}

// A ferrovanekey: link opened on the desktop (gio open, through the
// installed entry's MimeType) starts a window that shows the offer of its
// key when none is open (an encrypted key's link, its secret in the
// fragment, received decrypted), and hands the key to the open window
// otherwise; Return receives, Escape ignores. A link whose secret is cut
// short is said in the open window as a pasted one is. A link with control
// characters, a key too long or a scheme the application does not open is
// refused with its reason before anything starts or reaches the window.
TEST_F(WindowTest, AKeyLinkShowsItsOfferInTheOpenWindowOrInOneItStarts) {
  if (onPath("dbus-daemon").empty()) GTEST_SKIP() << "needs dbus-daemon (scripts/setup --test installs it)";
  fvtest::ChildProcess bus(onPath("dbus-daemon"), {"--session", "--nofork", "--print-address=1"},
                           work.file("bus.log").string());
  const std::string busAddress = bus.readLine(30s);
  ASSERT_FALSE(busAddress.empty()) << "the session bus did not start";
  const ScopedVariable sessionBus("DBUS_SESSION_BUS_ADDRESS", busAddress);
  fvtest::ChildProcess server(FERRO_KEYSERVER_EXECUTABLE, {}, work.file("keyserver.log").string());
  const std::string url = listeningUrl(server);
  ASSERT_FALSE(url.empty()) << "the key server did not say where it listens";
  const KeptOnFailure keptOnFailure(work.path());

  const fs::path first = work.file("first.bin");
  const fs::path second = work.file("second.bin");
  std::ofstream(first) << "the first file, received by its link";
  std::ofstream(second) << "the second file, offered and ignored";
  const ParkedKey encrypted = park(first, work.file("ann"), url, work.file("ann-first.log"), Parked::Encrypted);
  const std::string& firstKey = encrypted.key;
  const std::string secondKey = parkedKey(second, work.file("ann"), url, work.file("ann-second.log"));
  ASSERT_FALSE(firstKey.empty()) << logTail(work.file("ann-first.log"));
  ASSERT_EQ(encrypted.secret.size(), 22u) << logTail(work.file("ann-first.log"));
  ASSERT_FALSE(secondKey.empty()) << logTail(work.file("ann-second.log"));

  const fs::path bobHome = work.file("bob");
  fs::create_directories(bobHome);
  const std::string program = std::string(FERRO_UI_EXECUTABLE) + " --home " + bobHome.string() + " --screenshots " +
                              (bobHome / "shots").string() + " --device-name bob --server " + url;
  const fs::path entryFile = installDesktopEntry(desktopHome() / ".local/share", program);
  const std::string types = entryValue(readText(entryFile), "MimeType");
  EXPECT_NE(types.find("x-scheme-handler/ferrovanekey;"), std::string::npos);
  indexDesktopEntry(entryFile);

  // No window is open: the link starts one, which offers the key's files.
  (void)runTool("gio", {"open", "ferrovanekey://" + firstKey + "#" + encrypted.secret});
  const auto bobWindow = windowTitled("bob \u2013 Ferrovane", 60s);
  ASSERT_TRUE(bobWindow) << "the link started no window";
  const auto offered = newestShot(bobHome, "-alert.txt", fs::path("000"), 60s);
  ASSERT_TRUE(offered) << "the window showed no offer";
  const std::string offer = readText(*offered);
  EXPECT_NE(offer.find("alert \"" + firstKey + "\""), std::string::npos) << offer;
  EXPECT_NE(offer.find("[Receive]"), std::string::npos) << offer;
  pressIn(*bobWindow, "Return");
  const auto received = newestShot(bobHome, "-TransferResult.txt", *offered, 120s);
  ASSERT_TRUE(received) << "Return on the offer received nothing";
  EXPECT_EQ(sha256Of(desktopHome() / "Downloads/first.bin"), sha256Of(first));
  pressIn(*bobWindow, "Return");
  const auto home = newestShot(bobHome, "-ModeSelector.txt", *received, 30s);
  ASSERT_TRUE(home) << "Return on the result";

  // The window is open: a second link (in its short form) reaches it, and
  // no second window comes.
  (void)runTool("gio", {"open", "ferrovanekey:" + secondKey});
  const auto offeredAgain = waitFor<fs::path>(
      [&]() -> std::optional<fs::path> {
        const auto shot = newestShot(bobHome, "-alert.txt", *home, 0s);
        if (shot && readText(*shot).find("alert \"" + secondKey + "\"") != std::string::npos) return shot;
        return std::nullopt;
      },
      60s);
  ASSERT_TRUE(offeredAgain) << "the open window showed no offer of the second key";
  // Looked for until one shows (on a loaded machine a search has found
  // none while the window was being brought forward for the offer), then
  // counted: one window for bob's home.
  const std::string titled = waitFor<std::string>(
                                 [&]() -> std::optional<std::string> {
                                   std::string found = runTool(
                                       "xdotool", {"search", "--onlyvisible", "--name", "^bob \u2013 Ferrovane$"});
                                   if (found.find_first_not_of("\n") == std::string::npos) return std::nullopt;
                                   return found;
                                 },
                                 30s)
                                 .value_or("");
  const auto ids = platform::split(titled, "\n");
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](const auto& id) { return !id.empty(); }), 1)
      << "one window for bob's home:\n" << titled;
  pressIn(*bobWindow, "Escape");
  const auto ignored = newestShot(bobHome, "-ModeSelector.txt", *offeredAgain, 30s);
  ASSERT_TRUE(ignored) << "Escape ignores the offer";
  EXPECT_FALSE(fs::exists(desktopHome() / "Downloads/second.bin")) << "an ignored offer receives nothing";

  // A link whose secret is cut short: the open window says so, as it says
  // it of a pasted one, and Return leaves it.
  (void)runTool("gio", {"open", "ferrovanekey://" + firstKey + "#" + encrypted.secret.substr(0, 12)});
  const auto damaged = waitFor<fs::path>(
      [&]() -> std::optional<fs::path> {
        const auto shot = newestShot(bobHome, "-alert.txt", *ignored, 0s);
        if (shot && readText(*shot).find("secret part (after '#') is damaged") != std::string::npos) return shot;
        return std::nullopt;
      },
      60s);
  ASSERT_TRUE(damaged) << "the open window did not say the link's secret is damaged";
  EXPECT_NE(readText(*damaged).find("Wrong key"), std::string::npos) << readText(*damaged);
  pressIn(*bobWindow, "Return");
  const auto left = newestShot(bobHome, "-ModeSelector.txt", *damaged, 30s);
  ASSERT_TRUE(left) << "Return leaves the damaged link's alert";

  // Hostile links are refused by the start that was handed them, with the
  // reason, and never reach the open window.
  struct Hostile {
    std::string link;
    std::string said;
  } hostile[] = {
      {"ferrovanekey://12\x1b[31m34", "a link with control characters is not opened: ferrovanekey://12\\x1b[31m34"},
      {"ferrovanekey://" + std::string(100, '9'), "the key in the link is too long (100 characters; keys have at most 64)"},
      {"ferrovanekey://12;rm -rf", "the key in the link has characters no key has: ferrovanekey://12;rm -rf"},
      {"https://example.com/", "not a link this application opens"},
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.said);
    const fs::path log = work.file("hostile.log");
    fvtest::ChildProcess start(FERRO_UI_EXECUTABLE,
                               {"--home", bobHome.string(), "--server", url, "--window", h.link}, log.string());
    EXPECT_EQ(start.waitForExit(30s), std::optional<int>(2));
    const std::string said = readText(log);
    EXPECT_NE(said.find("ferrovane-ui: " + h.said), std::string::npos) << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << "no raw escape reaches the terminal";
  }
  EXPECT_FALSE(newestShot(bobHome, "-alert.txt", *left, 2s)) << "no refused link reached the window";

  closeWindow(*bobWindow, "bob \u2013 Ferrovane");
}

// An offer that arrives while another window is in front is also a desktop
// notification (through GLib's own choice of backend: the freedesktop
// server, the test's, on the test's session bus) with a Receive button; the
// window's own question comes up too. Receive on the notification brings
// the window forward, takes the question away and receives the key's
// files, as the question's Receive does. Receive on the notification of an
// offer the window's question already answered receives nothing and asks
// nothing; a click on a notification itself brings the window forward.
TEST_F(WindowTest, AnOfferBehindAnotherWindowIsANotificationWhoseReceiveBringsTheWindowAndTheFiles) {
  if (onPath("dbus-daemon").empty()) GTEST_SKIP() << "needs dbus-daemon (scripts/setup --test installs it)";
  fvtest::ChildProcess bus(onPath("dbus-daemon"), {"--session", "--nofork", "--print-address=1"},
                           work.file("bus.log").string());
  const std::string busAddress = bus.readLine(30s);
  ASSERT_FALSE(busAddress.empty()) << "the session bus did not start";
  const ScopedVariable sessionBus("DBUS_SESSION_BUS_ADDRESS", busAddress);
  auto started = fvtest::NotificationService::start(busAddress);
  ASSERT_TRUE(started.ok()) << started.error().localizedDescription();
  const auto notifications = std::move(*started);
  fvtest::ChildProcess server(FERRO_KEYSERVER_EXECUTABLE, {}, work.file("keyserver.log").string());
  const std::string url = listeningUrl(server);
  ASSERT_FALSE(url.empty()) << "the key server did not say where it listens";
  const KeptOnFailure keptOnFailure(work.path());

  const fs::path offered = work.file("offered.bin");
  {
    std::ofstream out(offered, std::ios::binary);
    const auto bytes = platform::randomBytes(200 * 1024);
    ASSERT_TRUE(bytes);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  const fs::path ignored = work.file("ignored.bin");
  const fs::path clicked = work.file("clicked.bin");
  const fs::path takenInWindow = work.file("taken.bin");
  std::ofstream(ignored) << "offered, ignored in the window, then Receive on its notification";
  std::ofstream(clicked) << "offered, its notification clicked";
  std::ofstream(takenInWindow) << "offered, received in the window, then Receive on its notification";
  std::vector<std::string> keys;
  for (const auto& file : {offered, ignored, clicked, takenInWindow}) {
    keys.push_back(parkedKey(file, work.file("ann"), url, work.file("ann.log")));
    ASSERT_FALSE(keys.back().empty()) << logTail(work.file("ann.log"));
  }

  const fs::path bobHome = work.file("bob");
  fs::create_directories(bobHome);
  Device bob(bobHome, "bob", url);
  const auto bobWindow = bob.window();
  ASSERT_TRUE(bobWindow) << "no window came up";
  ASSERT_TRUE(bob.recorded("ModeSelector", "screen ModeSelector", 30s));

  // Another program's window, in front: what the person turned to.
  fvtest::ChildProcess other(FERRO_DRAG_SOURCE_EXECUTABLE, {offered.string()}, work.file("other.log").string());
  const auto otherWindow = windowTitled("drag source");
  ASSERT_TRUE(otherWindow) << "the other window did not come up";
  const auto turnAway = [&] {
    bringForward(*otherWindow);
    return focusComesTo(*otherWindow, 30s);
  };

  // The key reaches the open window as a link handed to a second start,
  // which brings the window forward; the key server holds its answer to
  // the window's look-up until the other window is in front again, so that
  // the offer arrives behind it. The offer's notification, once shown.
  std::uint32_t lastShown = 0;
  const auto offerBehind = [&](const std::string& key) -> std::optional<fvtest::NotificationService::Notification> {
    if (!turnAway()) return std::nullopt;
    server.signal(SIGSTOP);
    fvtest::ChildProcess link(FERRO_UI_EXECUTABLE,
                              {"--home", bobHome.string(), "--server", url, "--window", "ferrovanekey://" + key},
                              work.file("link.log").string());
    const auto linked = link.waitForExit(30s);
    const bool forward = focusComesTo(*bobWindow, 30s);
    const bool behind = turnAway();
    server.signal(SIGCONT);
    EXPECT_EQ(linked, std::optional<int>(0)) << logTail(work.file("link.log"));
    EXPECT_TRUE(forward) << "the link did not reach the open window";
    if (linked != std::optional<int>(0) || !forward || !behind) return std::nullopt;
    auto shown = notifications->waitForNotification(
        [&](const fvtest::NotificationService::Notification& n) {
          return n.id > lastShown && n.body.find("sending you") != std::string::npos;
        },
        120s);
    if (shown) lastShown = shown->id;
    return shown;
  };
  // Return (receive, leave a result) or Escape (ignore) in the window.
  const auto press = [&](const char* key) {
    bringForward(*bobWindow);
    // A key sent before the window has the focus goes nowhere (a loaded run
    // lost an Escape so).
    EXPECT_TRUE(focusComesTo(*bobWindow, 30s)) << "the window did not take the focus for " << key;
    (void)runTool("xdotool", {"key", "--window", *bobWindow, key});
  };

  const auto shown = offerBehind(keys[0]);
  ASSERT_TRUE(shown) << "no desktop notification of the offer; the window shows\n" << bob.newestText();
  EXPECT_EQ(shown->summary, "Ferrovane");
  // It names the installed desktop entry (bob's home is not the default
  // one, whose window runs under an id of its own), carries the installed
  // icon and stays until answered.
  EXPECT_EQ(shown->desktopEntry, "io.ferrovane.app");
  EXPECT_EQ(shown->appName, "Ferrovane");
  EXPECT_TRUE(shown->icon == "io.ferrovane.app" || shown->imagePath == "io.ferrovane.app")
      << "icon \"" << shown->icon << "\", image \"" << shown->imagePath << "\"";
  EXPECT_TRUE(shown->urgency == 2 || shown->resident || shown->expireTimeout == 0)
      << "urgency " << shown->urgency << ", resident " << shown->resident << ", time-out " << shown->expireTimeout;
  EXPECT_NE(shown->body.find("1 file"), std::string::npos) << shown->body;
  const auto receive = shown->actionLabelled("Receive");
  ASSERT_TRUE(receive) << "no Receive button on the notification";
  EXPECT_TRUE(shown->actionLabelled("")) << "clicking the notification itself does something";
  const auto asked = newestShot(bobHome, "-alert.txt", fs::path("000"), 60s);
  ASSERT_TRUE(asked) << "the window did not ask too";
  EXPECT_NE(readText(*asked).find("alert \"" + keys[0] + "\""), std::string::npos) << readText(*asked);

  // Any other program on the session bus may say the button was clicked:
  // the window takes the word of the notification server alone.
  ASSERT_TRUE(fvtest::NotificationService::forgeActionInvoked(busAddress, shown->id, *receive));
  EXPECT_FALSE(newestShot(bobHome, "-TransferResult.txt", *asked, 3s)) << "a forged click received the files";
  ASSERT_TRUE(notifications->invokeAction(shown->id, *receive));
  // As a notification server does once a button was clicked.
  (void)notifications->close(shown->id, fvtest::NotificationService::CloseReason::DismissedByUser);
  EXPECT_TRUE(focusComesTo(*bobWindow, 30s)) << "Receive did not bring the window forward";
  const auto received = newestShot(bobHome, "-TransferResult.txt", *asked, 120s);
  ASSERT_TRUE(received) << "Receive on the notification received nothing; the window shows\n" << bob.newestText();
  EXPECT_NE(readText(*received).find("offered.bin"), std::string::npos) << readText(*received);
  EXPECT_EQ(sha256Of(desktopHome() / "Downloads/offered.bin"), sha256Of(offered));
  EXPECT_FALSE(newestShot(bobHome, "-alert.txt", *asked, 0s)) << "the window's question stayed up, or asked again";
  press("Return");
  const auto home = newestShot(bobHome, "-ModeSelector.txt", *received, 30s);
  ASSERT_TRUE(home) << "Return on the result";

  // Ignored in the window first: Receive on its notification, clicked
  // later, brings the window forward and nothing else.
  const auto second = offerBehind(keys[1]);
  ASSERT_TRUE(second) << "no desktop notification of the second offer; the window shows\n" << bob.newestText();
  const auto askedAgain = newestShot(bobHome, "-alert.txt", *home, 60s);
  ASSERT_TRUE(askedAgain);
  press("Escape");
  const auto ignoredHome = newestShot(bobHome, "-ModeSelector.txt", *askedAgain, 30s);
  ASSERT_TRUE(ignoredHome) << "Escape ignores the offer";
  ASSERT_TRUE(turnAway());
  ASSERT_TRUE(notifications->invokeAction(second->id, second->actionLabelled("Receive").value_or("")));
  EXPECT_TRUE(focusComesTo(*bobWindow, 30s)) << "Receive did not bring the window forward";
  EXPECT_FALSE(changedShot(bobHome, *ignoredHome, 3s)) << "the screen changed; it shows\n" << bob.newestText();
  EXPECT_FALSE(fs::exists(desktopHome() / "Downloads/ignored.bin")) << "an offer ignored in the window was received";

  // Received in the window first: Receive on its notification afterwards
  // neither receives it again nor says that a receive is running.
  const auto fourth = offerBehind(keys[3]);
  ASSERT_TRUE(fourth) << "no desktop notification of the fourth offer; the window shows\n" << bob.newestText();
  const auto askedFourth = newestShot(bobHome, "-alert.txt", *ignoredHome, 60s);
  ASSERT_TRUE(askedFourth);
  press("Return");
  const auto takenResult = newestShot(bobHome, "-TransferResult.txt", *askedFourth, 120s);
  ASSERT_TRUE(takenResult) << "Return on the offer received nothing; the window shows\n" << bob.newestText();
  ASSERT_TRUE(turnAway());
  ASSERT_TRUE(notifications->invokeAction(fourth->id, fourth->actionLabelled("Receive").value_or("")));
  EXPECT_TRUE(focusComesTo(*bobWindow, 30s)) << "Receive did not bring the window forward";
  EXPECT_FALSE(changedShot(bobHome, *takenResult, 3s)) << "the screen changed; it shows\n" << bob.newestText();
  EXPECT_EQ(sha256Of(desktopHome() / "Downloads/taken.bin"), sha256Of(takenInWindow));
  EXPECT_FALSE(fs::exists(desktopHome() / "Downloads/taken-1.bin")) << "received twice";
  press("Return");
  const auto takenHome = newestShot(bobHome, "-ModeSelector.txt", *takenResult, 30s);
  ASSERT_TRUE(takenHome) << "Return on the result";

  // A click on the notification itself brings the window forward, where
  // the question waits.
  const auto third = offerBehind(keys[2]);
  ASSERT_TRUE(third) << "no desktop notification of the third offer; the window shows\n" << bob.newestText();
  ASSERT_TRUE(notifications->invokeAction(third->id, "default"));
  EXPECT_TRUE(focusComesTo(*bobWindow, 30s)) << "a click on the notification did not bring the window forward";
  const auto askedThird = newestShot(bobHome, "-alert.txt", *takenHome, 60s);
  ASSERT_TRUE(askedThird);
  EXPECT_NE(readText(*askedThird).find("alert \"" + keys[2] + "\""), std::string::npos) << readText(*askedThird);
  EXPECT_FALSE(fs::exists(desktopHome() / "Downloads/clicked.bin")) << "the click on the notification itself received";

  closeWindow(*bobWindow, "bob \u2013 Ferrovane");
  other.signal(SIGTERM);
}

// The middles of the runs of rows that hold pixels of a colour within
// [left, right) x [top, bottom) of a screen picture, top to bottom: where
// the buttons of a column of buttons of that colour are.
std::vector<std::pair<int, int>> bandsOf(const platform::Bitmap& picture,
                                         const std::function<bool(platform::Rgba)>& colour, int left, int top,
                                         int right, int bottom) {
  std::vector<std::pair<int, int>> bands;
  int first = -1;
  long sumX = 0, count = 0;
  for (int y = top; y <= std::min(bottom, picture.height()); ++y) {
    int inRow = 0;
    for (int x = left; y < std::min(bottom, picture.height()) && x < std::min(right, picture.width()); ++x)
      if (colour(picture.pixel(x, y))) {
        ++inRow;
        sumX += x;
        ++count;
      }
    if (inRow > 0 && first < 0) first = y;
    if (inRow == 0 && first >= 0) {
      bands.emplace_back(static_cast<int>(sumX / count), (first + y - 1) / 2);
      first = -1;
      sumX = count = 0;
    }
  }
  return bands;
}

// Copies a screen a test took into "window-test-screens" in the working
// directory (the build's, under CTest), where a person reads what the
// window showed.
void keepScreen(const fs::path& png, const std::string& name) {
  std::error_code ec;
  const fs::path kept = fs::current_path() / "window-test-screens";
  fs::create_directories(kept, ec);
  fs::copy_file(png, kept / name, fs::copy_options::overwrite_existing, ec);
  std::cerr << "screen kept: " << (kept / name).string() << "\n";
}

// Keeps the picture the window's kit recorded with the screen text
// `recorded` (written just after the text), as keepScreen does.
void keepRecordedScreen(const fs::path& recorded, const std::string& name) {
  const fs::path png = fs::path(recorded).replace_extension(".png");
  EXPECT_TRUE(waitFor<platform::Image>([&] { return platform::valueOrNone(platform::Image::fromFile(png.string())); }, 10s))
      << png.string();
  keepScreen(png, name);
}

// On a desktop a received file lands in the person's download folder under
// its own name (a picture too: not renamed into a photo album), the result
// says where, and a row's file opens in the desktop's default program for
// its kind and shows in the file manager (org.freedesktop.FileManager1).
TEST_F(WindowTest, AReceivedFileLandsInTheDownloadFolderUnderItsNameAndOpensAndShowsInItsFolder) {
  if (onPath("dbus-daemon").empty()) GTEST_SKIP() << "needs dbus-daemon (scripts/setup --test installs it)";
  const SessionBus bus(work.file("bus.log"));
  ASSERT_FALSE(bus.address.empty()) << "the session bus did not start";
  fvtest::ChildProcess fileManager(FERRO_FILE_MANAGER_EXECUTABLE, {}, work.file("filemanager.log").string());
  ASSERT_EQ(fileManager.readLine(30s), "ready") << logTail(work.file("filemanager.log"));
  fvtest::ChildProcess server(FERRO_KEYSERVER_EXECUTABLE, {}, work.file("keyserver.log").string());
  const std::string url = listeningUrl(server);
  ASSERT_FALSE(url.empty()) << "the key server did not say where it listens";
  const KeptOnFailure keptOnFailure(work.path());

  // The desktop's default program for pictures: notes each file it opens.
  const fs::path opened = work.file("opened.txt");
  const fs::path opener = work.file("opener.sh");
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  fs::create_directories(desktopHome() / ".local/share/applications");
  std::ofstream(desktopHome() / ".local/share/applications/opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << opener.string() << " %f\nMimeType=image/png;\n";
  std::ofstream(desktopHome() / ".config/mimeapps.list") << "[Default Applications]\nimage/png=opener.desktop\n";

  // A picture, with a name a photo album would not keep.
  const fs::path picture = work.file("beach at noon.png");
  fs::copy_file(fs::path(FERRO_DESKTOP_ICONS_DIR) / "hicolor/48x48/apps/io.ferrovane.app.png", picture);
  const std::string key = parkedKey(picture, work.file("ann"), url, work.file("ann.log"));
  ASSERT_FALSE(key.empty()) << logTail(work.file("ann.log"));

  const fs::path bobHome = work.file("bob");
  fs::create_directories(bobHome);
  Device bob(bobHome, "bob", url);
  const auto bobWindow = bob.window();
  ASSERT_TRUE(bobWindow) << "no window came up";
  ASSERT_TRUE(bob.recorded("ModeSelector", "screen ModeSelector", 30s));
  fvtest::ChildProcess link(FERRO_UI_EXECUTABLE,
                            {"--home", bobHome.string(), "--server", url, "--window", "ferrovanekey://" + key},
                            work.file("link.log").string());
  ASSERT_EQ(link.waitForExit(30s), std::optional<int>(0)) << logTail(work.file("link.log"));
  EXPECT_EQ(readText(work.file("link.log")), "") << "handing the link over said something";
  const auto asked = bob.recorded("alert", "[Receive]", 60s);
  ASSERT_TRUE(asked) << "the key's offer was not shown; bob shows\n" << bob.newestText();
  pressIn(*bobWindow, "Return");

  const fs::path downloads = desktopHome() / "Downloads";
  const auto result = bob.recorded("TransferResult", "Received into " + downloads.string(), 120s);
  ASSERT_TRUE(result) << "the result did not say where the file went; bob shows\n" << bob.newestText();
  EXPECT_EQ(sha256Of(downloads / "beach at noon.png"), sha256Of(picture));
  std::error_code walking;
  for (fs::recursive_directory_iterator entry(bobHome, walking), end; !walking && entry != end; entry.increment(walking))
    EXPECT_EQ(entry->path().string().find("Camera Roll"), std::string::npos)
        << "copied into a photo album: " << entry->path().string();

  // A row's file: its alert names it and its folder, with Open and Show in
  // folder (then Cancel), blue, one under another.
  // A tap whose alert does not come within 10 s is tapped again, as a
  // person would: on a loaded machine a tap has been seen to go missing
  // (the result kept the keyboard on Home and offered nothing).
  const auto fileAlert = [&](const fs::path& after) -> std::optional<std::pair<fs::path, std::vector<std::pair<int, int>>>> {
    std::optional<fs::path> shot;
    for (int tap = 0; tap < 3 && !shot; ++tap) {
      bringForward(*bobWindow);
      (void)runTool("xdotool", {"mousemove", "--window", *bobWindow, "200", "130", "click", "1"});
      shot = bob.recorded("alert", "[Show in folder]", 10s, after);
    }
    if (!shot) return std::nullopt;
    const auto picture = waitFor<platform::Image>(
        [&] { return platform::valueOrNone(platform::Image::fromFile(fs::path(*shot).replace_extension(".png").string())); },
        10s);
    if (!picture) return std::nullopt;
    const auto bitmap = picture->uprightBitmap();
    // Below the bar and above the bottom bar, the window's width across.
    return std::pair{*shot, bandsOf(bitmap, [](platform::Rgba c) { return c.b > 200 && c.r < 80 && c.g > 90 && c.g < 160; },
                                    0, 70, bitmap.width(), bitmap.height() - 60)};
  };
  const auto first = fileAlert(*result);
  ASSERT_TRUE(first) << "a tap on the received file's row offered nothing; bob shows\n" << bob.newestText();
  const std::string alertText = readText(first->first);
  EXPECT_NE(alertText.find("alert \"beach at noon.png\": \"In " + downloads.string() + "\" [Open] [Show in folder] [Cancel]"),
            std::string::npos)
      << alertText;
  ASSERT_EQ(first->second.size(), 3u) << "Open, Show in folder and Cancel, one under another";
  keepScreen(fs::path(*result).replace_extension(".png"), "received-result.png");
  keepScreen(fs::path(first->first).replace_extension(".png"), "received-file-open-show-in-folder.png");

  // Open: the desktop's program for pictures gets the file.
  (void)runTool("xdotool", {"mousemove", "--window", *bobWindow, std::to_string(first->second[0].first),
                            std::to_string(first->second[0].second), "click", "1"});
  const auto openedFile = waitFor<std::string>(
      [&]() -> std::optional<std::string> {
        std::string text = readText(opened);
        if (text.empty()) return std::nullopt;
        return text;
      },
      30s);
  ASSERT_TRUE(openedFile) << "Open started no program; bob shows\n" << bob.newestText() << logTail(work.file("bob.log"));
  EXPECT_EQ(*openedFile, (downloads / "beach at noon.png").string() + "\n");

  // Show in folder: the file manager is asked to show the file. The alert
  // goes once Open is tapped, and a tap that comes before it has gone falls
  // on it: the row is tapped again once the result is back alone.
  const auto back = bob.recorded("TransferResult", "Received into " + downloads.string(), 30s, first->first);
  ASSERT_TRUE(back) << "the alert stayed after Open; bob shows\n" << bob.newestText();
  const auto second = fileAlert(*back);
  ASSERT_TRUE(second && second->second.size() == 3u) << "bob shows\n" << bob.newestText();
  (void)runTool("xdotool", {"mousemove", "--window", *bobWindow, std::to_string(second->second[1].first),
                            std::to_string(second->second[1].second), "click", "1"});
  EXPECT_EQ(fileManager.readLine(30s), "ShowItems file://" + platform::replaceAll(downloads.string(), " ", "%20") +
                                           "/beach%20at%20noon.png");

  closeWindow(*bobWindow, "bob \u2013 Ferrovane");
}

// The keyboard alone in the window: Tab reaches the menu (ringed), F10
// opens it, Tab goes through its rows and Return opens the one reached;
// Escape leaves that screen, and the menu again; Alt alone opens it too.
TEST_F(WindowTest, TheKeyboardReachesTheMenuOpensItByF10OrAltAndLeavesByEscape) {
  auto device = startWithoutServer("ann");
  Device& ann = *device;
  const KeptOnFailure keptOnFailure(work.path());
  const auto window = ann.window();
  ASSERT_TRUE(window) << "no window came up";
  // The keyboard starts on Send (ringed) once the screen is up.
  const auto root = ann.recorded("ModeSelector", "keys on button \"Send\"", 30s);
  ASSERT_TRUE(root) << "ann shows\n" << ann.newestText();

  // Tab, at most `presses` times, until the screen `screen` says the keyboard
  // is on `stop`; that screen's record.
  const auto tabTo = [&](const std::string& screen, const std::string& stop, int presses, const fs::path& after) {
    std::optional<fs::path> reached;
    for (int press = 0; press < presses && !reached; ++press) {
      pressIn(*window, "Tab");
      reached = ann.recorded(screen, "keys on " + stop, kTabShows, after);
    }
    return reached;
  };
  // From Send round to the menu.
  const auto onMenu = tabTo("ModeSelector", "bar item [Menu]", 3, *root);
  ASSERT_TRUE(onMenu) << "Tab did not reach the menu; ann shows\n" << ann.newestText();
  keepRecordedScreen(*onMenu, "keyboard-on-menu.png");

  pressIn(*window, "F10");
  const auto menu = ann.recorded("ModeSelector-sheet", "[Settings]", 30s, onMenu);
  ASSERT_TRUE(menu) << "F10 opened no menu; ann shows\n" << ann.newestText();
  const auto onSettings = tabTo("ModeSelector-sheet", "button [Settings]", 8, *menu);
  ASSERT_TRUE(onSettings) << "Tab did not reach Settings; ann shows\n" << ann.newestText();
  keepRecordedScreen(*onSettings, "keyboard-on-menu-row.png");
  pressIn(*window, "Return");
  const auto settings = ann.recorded("Pref", "screen Pref", 30s, onSettings);
  ASSERT_TRUE(settings) << "Return did not open the settings; ann shows\n" << ann.newestText();

  pressIn(*window, "Escape");
  const auto back = ann.recorded("ModeSelector", "screen ModeSelector", 30s, settings);
  ASSERT_TRUE(back) << "Escape did not leave the settings; ann shows\n" << ann.newestText();
  pressIn(*window, "F10");
  const auto again = ann.recorded("ModeSelector-sheet", "[Settings]", 30s, back);
  ASSERT_TRUE(again) << "ann shows\n" << ann.newestText();
  pressIn(*window, "Escape");
  const auto closed = ann.recorded("ModeSelector", "screen ModeSelector", 30s, again);
  ASSERT_TRUE(closed) << "Escape did not close the menu; ann shows\n" << ann.newestText();
  EXPECT_EQ(readText(*closed).find("action sheet"), std::string::npos);

  // Alt pressed and released alone opens the menu too, as a desktop
  // program's menu opens; Alt with another key is that key's shortcut and
  // opens nothing.
  pressIn(*window, "alt+x");
  EXPECT_FALSE(ann.recorded("ModeSelector-sheet", "[Settings]", 3s, closed)) << "Alt+X opened the menu";
  pressIn(*window, "Alt_L");
  const auto byAlt = ann.recorded("ModeSelector-sheet", "[Settings]", 30s, closed);
  ASSERT_TRUE(byAlt) << "Alt alone opened no menu; ann shows\n" << ann.newestText();
  pressIn(*window, "Escape");
  ASSERT_TRUE(ann.recorded("ModeSelector", "screen ModeSelector", 30s, byAlt)) << "ann shows\n" << ann.newestText();

  closeWindow(*window, "ann \u2013 Ferrovane");
  EXPECT_EQ(ann.process().waitForExit(20s), std::optional<int>(0)) << logTail(work.file("ann.log"));
}

// The window is the person's to size: the screens lay out to it (from a
// small window to a whole screen), reflowed at the desktop's text size,
// and the window shows the very frame the kit draws at that size.
TEST_F(WindowTest, TheScreensLayOutToTheWindowAsItIsResized) {
  auto device = startWithoutServer("ann");
  Device& ann = *device;
  const KeptOnFailure keptOnFailure(work.path());
  const auto window = ann.window();
  ASSERT_TRUE(window) << "no window came up";
  auto shown = ann.recorded("ModeSelector", "screen 420x720 ", 30s);
  ASSERT_TRUE(shown) << "the window did not open at its default size; ann shows\n" << ann.newestText();
  struct Size {
    int width, height;
  };
  // A whole screen is the display's width less the window manager's frame
  // (a window reaching past the display's edge cannot be read back).
  const WindowGeometry framed = geometryOf(*window);
  int displayWidth = 0, displayHeight = 0;
  ASSERT_EQ(std::sscanf(runTool("xdotool", {"getdisplaygeometry"}).c_str(), "%d %d", &displayWidth, &displayHeight), 2);
  const int wholeWidth = displayWidth - framed.frameLeft - framed.frameRight;
  for (const Size wanted : {Size{420, 640}, Size{wholeWidth, 1080}, Size{360, 560}}) {
    SCOPED_TRACE(std::to_string(wanted.width) + "x" + std::to_string(wanted.height));
    if (wanted.width == wholeWidth) (void)runTool("xdotool", {"windowmove", "--sync", *window, "0", "0"});
    (void)runTool("xdotool", {"windowsize", "--sync", *window, std::to_string(wanted.width), std::to_string(wanted.height)});
    // The size the window has, which the window manager may have kept
    // within the display.
    const WindowGeometry geometry = geometryOf(*window);
    const Size size{geometry.width, geometry.height};
    EXPECT_EQ(size.width, wanted.width);
    EXPECT_EQ(size.height, wanted.height);
    const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
    const auto resized = ann.recorded("ModeSelector", "screen " + name + " ", 30s, shown);
    ASSERT_TRUE(resized) << "the screens did not take the window's size; ann shows\n" << ann.newestText();
    shown = resized;
    // One pixel a point, as the desktop draws its own text: the kit's
    // picture is the window's size, and the window shows it.
    const fs::path kitPng = fs::path(*resized).replace_extension(".png");
    const auto kit = waitFor<platform::Image>([&] { return platform::valueOrNone(platform::Image::fromFile(kitPng.string())); }, 10s);
    ASSERT_TRUE(kit);
    EXPECT_EQ(kit->uprightBitmap().width(), size.width);
    EXPECT_EQ(kit->uprightBitmap().height(), size.height);
    int differing = -1;
    const bool same = showsTheKitsPicture(ann, *window, work.file("window-" + name + ".png"), differing);
    EXPECT_TRUE(same) << differing << " pixels differ between the window and the kit's picture; the window is "
                      << geometryOf(*window).width << "x" << geometryOf(*window).height << ", the kit drew "
                      << (ann.newestPicture() ? ann.newestPicture()->string() : "nothing");
    keepScreen(work.file("window-" + name + ".png"),
               wanted.width == wholeWidth ? std::string("resized-whole-screen.png") : "resized-" + name + ".png");
    if (wanted.width != wholeWidth) continue;

    // At a whole screen the menu and a list keep a readable width, centred,
    // not rows across the screen: beside the column, at the window's left,
    // there is none of the rows' white.
    const auto whiteRowsBesideTheColumn = [](const platform::Bitmap& picture, int top, int bottom, int& inColumn) {
      const auto white = [](platform::Rgba c) { return c.r > 245 && c.g > 245 && c.b > 245; };
      int beside = 0;
      inColumn = 0;
      for (int y = top; y < std::min(bottom, picture.height()); ++y) {
        if (white(picture.pixel(picture.width() / 2, y))) ++inColumn;
        if (white(picture.pixel(100, y)) || white(picture.pixel(picture.width() - 100, y))) ++beside;
      }
      return beside;
    };
    pressIn(*window, "F10");
    const auto menu = ann.recorded("ModeSelector-sheet", "[Settings]", 30s, shown);
    ASSERT_TRUE(menu) << "F10 opened no menu; ann shows\n" << ann.newestText();
    keepRecordedScreen(*menu, "fullscreen-menu.png");
    const auto menuPicture =
        waitFor<platform::Image>([&] { return platform::valueOrNone(platform::Image::fromFile(fs::path(*menu).replace_extension(".png").string())); }, 10s);
    ASSERT_TRUE(menuPicture);
    int menuRows = 0;
    EXPECT_EQ(whiteRowsBesideTheColumn(menuPicture->uprightBitmap(), size.height - 60, size.height, menuRows), 0)
        << "the menu's Cancel runs across the screen";
    EXPECT_GT(menuRows, 20) << "no Cancel at the bottom of the menu";
    std::optional<fs::path> onSettings;
    for (int press = 0; press < 10 && !onSettings; ++press) {
      pressIn(*window, "Tab");
      onSettings = ann.recorded("ModeSelector-sheet", "keys on button [Settings]", kTabShows, menu);
    }
    ASSERT_TRUE(onSettings) << "ann shows\n" << ann.newestText();
    pressIn(*window, "Return");
    const auto settings = ann.recorded("Pref", "screen Pref", 30s, onSettings);
    ASSERT_TRUE(settings) << "Return did not open the settings; ann shows\n" << ann.newestText();
    const fs::path settingsPng = fs::path(*settings).replace_extension(".png");
    const auto settingsPicture =
        waitFor<platform::Image>([&] { return platform::valueOrNone(platform::Image::fromFile(settingsPng.string())); }, 10s);
    ASSERT_TRUE(settingsPicture);
    keepScreen(settingsPng, "fullscreen-settings.png");
    int settingRows = 0;
    EXPECT_EQ(whiteRowsBesideTheColumn(settingsPicture->uprightBitmap(), 70, size.height, settingRows), 0)
        << "the settings' rows run across the screen";
    EXPECT_GT(settingRows, 200) << "no rows in the middle of the settings";
    pressIn(*window, "Escape");
    const auto back = ann.recorded("ModeSelector", "screen ModeSelector", 30s, settings);
    ASSERT_TRUE(back) << "Escape did not leave the settings; ann shows\n" << ann.newestText();
    shown = back;
  }
  closeWindow(*window, "ann \u2013 Ferrovane");
  EXPECT_EQ(ann.process().waitForExit(20s), std::optional<int>(0)) << logTail(work.file("ann.log"));
}

}  // namespace
