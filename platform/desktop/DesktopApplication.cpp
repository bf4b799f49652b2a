#include "platform/desktop/DesktopApplication.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/core/Format.h"
#include "platform/device/Localized.h"
#include "platform/storage/FolderFiles.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/desktop/RunLoopSource.h"
#include "platform/desktop/X11Desktop.h"
#include "platform/media/Bitmap.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/controls/Keyboard.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/driver/InputMapper.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/handoff/ComposeHandoff.h"
#include "platform/ui/handoff/FileHandoff.h"
#include "platform/ui/views/Window.h"

namespace platform {

// --- Fitting the screen into the window

ScreenFit ScreenFit::forWindow(double width, double height, double textScale) {
  ScreenFit fit;
  fit.pointScale = textScale > 0 ? textScale : 1;
  fit.points = Size{std::max(kMinimumWidth, std::floor(width / fit.pointScale)),
                    std::max(kMinimumHeight, std::floor(height / fit.pointScale))};
  return fit;
}

Size ScreenFit::defaultWindowSize(double workWidth, double workHeight, double textScale) {
  // Room for the title bar (the toolkit's own, with its shadow, where no
  // window manager draws one).
  constexpr double kTitleBar = 48;
  const double scale = textScale > 0 ? textScale : 1;
  const auto fitted = [&](double wanted, double room, double least) {
    return std::ceil(std::max(least * scale, std::min(wanted * scale, room)));
  };
  return Size{fitted(kDefaultWidth, workWidth, kMinimumWidth), fitted(kDefaultHeight, workHeight - kTitleBar, kMinimumHeight)};
}

double ScreenFit::textScaleForDpi(double dpi) {
  if (!(dpi > 0)) return 1;
  return std::clamp(dpi / 96, 0.5, 4.0);
}

std::optional<std::string> localPathOfFileUri(const std::string& uri) {
  char* host = nullptr;
  char* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
  std::optional<std::string> out;
  // A host other than this one names a file this program cannot open.
  if (path && (!host || !*host || std::strcmp(host, "localhost") == 0 || std::strcmp(host, g_get_host_name()) == 0))
    out = path;
  g_free(path);
  g_free(host);
  return out;
}

std::string desktopDownloadsFolder() {
  // The person's own name for it (xdg-user-dirs), else ~/Downloads; a
  // download folder that is the home itself (what is left when the person
  // cleared the setting) is not taken.
  const char* named = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  char* home = g_canonicalize_filename(g_get_home_dir(), "/");
  char* downloads = g_build_filename(home, "Downloads", nullptr);
  std::string folder = named && *named && std::strcmp(home, named) != 0 ? named : downloads;
  g_free(downloads);
  g_free(home);
  return folder;
}

std::string windowTitle(const std::string& applicationName, const std::string& profileName) {
  if (profileName.empty()) return applicationName;
  return profileName + " \u2013 " + applicationName;
}

namespace {

// At most one look at the screen a display frame, and never more than half
// the main thread's time: a look that took long waits twice as long.
constexpr int kFrameCheckMillis = 16;
constexpr int kFrameSettledMillis = 600;

// Straight RGBA bytes to the premultiplied native-endian ARGB cairo takes.
cairo_surface_t* surfaceFromBitmap(const Bitmap& bitmap) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bitmap.width(), bitmap.height());
  cairo_surface_flush(surface);
  unsigned char* out = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const std::uint8_t* in = bitmap.data();
  for (int y = 0; y < bitmap.height(); ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < bitmap.width(); ++x, in += 4) {
      const unsigned a = in[3];
      const auto premultiply = [a](unsigned c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (premultiply(in[0]) << 16) | (premultiply(in[1]) << 8) | premultiply(in[2]);
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

std::string uriToOpen(GFile* file) {
  if (g_file_is_native(file)) {
    char* path = g_file_get_path(file);
    std::string out = path ? path : "";
    g_free(path);
    return out;
  }
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// The application in its window, for the length of one run.
class Desktop {
 public:
  Desktop(std::shared_ptr<ApplicationDelegate> delegate, DesktopOptions options)
      : delegate_(std::move(delegate)), options_(std::move(options)) {}
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  int run();

 private:
  // Life
  static void onActivate(GtkApplication*, gpointer self);
  static void onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer self);
  void startOnce();
  void buildWindow();
  void afterKitLoopRan(RunLoop::RunResult result);
  static gboolean onCloseRequest(GtkWindow*, gpointer self);
  void applicationEnded();
  // Whether the person already chose to send the files handed over.
  enum class Chosen { InTheWindow, Elsewhere };
  void handOver(const std::vector<std::string>& filesAndUrls, Chosen chosen);
  // A path handed over; a folder's files once walked.
  struct HandedPath {
    std::string path;
    bool folder = false;
    FolderFiles inside;
  };
  using Handed = std::vector<HandedPath>;
  void finishHandOver(Handed handed, Chosen chosen);
  void sayNotSent(const std::vector<FolderFiles>& refused);
  static gboolean onDrop(GtkDropTarget*, const GValue* value, double, double, gpointer self);
  void updateTitle();

  // Drawing
  void frameMayHaveChanged();
  static gboolean onFrameCheck(gpointer self);
  static gboolean onFrameSettled(gpointer self);
  bool renderFrame();
  static void onDraw(GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer self);
  ScreenFit fit() const;
  std::optional<Point> screenPoint(double x, double y) const;
  // The screens laid out to the window's size, at the desktop's text scale.
  void layOutToWindow();
  static void onResize(GtkDrawingArea*, int width, int height, gpointer self);
  static void onTextScaleChanged(GObject*, GParamSpec*, gpointer self);
  static double desktopTextScale();

  // Input
  static gboolean onPointerEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer self);
  static gboolean onKeyPressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer self);
  static void onKeyReleased(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer self);
  static void onFocusLeft(GtkEventControllerFocus*, gpointer self);
  static void onCommit(GtkIMContext*, const char* text, gpointer self);
  void pasteFromClipboard();
  void pasteText(const std::string& text);
  void readClipboard(void (Desktop::*take)(const std::string&));

  // Services
  void linkServices();
  void unlinkServices();
  static void onClipboardChanged(GdkClipboard*, gpointer self);
  void adoptClipboardText(const std::string& text);
  static bool openWithDefaultProgram(const std::string& path);
  bool showInFileManager(const std::string& path);
  void openWebAddress(const Url& address);
  void showNotification(LocalNotificationId id, const LocalNotification& notification);
  void listenToNotifications(GDBusConnection* bus);
  static void onNotificationSignal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                   GVariant* parameters, gpointer self);
  void bringForwardOnRequest();
  void takeNotificationAction(LocalNotificationId id);
  enum class Choosing { Files, Folders };
  void chooseDocuments(Choosing choosing);
  static void onChooserResponse(GtkNativeDialog*, int response, gpointer self);

  std::shared_ptr<ApplicationDelegate> delegate_;
  DesktopOptions options_;
  GtkApplication* gtkApp_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkIMContext* im_ = nullptr;
  GdkClipboard* clipboard_ = nullptr;  // the display's
  std::unique_ptr<RunLoopSource> kitLoop_;
  GtkFileChooserNative* chooser_ = nullptr;
  bool started_ = false;
  bool ended_ = false;
  guint frameCheck_ = 0;
  guint frameSettled_ = 0;
  guint lastRenderMillis_ = 0;
  InputMapper input_;
  // Alt is down and nothing else was pressed since: its release opens the
  // menu, as a desktop program's menu bar opens.
  bool altAlone_ = false;
  // The desktop's text scale: logical pixels a point.
  double textScale_ = 1;
  // The frame shown, and the pixel scale it was drawn at.
  std::optional<Bitmap> frame_;
  double frameScale_ = 0;
  cairo_surface_t* surface_ = nullptr;
  // The clipboard text last exchanged with the desktop, so that a copy in
  // one direction does not echo back.
  std::string clipboardText_;
  std::string title_;
  // The notifications shown, by the notification server's id: the local
  // notification each one stands for. Main thread only.
  std::map<std::uint32_t, LocalNotificationId> shownNotifications_;
  GDBusConnection* notificationBus_ = nullptr;  // subscribed on, once one was shown
  std::vector<guint> notificationSignals_;
  guint notificationServerWatch_ = 0;
  // The notification server's own (unique) name on the bus, "" while none
  // owns the server's name: a signal from anyone else is not its word.
  std::string notificationServer_;
  // Held while the run lasts; work posted to the main loop checks it.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Where handed folders are walked, one hand-over after another, and how
  // many hand-overs wait for theirs. Main thread only.
  std::shared_ptr<DispatchQueue> walks_ = DispatchQueue::serial("handed folders");
  int walksUnderWay_ = 0;
};

// The application's name to the desktop for this run's data folder.
std::string applicationIdFor(const std::string& base, const std::string& instance) {
  if (instance.empty()) return base;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: the same name on every start
  for (const unsigned char c : instance) hash = (hash ^ c) * 1099511628211ull;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".h%016llx", static_cast<unsigned long long>(hash));
  return base + suffix;
}

int Desktop::run() {
  const std::string id = applicationIdFor(options_.applicationId, options_.instance);
  // The window's class (X11's WM_CLASS) is the application's id, which is
  // the desktop entry's name, so that a task bar groups the window with
  // its launcher.
  g_set_prgname(options_.applicationId.c_str());
  gtkApp_ = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(gtkApp_, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(gtkApp_, "open", G_CALLBACK(onOpen), this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gtkApp_), nullptr, &error)) {
    std::cerr << "window: " << (error ? error->message : "cannot register with the desktop") << "\n";
    g_clear_error(&error);
    g_object_unref(gtkApp_);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(gtkApp_))) {
    // A window of this home is open already: it takes what was handed in,
    // through the run GLib makes of a start that is not the first (it
    // opens the files, or activates, and ends this start's registration
    // on the bus; left registered, GLib warned as the start ended). After
    // "--" nothing handed in is read as an option.
    std::vector<std::string> arguments{g_get_prgname() ? g_get_prgname() : "ferrovane-ui", "--"};
    arguments.insert(arguments.end(), options_.documents.begin(), options_.documents.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(gtkApp_), static_cast<int>(arguments.size()), argv.data());
    g_object_unref(gtkApp_);
    return status;
  }
  const int status = g_application_run(G_APPLICATION(gtkApp_), 0, nullptr);
  if (GtkSettings* settings = started_ ? gtk_settings_get_default() : nullptr)
    g_signal_handlers_disconnect_by_data(settings, this);
  unlinkServices();
  kitLoop_.reset();
  if (surface_) cairo_surface_destroy(surface_);
  g_clear_object(&im_);
  g_object_unref(gtkApp_);
  return started_ ? 0 : (status != 0 ? status : 1);
}

void Desktop::onActivate(GtkApplication*, gpointer self) { static_cast<Desktop*>(self)->startOnce(); }

void Desktop::onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  desktop->startOnce();
  std::vector<std::string> handed;
  for (gint i = 0; i < count; ++i) handed.push_back(uriToOpen(files[i]));
  desktop->handOver(handed, Chosen::Elsewhere);
  if (desktop->window_) gtk_window_present(GTK_WINDOW(desktop->window_));
}

void Desktop::startOnce() {
  if (started_) {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  if (!gdk_display_get_default()) {
    std::cerr << "window: no display\n";
    g_application_quit(G_APPLICATION(gtkApp_));
    return;
  }
  started_ = true;
  buildWindow();
  linkServices();
  kitLoop_ = std::make_unique<RunLoopSource>(RunLoop::main(), nullptr,
                                             [this](RunLoop::RunResult result) { afterKitLoopRan(result); });
  std::cout << "ferrovane-ui: running in a window; closing it ends the application" << std::endl;
  Application::sharedApplication().launch(delegate_);
  handOver(options_.documents, Chosen::Elsewhere);
  frameMayHaveChanged();
}

// Files and URLs handed to the application from outside, once launched: a
// link is opened; a file (a path, or a file: URI as a file manager hands it)
// is opened as a document, and the files handed together become one send,
// asked first unless the person chose them in the window.
void Desktop::handOver(const std::vector<std::string>& filesAndUrls, Chosen chosen) {
  auto& app = Application::sharedApplication();
  Handed handed;
  for (const auto& fileOrUrl : filesAndUrls) {
    if (fileOrUrl.empty()) continue;
    std::string path = fileOrUrl;
    if (char* scheme = g_uri_parse_scheme(fileOrUrl.c_str())) {
      const bool isFile = g_ascii_strcasecmp(scheme, "file") == 0;
      g_free(scheme);
      if (isFile) {
        auto local = localPathOfFileUri(fileOrUrl);
        if (!local) {
          std::cerr << "window: only files on this computer can be sent: " << escapeControlCharacters(fileOrUrl) << "\n";
          continue;
        }
        path = *local;
      } else if (options_.takeLink && options_.takeLink(fileOrUrl)) {
        continue;
      } else if (auto url = Url::parse(fileOrUrl)) {
        app.openURLFromOutside(*url, options_.applicationId);
        continue;
      }
    }
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(path, ec);
    handed.push_back({std::move(path), folder, {}});
  }
  const bool hasFolder = std::any_of(handed.begin(), handed.end(), [](const HandedPath& h) { return h.folder; });
  if (!hasFolder && walksUnderWay_ == 0) return finishHandOver(std::move(handed), chosen);
  // A folder of many thousand files takes a while to walk: the walk runs
  // off the main thread, so that the window goes on drawing and answering
  // meanwhile. Hand-overs end in the order they came: one after another on
  // one queue, and a later one waits for an earlier one still walking.
  ++walksUnderWay_;
  walks_->async([this, alive = std::weak_ptr<int>(alive_), handed = std::move(handed), chosen]() mutable {
    for (auto& h : handed)
      if (h.folder) h.inside = filesInFolder(h.path);
    RunLoop::main()->post([this, alive, handed = std::move(handed), chosen]() mutable {
      if (!alive.lock() || ended_) return;
      --walksUnderWay_;
      finishHandOver(std::move(handed), chosen);
    });
  });
}

// A hand-over with its folders walked: a folder is sent as the command
// sends one, its files under their paths from the folder's parent.
void Desktop::finishHandOver(Handed handed, Chosen chosen) {
  auto& app = Application::sharedApplication();
  std::vector<HandedDocument> files;
  std::vector<FolderFiles> refused;
  for (auto& h : handed) {
    if (!h.folder) {
      files.push_back({h.path, {}});
      continue;
    }
    for (const auto& skipped : h.inside.skipped)
      std::cerr << "window: skipped (" << skipped.reason << "): " << escapeControlCharacters(skipped.path) << "\n";
    if (!h.inside.ok()) {
      refused.push_back(std::move(h.inside));
      continue;
    }
    for (const auto& file : h.inside.files) files.push_back({file.path, file.name});
  }
  if (!refused.empty()) {
    // Nothing of a hand-over goes when part of it cannot: a send of part
    // of it would look complete.
    sayNotSent(refused);
  } else if (!files.empty() && chosen == Chosen::Elsewhere && options_.askToSendFiles) {
    options_.askToSendFiles(files);
  } else {
    for (const auto& file : files)
      if (auto opened = app.openHandedDocument(file, options_.applicationId); !opened.ok())
        std::cerr << "window: " << escapeControlCharacters(file.path) << ": "
                  << escapeControlCharacters(opened.error().localizedDescription()) << "\n";
  }
  frameMayHaveChanged();
}

// Says in the window, and on stderr, why the folders handed in were not
// sent: before anything is, with the number where a folder was too large.
void Desktop::sayNotSent(const std::vector<FolderFiles>& refused) {
  std::string message;
  for (const auto& folder : refused) {
    const std::string path = escapeControlCharacters(folder.failedPath);
    std::string why;
    switch (folder.failure) {
      case FolderFiles::Failure::None:
        continue;
      case FolderFiles::Failure::TooManyEntries:
        why = format(localized("handed_folder_too_large"), path, std::to_string(kMostFolderEntries));
        break;
      case FolderFiles::Failure::Missing:
      case FolderFiles::Failure::Unreadable:
      case FolderFiles::Failure::NotRegular:
        why = format(localized("handed_folder_unreadable"), path, escapeControlCharacters(folder.reason));
        break;
    }
    std::cerr << "window: not sent: " << why << "\n";
    if (!message.empty()) message += "\n";
    message += why;
  }
  auto alert = std::make_shared<AlertView>(localized("handed_folder_not_sent"), message,
                                           std::weak_ptr<AlertViewDelegate>(), localized("btn_confirm"));
  alert->show();
}

// Files dropped on the window, as the file manager hands them.
gboolean Desktop::onDrop(GtkDropTarget*, const GValue* value, double, double, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  if (!G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return FALSE;
  std::vector<std::string> dropped;
  for (GSList* item = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value))); item;
       item = item->next) {
    auto* file = G_FILE(item->data);
    if (g_file_is_native(file)) {
      dropped.push_back(uriToOpen(file));
    } else {
      char* uri = g_file_get_uri(file);
      std::cerr << "window: only files on this computer can be sent: " << escapeControlCharacters(uri ? uri : "") << "\n";
      g_free(uri);
    }
  }
  if (dropped.empty()) return FALSE;
  desktop->handOver(dropped, Chosen::Elsewhere);
  if (desktop->window_) gtk_window_present(GTK_WINDOW(desktop->window_));
  return TRUE;
}

void Desktop::updateTitle() {
  if (!window_) return;
  const std::string title =
      windowTitle(options_.title, options_.profileName ? options_.profileName() : std::string());
  if (title == title_) return;
  title_ = title;
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void Desktop::buildWindow() {
  textScale_ = desktopTextScale();
  // Without a monitor's work area: the default, with room to spare.
  Size size = ScreenFit::defaultWindowSize(1e6, 1e6, textScale_);
  GdkDisplay* display = gdk_display_get_default();
  if (GListModel* monitors = gdk_display_get_monitors(display); g_list_model_get_n_items(monitors) > 0) {
    auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, 0));
    GdkRectangle area{};
    // What the desktop's panels leave to windows, where the display says.
    if (!x11::workArea(monitor, &area)) gdk_monitor_get_geometry(monitor, &area);
    g_object_unref(monitor);
    size = ScreenFit::defaultWindowSize(area.width, area.height, textScale_);
  }
  // The screens are laid out to the window from the start: the windows the
  // application makes as it launches take the screen's size then.
  Screen::main().setSize(ScreenFit::forWindow(size.width, size.height, textScale_).points);
  x11::setWindowClass(display, options_.applicationId.c_str());
  window_ = gtk_application_window_new(gtkApp_);
  updateTitle();
  gtk_window_set_icon_name(GTK_WINDOW(window_), options_.applicationId.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(size.width), static_cast<int>(size.height));
  g_signal_connect(window_, "close-request", G_CALLBACK(onCloseRequest), this);

  area_ = gtk_drawing_area_new();
  // The least the screens lay out to, and no more: the window is the
  // person's to size.
  gtk_widget_set_size_request(area_, static_cast<int>(std::ceil(ScreenFit::kMinimumWidth * textScale_)),
                              static_cast<int>(std::ceil(ScreenFit::kMinimumHeight * textScale_)));
  gtk_widget_set_hexpand(area_, TRUE);
  gtk_widget_set_vexpand(area_, TRUE);
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area_), onDraw, this, nullptr);
  g_signal_connect(area_, "resize", G_CALLBACK(onResize), this);
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi", G_CALLBACK(onTextScaleChanged), this);
  gtk_widget_set_focusable(area_, TRUE);
  gtk_widget_set_focus_on_click(area_, TRUE);

  GtkEventController* pointer = gtk_event_controller_legacy_new();
  g_signal_connect(pointer, "event", G_CALLBACK(onPointerEvent), this);
  gtk_widget_add_controller(area_, pointer);

  im_ = gtk_im_multicontext_new();
  gtk_im_context_set_client_widget(im_, area_);
  g_signal_connect(im_, "commit", G_CALLBACK(onCommit), this);
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_key_set_im_context(GTK_EVENT_CONTROLLER_KEY(keys), im_);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(onKeyPressed), this);
  g_signal_connect(keys, "key-released", G_CALLBACK(onKeyReleased), this);
  GtkEventController* focus = gtk_event_controller_focus_new();
  g_signal_connect(focus, "leave", G_CALLBACK(onFocusLeft), this);
  gtk_widget_add_controller(area_, focus);
  gtk_widget_add_controller(area_, keys);

  GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  g_signal_connect(drop, "drop", G_CALLBACK(onDrop), this);
  gtk_widget_add_controller(area_, GTK_EVENT_CONTROLLER(drop));

  gtk_window_set_child(GTK_WINDOW(window_), area_);
  gtk_window_present(GTK_WINDOW(window_));
  // The screen's pixels a point are the window's, so that what the kit
  // saves (--screenshots) is what the window shows.
  Screen::main().setScale(textScale_ * gtk_widget_get_scale_factor(area_));
  gtk_widget_grab_focus(area_);
  gtk_im_context_focus_in(im_);
}

// The desktop's text scale: the dots an inch its settings give text (which
// a desktop's "large text" raises), over 96.
double Desktop::desktopTextScale() {
  int dpi = 0;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
  return ScreenFit::textScaleForDpi(dpi / 1024.0);
}

void Desktop::onResize(GtkDrawingArea*, int, int, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  desktop->layOutToWindow();
  desktop->frameMayHaveChanged();
}

void Desktop::onTextScaleChanged(GObject*, GParamSpec*, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  if (!desktop->area_) return;
  desktop->textScale_ = desktopTextScale();
  gtk_widget_set_size_request(desktop->area_, static_cast<int>(std::ceil(ScreenFit::kMinimumWidth * desktop->textScale_)),
                              static_cast<int>(std::ceil(ScreenFit::kMinimumHeight * desktop->textScale_)));
  desktop->layOutToWindow();
  desktop->frameMayHaveChanged();
}

// The screen takes the window's size in points, and every window of the
// kit (the screens', the alerts', the keyboard's) takes the screen's and
// lays its content out again: reflowed, not scaled.
void Desktop::layOutToWindow() {
  // Before its first allocation the area has no size: the screens keep the
  // size the window opens at.
  if (!area_ || ended_ || gtk_widget_get_width(area_) <= 0 || gtk_widget_get_height(area_) <= 0) return;
  const ScreenFit f = fit();
  Screen::main().setScale(f.pointScale * gtk_widget_get_scale_factor(area_));
  if (Screen::main().bounds().size == f.points) return;
  Screen::main().setSize(f.points);
  auto& app = Application::sharedApplication();
  for (const auto& window : app.windows()) {
    window->applyInterfaceOrientation(app.statusBarOrientation());
    window->layoutIfNeeded();
  }
  Keyboard::interfaceDidRotate(f.points);
}

void Desktop::afterKitLoopRan(RunLoop::RunResult result) {
  // terminate() stops the loop only under applicationMain: here its mark is
  // the application no longer counting as launched.
  if (result == RunLoop::RunResult::Stopped || !Application::sharedApplication().isLaunched()) {
    applicationEnded();
    return;
  }
  frameMayHaveChanged();
}

// The window's close button: the application ends as the system ends it.
gboolean Desktop::onCloseRequest(GtkWindow*, gpointer) {
  RunLoop::main()->post([] { Application::sharedApplication().terminate(); });
  return TRUE;
}

void Desktop::applicationEnded() {
  if (ended_) return;
  ended_ = true;
  if (frameCheck_) g_source_remove(frameCheck_);
  if (frameSettled_) g_source_remove(frameSettled_);
  frameCheck_ = frameSettled_ = 0;
  if (chooser_) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser_));
    g_object_unref(chooser_);
    chooser_ = nullptr;
  }
  if (window_) gtk_window_destroy(GTK_WINDOW(window_));
  window_ = area_ = nullptr;
  g_application_quit(G_APPLICATION(gtkApp_));
}

// --- Drawing

void Desktop::frameMayHaveChanged() {
  if (frameCheck_ || ended_ || !area_) return;
  frameCheck_ = g_timeout_add(std::max<guint>(kFrameCheckMillis, lastRenderMillis_ * 2), onFrameCheck, this);
}

gboolean Desktop::onFrameCheck(gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  desktop->frameCheck_ = 0;
  const gint64 started = g_get_monotonic_time();
  const bool changed = desktop->renderFrame();
  desktop->lastRenderMillis_ = static_cast<guint>((g_get_monotonic_time() - started) / 1000);
  // A screen that has come up takes typing in its field at once.
  if (desktop->input_.focusNewScreen() != InputMapper::ScreenFocus::Unchanged) desktop->frameMayHaveChanged();
  if (changed) {
    desktop->updateTitle();
    gtk_widget_queue_draw(desktop->area_);
    if (desktop->options_.onFrameChanged) {
      desktop->options_.onFrameChanged();
      // Once more when the screen has kept still a moment, so that a
      // recorder that holds back quick changes writes the last of them.
      if (desktop->frameSettled_) g_source_remove(desktop->frameSettled_);
      desktop->frameSettled_ = g_timeout_add(kFrameSettledMillis, onFrameSettled, desktop);
    }
  }
  return G_SOURCE_REMOVE;
}

gboolean Desktop::onFrameSettled(gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  desktop->frameSettled_ = 0;
  if (!desktop->ended_) desktop->options_.onFrameChanged();
  return G_SOURCE_REMOVE;
}

ScreenFit Desktop::fit() const {
  return ScreenFit::forWindow(gtk_widget_get_width(area_), gtk_widget_get_height(area_), textScale_);
}

// Draws the kit's screen at the window's pixel scale; true when it differs
// from the frame shown.
bool Desktop::renderFrame() {
  for (const auto& window : Application::sharedApplication().windows()) window->layoutIfNeeded();
  layOutToWindow();
  const double scale = fit().pointScale * gtk_widget_get_scale_factor(area_);
  auto bitmap = renderScreen(scale);
  if (!bitmap) return false;
  if (frame_ && frameScale_ == scale && frame_->width() == bitmap->width() && frame_->height() == bitmap->height() &&
      std::memcmp(frame_->data(), bitmap->data(), static_cast<std::size_t>(bitmap->width()) * bitmap->height() * 4) == 0)
    return false;
  if (surface_) cairo_surface_destroy(surface_);
  surface_ = surfaceFromBitmap(*bitmap);
  cairo_surface_set_device_scale(surface_, gtk_widget_get_scale_factor(area_), gtk_widget_get_scale_factor(area_));
  frame_ = std::move(bitmap);
  frameScale_ = scale;
  return true;
}

void Desktop::onDraw(GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  // A resize, or another text or monitor scale, draws the screen anew first.
  const ScreenFit f = desktop->fit();
  if (desktop->frameScale_ != f.pointScale * gtk_widget_get_scale_factor(desktop->area_) ||
      Screen::main().bounds().size != f.points)
    (void)desktop->renderFrame();
  cairo_set_source_rgb(cr, 0.12, 0.12, 0.13);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);
  if (!desktop->surface_) return;
  cairo_set_source_surface(cr, desktop->surface_, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
}

std::optional<Point> Desktop::screenPoint(double x, double y) const {
  const Point p{x / fit().pointScale, y / fit().pointScale};
  if (!Screen::main().bounds().contains(p)) return std::nullopt;
  return p;
}

// --- Input

gboolean Desktop::onPointerEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE && type != GDK_MOTION_NOTIFY && type != GDK_SCROLL)
    return FALSE;
  double x = 0, y = 0;
  if (!gdk_event_get_position(event, &x, &y)) return FALSE;
  // The surface's coordinates to the drawing area's: less the margin the
  // window's own decorations and shadow take, then less the title bar.
  if (GtkNative* native = gtk_widget_get_native(desktop->area_)) {
    double marginX = 0, marginY = 0;
    gtk_native_get_surface_transform(native, &marginX, &marginY);
    graphene_point_t inWindow = GRAPHENE_POINT_INIT(static_cast<float>(x - marginX), static_cast<float>(y - marginY));
    graphene_point_t inArea;
    if (gtk_widget_compute_point(GTK_WIDGET(native), desktop->area_, &inWindow, &inArea)) {
      x = inArea.x;
      y = inArea.y;
    }
  }
  const double pointScale = desktop->fit().pointScale;
  const Point p{x / pointScale, y / pointScale};
  auto& input = desktop->input_;
  switch (type) {
    case GDK_BUTTON_PRESS:
      if (gdk_button_event_get_button(event) != GDK_BUTTON_PRIMARY) return FALSE;
      gtk_widget_grab_focus(desktop->area_);
      desktop->altAlone_ = false;  // Alt+click is the window manager's, not the menu
      if (!desktop->screenPoint(x, y)) return FALSE;
      input.press(p);
      break;
    case GDK_BUTTON_RELEASE:
      if (gdk_button_event_get_button(event) != GDK_BUTTON_PRIMARY) return FALSE;
      input.release(p);
      break;
    case GDK_MOTION_NOTIFY:
      if (input.gesture() == InputMapper::Gesture::None) return FALSE;
      input.move(p);
      break;
    case GDK_SCROLL: {
      double dx = 0, dy = 0;
      switch (gdk_scroll_event_get_direction(event)) {
        case GDK_SCROLL_UP: dy = -1; break;
        case GDK_SCROLL_DOWN: dy = 1; break;
        case GDK_SCROLL_LEFT: dx = -1; break;
        case GDK_SCROLL_RIGHT: dx = 1; break;
        case GDK_SCROLL_SMOOTH: gdk_scroll_event_get_deltas(event, &dx, &dy); break;
      }
      input.scrollWheel(p, dx, dy);
      break;
    }
    default: return FALSE;
  }
  desktop->frameMayHaveChanged();
  return TRUE;
}

gboolean Desktop::onKeyPressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  auto& input = desktop->input_;
  bool handled = false;
  const bool alt = keyval == GDK_KEY_Alt_L || keyval == GDK_KEY_Alt_R;
  // Alt alone, held down: the menu opens on its release, unless another key
  // comes first (Alt+key is a shortcut, the desktop's or the toolkit's).
  desktop->altAlone_ = alt && !(state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK));
  if (alt) return FALSE;
  if (state & GDK_ALT_MASK) return FALSE;
  if (state & GDK_CONTROL_MASK) {
    if (keyval == GDK_KEY_v || keyval == GDK_KEY_V) {
      desktop->pasteFromClipboard();
      return TRUE;
    }
    if (keyval == GDK_KEY_o || keyval == GDK_KEY_O) {
      desktop->chooseDocuments((state & GDK_SHIFT_MASK) ? Choosing::Folders : Choosing::Files);
      return TRUE;
    }
    return FALSE;
  }
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: handled = input.pressReturn(); break;
    case GDK_KEY_Tab: handled = input.pressTab(InputMapper::Direction::Forwards); break;
    case GDK_KEY_ISO_Left_Tab: handled = input.pressTab(InputMapper::Direction::Backwards); break;
    case GDK_KEY_Escape: handled = input.pressEscape(); break;
    case GDK_KEY_F10:
    case GDK_KEY_Menu: handled = input.pressMenuKey(); break;
    case GDK_KEY_BackSpace: handled = input.backspace(); break;
    default: {
      // Keys the input method let through that still type a character.
      const gunichar c = gdk_keyval_to_unicode(keyval);
      if (c >= 0x20 && c != 0x7f) {
        char utf8[8] = {};
        g_unichar_to_utf8(c, utf8);
        handled = input.commitText(utf8);
      }
    }
  }
  desktop->frameMayHaveChanged();
  return handled ? TRUE : FALSE;
}

void Desktop::onKeyReleased(GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  const bool alone = desktop->altAlone_;
  desktop->altAlone_ = false;
  if (!alone || (keyval != GDK_KEY_Alt_L && keyval != GDK_KEY_Alt_R)) return;
  (void)desktop->input_.pressMenuKey();
  desktop->frameMayHaveChanged();
}

// Alt held as the window lost the keyboard (Alt+Tab to another window)
// opens nothing when it comes back.
void Desktop::onFocusLeft(GtkEventControllerFocus*, gpointer self) { static_cast<Desktop*>(self)->altAlone_ = false; }

void Desktop::onCommit(GtkIMContext*, const char* text, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  (void)desktop->input_.commitText(text);
  desktop->frameMayHaveChanged();
}

void Desktop::pasteFromClipboard() { readClipboard(&Desktop::pasteText); }

void Desktop::pasteText(const std::string& text) {
  (void)input_.commitText(text);
  frameMayHaveChanged();
}

// Reads the desktop's clipboard text and hands it to `take`, unless the run
// has ended meanwhile.
void Desktop::readClipboard(void (Desktop::*take)(const std::string&)) {
  struct Request {
    Desktop* desktop;
    void (Desktop::*take)(const std::string&);
  };
  gdk_clipboard_read_text_async(
      clipboard_, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
        if (!text) return;
        const std::string taken = text;
        g_free(text);
        if (!request->desktop->ended_) (request->desktop->*request->take)(taken);
      },
      new Request{this, take});
}

// --- Services

void Desktop::linkServices() {
  auto& app = Application::sharedApplication();
  // The general pasteboard and the desktop's clipboard are one. (The
  // display's clipboard outlives the window.)
  clipboard_ = gdk_display_get_clipboard(gdk_display_get_default());
  // Posted from whichever thread copied, and run on the main loop, which
  // may still turn after this run has gone: bound to `alive_`.
  Pasteboard::linkGeneralToSystemClipboard([this, alive = std::weak_ptr<int>(alive_)](const std::string& text) {
    RunLoop::main()->post([this, alive, text] {
      if (!alive.lock() || ended_ || text == clipboardText_) return;
      clipboardText_ = text;
      gdk_clipboard_set_text(clipboard_, text.c_str());
    });
  });
  g_signal_connect(clipboard_, "changed", G_CALLBACK(onClipboardChanged), this);
  onClipboardChanged(clipboard_, this);

  // Web pages open in the desktop's browser; mail and phone links in its
  // programs for them.
  for (const char* scheme : {"http", "https", "mailto", "tel", "sms"})
    app.setUrlSchemeHandler(scheme, [this](Application&, const Url& address) { openWebAddress(address); });

  app.setLocalNotificationPresenter(
      [this](LocalNotificationId id, const LocalNotification& notification) { showNotification(id, notification); });

  // Mail and text messages go to the desktop's programs for them, where it
  // has them; without, the composers keep writing to the outbox.
  setComposeHandoff(ComposeHandoff{
      [](std::string_view scheme) {
        GAppInfo* program = g_app_info_get_default_for_uri_scheme(std::string(scheme).c_str());
        if (!program) return false;
        g_object_unref(program);
        return true;
      },
      [](const std::string& address) { return g_app_info_launch_default_for_uri(address.c_str(), nullptr, nullptr) != FALSE; }});

  // Received files open in the desktop's default program for their kind,
  // and show in the file manager.
  setFileHandoff(FileHandoff{[](const std::string& path) { return openWithDefaultProgram(path); },
                             [this](const std::string& path) { return showInFileManager(path); }});

  // Said once, so that a person knows what the window does not reach.
  std::cout << "window: as without a display: the camera, the photo library, the address book, "
               "social accounts, "
            << (composeHandoffTakes("mailto") ? "" : "mail (to the outbox), ")
            << (composeHandoffTakes("sms") ? "" : "text messages (to the outbox), ") << "background time" << std::endl;
}

void Desktop::unlinkServices() {
  if (clipboard_) g_signal_handlers_disconnect_by_data(clipboard_, this);
  Pasteboard::linkGeneralToSystemClipboard({});
  Application::sharedApplication().setLocalNotificationPresenter({});
  for (const guint subscription : notificationSignals_) g_dbus_connection_signal_unsubscribe(notificationBus_, subscription);
  notificationSignals_.clear();
  if (notificationServerWatch_) g_bus_unwatch_name(notificationServerWatch_);
  notificationServerWatch_ = 0;
  notificationBus_ = nullptr;
  setComposeHandoff({});
  setFileHandoff({});
}

void Desktop::onClipboardChanged(GdkClipboard* clipboard, gpointer self) {
  if (gdk_clipboard_is_local(clipboard)) return;
  static_cast<Desktop*>(self)->readClipboard(&Desktop::adoptClipboardText);
}

// Text another program copied becomes the general pasteboard's.
void Desktop::adoptClipboardText(const std::string& text) {
  if (text == clipboardText_) return;
  clipboardText_ = text;
  Pasteboard::general()->setString(text);
}

// The program the person chose for the file's kind (through the desktop
// portal where the program runs sandboxed); false when none takes it.
bool Desktop::openWithDefaultProgram(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  if (!opened) log("window: no program opens " + escapeControlCharacters(path) + ": " + (error ? error->message : ""));
  g_clear_error(&error);
  g_free(uri);
  return opened;
}

// The file manager's window on the file's folder with the file selected
// (org.freedesktop.FileManager1.ShowItems on the session bus); without a
// file manager answering, the folder opens in the desktop's program for
// folders. Asked without waiting: the answer comes on the main context.
bool Desktop::showInFileManager(const std::string& path) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtkApp_));
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  GFile* parent = g_file_get_parent(file);
  char* folder = parent ? g_file_get_uri(parent) : nullptr;
  const std::string folderUri = folder ? folder : "";
  g_free(folder);
  if (parent) g_object_unref(parent);
  g_object_unref(file);
  if (!bus) {
    g_free(uri);
    return !folderUri.empty() && g_app_info_launch_default_for_uri(folderUri.c_str(), nullptr, nullptr);
  }
  const gchar* items[] = {uri, nullptr};
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        log(std::string("window: no file manager shows files: ") + (error ? error->message : ""));
        g_clear_error(&error);
        if (!folder->empty()) (void)g_app_info_launch_default_for_uri(folder->c_str(), nullptr, nullptr);
      },
      new std::string(folderUri));
  g_free(uri);
  return true;
}

void Desktop::openWebAddress(const Url& address) {
  const std::string uri = address.absoluteString();
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return;
  // No program takes it: a web address is shown as a headless run shows it.
  log("window: no program opens " + address.scheme() + " links: " + (error ? error->message : ""));
  g_clear_error(&error);
  if (address.scheme() == "http" || address.scheme() == "https") std::cout << "browser: " << uri << std::endl;
}

// Notifications go to the desktop's notification server
// (org.freedesktop.Notifications) directly rather than through
// GNotification: GLib names the application's id as a notification's
// desktop entry, and a home other than the default one runs under an id of
// its own (io.ferrovane.app.h…) that no installed entry has, so the server
// found neither the entry's name nor its icon. Here the entry named is the
// installed one, whichever home the window belongs to.
void Desktop::showNotification(LocalNotificationId id, const LocalNotification& notification) {
  // While the person looks at the window the screens show it themselves.
  if (window_ && gtk_window_is_active(GTK_WINDOW(window_))) return;
  if (notification.alertBody.empty()) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtkApp_));
  if (!bus) return;
  listenToNotifications(bus);
  const bool asks = notification.alertAction && !notification.alertAction->empty();
  // A click on the notification itself ("default") brings the window
  // forward; its button ("take") takes the local notification's action.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "");
  if (asks) {
    g_variant_builder_add(&actions, "s", "take");
    g_variant_builder_add(&actions, "s", notification.alertAction->c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(options_.applicationId.c_str()));
  // One that asks (an offer waiting for its Receive) stays until answered:
  // one that went away after some seconds was missed. A server keeps a
  // critical notification, and one that never expires, until the person
  // closes or answers it.
  if (asks) g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
  struct Shown {
    Desktop* desktop;
    std::weak_ptr<int> alive;
    LocalNotificationId id;
  };
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", options_.title.c_str(), 0u, options_.applicationId.c_str(),
                    options_.title.c_str(), notification.alertBody.c_str(), &actions, &hints, asks ? 0 : -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Shown> shown(static_cast<Shown*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          log(std::string("window: no notification shown: ") + (error ? error->message : ""));
          g_clear_error(&error);
          return;
        }
        std::uint32_t serverId = 0;
        g_variant_get(reply, "(u)", &serverId);
        g_variant_unref(reply);
        if (shown->alive.lock() && !shown->desktop->ended_) shown->desktop->shownNotifications_[serverId] = shown->id;
      },
      new Shown{this, alive_, id});
}

// The notification server's word that a notification was clicked or went
// away, heard from the server alone: the bus passes on a broadcast only
// from the owner of the server's name, but a signal sent to this program
// alone reaches it from anyone, so the sender is checked against the
// name's owner as well.
void Desktop::listenToNotifications(GDBusConnection* bus) {
  if (notificationBus_) return;
  notificationBus_ = bus;
  notificationServerWatch_ = g_bus_watch_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char* owner, gpointer self) {
        static_cast<Desktop*>(self)->notificationServer_ = owner ? owner : "";
      },
      [](GDBusConnection*, const char*, gpointer self) { static_cast<Desktop*>(self)->notificationServer_.clear(); },
      this, nullptr);
  for (const char* signal : {"ActionInvoked", "NotificationClosed"})
    notificationSignals_.push_back(g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.Notifications", "org.freedesktop.Notifications", signal, "/org/freedesktop/Notifications",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onNotificationSignal, this, nullptr));
}

// Only a notification this run showed is acted on, by the id it was given:
// whatever else the bus carries (another program's notification, an id of
// an earlier run, anyone guessing) does nothing.
void Desktop::onNotificationSignal(GDBusConnection*, const char* sender, const char*, const char*, const char* signal,
                                   GVariant* parameters, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  if (desktop->ended_ || !sender || desktop->notificationServer_.empty() || desktop->notificationServer_ != sender)
    return;
  std::uint32_t serverId = 0;
  if (std::strcmp(signal, "NotificationClosed") == 0) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    std::uint32_t reason = 0;
    g_variant_get(parameters, "(uu)", &serverId, &reason);
    desktop->shownNotifications_.erase(serverId);
    return;
  }
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  const char* key = nullptr;
  g_variant_get(parameters, "(u&s)", &serverId, &key);
  const auto shown = desktop->shownNotifications_.find(serverId);
  if (shown == desktop->shownNotifications_.end()) return;
  if (std::strcmp(key, "take") == 0) desktop->takeNotificationAction(shown->second);
  else if (std::strcmp(key, "default") == 0) desktop->bringForwardOnRequest();
}

// The window to the front and the focus, as the person asked just now from
// outside it.
void Desktop::bringForwardOnRequest() {
  if (!window_ || ended_) return;
  gtk_window_present_with_time(GTK_WINDOW(window_), x11::serverTime(gtk_native_get_surface(GTK_NATIVE(window_))));
}

// A click on a notification's button: the window comes forward, and the
// application takes the action of the local notification it stands for
// (once: the application forgets a notification whose action it took).
void Desktop::takeNotificationAction(LocalNotificationId id) {
  bringForwardOnRequest();
  auto& app = Application::sharedApplication();
  if (app.isLaunched()) (void)app.performLocalNotificationAction(id);
  frameMayHaveChanged();
}

// The desktop's file chooser, for several files (Ctrl+O) or several
// folders (Ctrl+Shift+O; the toolkit's chooser opens a folder rather than
// choosing it where files are chosen): what is chosen goes to the send
// screen together, as documents handed to the application, a folder as the
// files in it.
void Desktop::chooseDocuments(Choosing choosing) {
  if (chooser_) return;
  const bool folders = choosing == Choosing::Folders;
  chooser_ = gtk_file_chooser_native_new(folders ? "Send folders" : "Send files", GTK_WINDOW(window_),
                                         folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                         "_Send", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser_), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser_), TRUE);
  g_signal_connect(chooser_, "response", G_CALLBACK(onChooserResponse), this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser_));
}

void Desktop::onChooserResponse(GtkNativeDialog* dialog, int response, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> chosen;
    GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (guint i = 0; files && i < g_list_model_get_n_items(files); ++i) {
      auto* file = G_FILE(g_list_model_get_item(files, i));
      chosen.push_back(uriToOpen(file));
      g_object_unref(file);
    }
    if (files) g_object_unref(files);
    desktop->handOver(chosen, Chosen::InTheWindow);
  }
  g_object_unref(dialog);
  desktop->chooser_ = nullptr;
}

}  // namespace

int runDesktopApplication(std::shared_ptr<ApplicationDelegate> delegate, const DesktopOptions& options) {
  Desktop desktop(std::move(delegate), options);
  return desktop.run();
}

}  // namespace platform
