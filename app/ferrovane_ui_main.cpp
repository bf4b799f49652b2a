// ferrovane-ui: the application with its screens, run without a display, as
// one device with its own sandbox.
//
//   ferrovane-ui [--server URL] [--home DIR] [--config FILE] [--screenshots DIR | --no-screenshots]
//                [--device-name NAME] [--push-token HEX] [--camera PICTURE]
//                [--mail-account ADDRESS] [--text-messages] [--social-account SERVICE:NAME]...
//                [--trust-ca PEM] [--connect-to HOST:PORT:ADDRESS:PORT]...
//                [-v] [--drive ROAD WORD... | --window [FILE | URL]...]
//
// --server and --home as the ferrovane command takes them. The application
// runs with the configuration it ships (its information dictionary), over
// which the home's Library/ferrovane.plist, when there is one, and then
// --config FILE lay their entries (property lists, XML or binary, holding a
// dictionary); a file that is not a regular file, cannot be read so, or
// gives a shipped key a value of another kind ends the program with exit
// code 2 before anything is changed. At the end the run prints the
// configuration keys that were asked for and not set. --screenshots
// (or --screens) saves the screen as text and PNG into DIR at start and at
// every change. Without --drive it runs until SIGINT or SIGTERM, which end
// the application as the system would.
//
// Pushes to the device come through the key server's push channel while
// the application runs; a road driven by --drive has one only when given
// the device's token (--push-token, in hex), which the running application
// takes in place of the one its home keeps.
//
// What a phone has and this host has not, given from outside: the name its
// owner gave the device (--device-name); the camera, showing one picture
// (--camera, a PNG or JPEG); the accounts the owner set up in the system:
// mail (--mail-account), text messages (--text-messages) and a social
// service, "network" or "microblog" (--social-account, once per service);
// and, for servers on this host that stand for others, a certificate
// authority to trust beside the system's (--trust-ca) and connections to a
// host and port sent elsewhere (--connect-to, as often as needed; the URL
// and the certificate check keep the host's name).
//
// The device's browser is whoever reads the output: a web address the
// application opens is printed as "browser: <address>", and what the page
// leads back to reaches the application as a link opened from outside (a
// road takes it).
//
// --window shows the application in a desktop window instead (GTK 4; see
// platform/desktop): the pointer and the keyboard work the screens, the
// desktop's clipboard, browser, notifications and file chooser (Ctrl+O)
// stand in for the phone's, and closing the window ends the application as
// SIGTERM does. The files (paths or file: URIs, as a file manager hands
// them) and URLs after it are handed to the application as opened from
// outside; the files, as those dropped on the window or handed over by a
// second start, are shown first (names and sizes) and go to the send
// screen as one send only once the person says Send (nothing the desktop
// hands over makes a key by itself); a
// ferrovanekey: link shows the offer of its key, in the window of the same
// home that is open (a second start hands it over) or in the one it starts.
// Links of schemes the application does not register, with control
// characters or with a key no key can be are refused with the reason
// (exit code 2) before anything starts or is handed over. The
// window is quiet: the engine's log goes to stderr only with -v. It is a
// computer to its peers (the device's model names the machine and its
// system) and its status band shows no phone's signal or battery, and it
// never asks to be rated in a store; its title
// carries the profile's name. Received files go to the desktop's download
// folder (XDG_DOWNLOAD_DIR, else ~/Downloads) under their own names, and
// a received file's row offers Open (the desktop's default program for it)
// and Show in folder (the file manager). Without --window the program stays headless,
// as tests and the tour run it, and logs as before.
//
// --drive walks a road through the screens as a person would (the roads
// are listed by --help; roads/Roads.h says what they print). The exit
// code is 0 only when the road ended as it should. Once it has ended, every
// saved screen text and every text looked up is checked for raw
// strings-table keys: each is printed as "raw key: <key> (<where>)" and
// fails the road.

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/runtime/TerminationSignals.h"
#include "app/InstallLayout.h"
#include "app/compose/ComposeApplication.h"
#include "app/compose/HandedFiles.h"
#include "app/compose/KeyLinks.h"
#include "app/TransferCommand.h"
#include "platform/core/Data.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/media/Camera.h"
#include "platform/media/Image.h"
#include "platform/net/NetworkSettings.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/DownloadsFolder.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/handoff/MailComposeViewController.h"
#include "platform/ui/handoff/MessageComposeViewController.h"
#include "platform/ui/handoff/SocialComposeViewController.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/core/Log.h"
#include "data/prefs/PrefDeviceKeys.h"
#include "data/prefs/PrefManager.h"
#include "ui/AppDelegate.h"
#include "ui/ApplicationResources.h"
#include "transfer/push/PushChannel.h"
#include "transfer/sharing/WriteReviewAlert.h"
#include "roads/RawKeys.h"
#include "roads/Roads.h"
#ifdef FERRO_DESKTOP_WINDOW
#include "platform/desktop/DesktopApplication.h"
#endif

namespace {

constexpr const char* kUiUsage =
    "usage: ferrovane-ui [--server URL] [--invite CODE] [--home DIR] [--config FILE]\n"
    "                    [--screenshots DIR | --no-screenshots]\n"
    "                    [--device-name NAME] [--push-token HEX] [--camera PICTURE]\n"
    "                    [--mail-account ADDRESS] [--text-messages] [--social-account SERVICE:NAME]...\n"
    "                    [--trust-ca PEM] [--connect-to HOST:PORT:ADDRESS:PORT]...\n"
    "                    [-v] [--drive ROAD WORD... | --window [FILE | URL]...]\n"
    "       ferrovane-ui --version\n"
    "roads:\n";

void printUsage() { std::cerr << kUiUsage << roads::roadsUsage(); }

// SIGINT and SIGTERM (blocked everywhere else) end the application on the
// main loop.
void terminateOnSignals(sigset_t signals) {
  std::thread([signals] {
    (void)platform::waitForTerminationSignal(signals);
    platform::RunLoop::main()->post([] { platform::Application::sharedApplication().terminate(); });
  }).detach();
}

// A driven road ends at once on SIGINT or SIGTERM: there is no person
// left to finish it.
void exitOnSignals(sigset_t signals) {
  std::thread([signals] { std::_Exit(128 + platform::waitForTerminationSignal(signals)); }).detach();
}

// The configuration keys the run asked for and found no entry for, so that a
// deployment sees what it left out.
void reportMissingConfiguration() {
  const auto missing = platform::Bundle::main().missingInfoKeys();
  if (!missing.empty()) std::cout << "configuration not set: " << platform::join(missing, ", ") << std::endl;
}

struct DriveRequest {
  const roads::RoadEntry* road = nullptr;
  std::vector<std::string> words;
};

// The device's browser: web addresses the application opens go out as
// "browser: <address>" lines. Made after the driver, which starts from a
// clean application.
void installBrowser() {
  for (const char* scheme : {"http", "https"})
    platform::Application::sharedApplication().setUrlSchemeHandler(
        scheme, [](platform::Application&, const platform::Url& address) {
          std::cout << "browser: " << address.absoluteString() << std::endl;
        });
}

// Prints the raw strings-table keys the road's screens showed; false when
// there were any.
bool checkForRawKeys(const std::string& screenshots) {
  const auto raw = roads::rawKeysShown(screenshots, platform::Bundle::main());
  for (const auto& shown : raw) std::cout << "raw key: " << shown.key << " (" << shown.where << ")" << std::endl;
  return raw.empty();
}

// Walks the road, prints what it saw, and answers the exit code.
int drive(const DriveRequest& request, const std::string& screenshots,
          const std::optional<platform::Bytes>& pushToken) {
  platform::UiDriver driver;
  if (!screenshots.empty()) {
    if (auto recording = driver.recordTo(screenshots); !recording.ok()) {
      std::cerr << "screenshots: " << recording.error().localizedDescription() << "\n";
      return 1;
    }
    std::cout << "screenshots: " << screenshots << std::endl;
  }
  // The driver starts from a clean application: the push service's token
  // is handed to it afterwards, before the launch registers for it. A road
  // has a push channel when it is given a token, as a phone has a push
  // service: the other roads' requests stay their own.
  if (pushToken) {
    fv::PushChannel::deviceToken(*pushToken);
    fv::PushChannel::start();
  }
  installBrowser();
  roads::RoadCall call(driver, std::make_shared<fv::AppDelegate>(), request.words, std::cout);
  const roads::RoadEnd end = request.road->walk(call);
  fv::PushChannel::stop();
  if (end == roads::RoadEnd::Misused) {
    std::cerr << "usage: ferrovane-ui ... --drive " << request.road->name << " " << request.road->usage << "\n";
    return static_cast<int>(end);
  }
  driver.terminate();
  const bool clean = checkForRawKeys(screenshots);
  return end == roads::RoadEnd::AsItShould && clean ? 0 : 1;
}

// "HOST:PORT:ADDRESS:PORT", as curl takes it.
std::optional<platform::NetworkSettings::ConnectOverride> parseConnectTo(std::string_view text) {
  const auto parts = platform::split(text, ":");
  if (parts.size() != 4) return std::nullopt;
  const auto port = platform::parseInt64(parts[1]);
  const auto targetPort = platform::parseInt64(parts[3]);
  if (parts[0].empty() || parts[2].empty() || !port || !targetPort) return std::nullopt;
  return platform::NetworkSettings::ConnectOverride{std::string(parts[0]), static_cast<int>(*port),
                                                    std::string(parts[2]), static_cast<int>(*targetPort)};
}

// "network:NAME" or "microblog:NAME": the device's account for that
// social service.
bool addSocialAccount(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  const std::string_view service = text.substr(0, colon);
  const char* type = service == "network"     ? platform::kSocialServiceTypeNetwork
                     : service == "microblog" ? platform::kSocialServiceTypeMicroblog
                                              : nullptr;
  if (!type) return false;
  platform::SocialComposeViewController::setAccount(type, std::string(text.substr(colon + 1)));
  return true;
}

// The camera shows this picture, over and over.
bool installCamera(const std::string& path) {
  auto picture = platform::Image::fromFile(path);
  if (!picture) return false;
  platform::CaptureDevice::installFrameSource(platform::stillFrameSource(picture->uprightBitmap()));
  return true;
}

// What the command line asks for, beyond what its options set at once.
struct UiOptions {
  std::string server;
  std::string invitation;
  std::string home;
  std::string screens;
  std::optional<std::string> config;
  bool noScreenshots = false;
  std::optional<platform::Bytes> pushToken;
  std::optional<DriveRequest> driven;
  std::optional<std::vector<std::string>> windowed;
  bool verbose = false;
};

// Reads the command line. The options that give the device what a phone has
// (its name, camera, accounts, network) take effect as they are read.
// Nullopt, with the reason printed, when the command line cannot work.
std::optional<UiOptions> parseArguments(int argc, char** argv) {
  UiOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--server" && hasValue) options.server = argv[++i];
    else if (argument == "--invite" && hasValue) options.invitation = argv[++i];
    else if (argument == "--home" && hasValue) options.home = argv[++i];
    else if (argument == "--config" && hasValue) options.config = argv[++i];
    else if (argument == "--no-screenshots") options.noScreenshots = true;
    else if ((argument == "-v" || argument == "--verbose") && !options.driven) options.verbose = true;
    else if ((argument == "--screenshots" || argument == "--screens") && hasValue) options.screens = argv[++i];
    else if (argument == "--device-name" && hasValue) platform::Device::current().setName(argv[++i]);
    else if (argument == "--push-token" && hasValue) {
      options.pushToken = platform::hexDecode(argv[++i]);
      if (!options.pushToken || options.pushToken->empty()) {
        std::cerr << "--push-token takes the token in hex\n";
        return std::nullopt;
      }
    } else if (argument == "--camera" && hasValue) {
      if (!installCamera(argv[++i])) {
        std::cerr << "--camera: not a picture: " << argv[i] << "\n";
        return std::nullopt;
      }
    } else if (argument == "--mail-account" && hasValue) {
      platform::MailComposeViewController::setMailAccount(std::string(argv[++i]));
    } else if (argument == "--text-messages") {
      platform::MessageComposeViewController::setCanSendText(true);
    } else if (argument == "--social-account" && hasValue) {
      if (!addSocialAccount(argv[++i])) {
        std::cerr << "--social-account takes network:NAME or microblog:NAME\n";
        return std::nullopt;
      }
    } else if (argument == "--trust-ca" && hasValue) platform::NetworkSettings::setTrustedCertificatesFile(argv[++i]);
    else if (argument == "--connect-to" && hasValue) {
      auto entry = parseConnectTo(argv[++i]);
      if (!entry) {
        std::cerr << "--connect-to takes HOST:PORT:ADDRESS:PORT\n";
        return std::nullopt;
      }
      platform::NetworkSettings::addConnectOverride(*entry);
    } else if (argument == "--drive" && hasValue && !options.driven) {
      options.driven = DriveRequest{roads::findRoad(argv[++i]), {}};
      if (!options.driven->road) {
        printUsage();
        return std::nullopt;
      }
    } else if (options.driven) {
      // The road's own words, its flags among them.
      options.driven->words.emplace_back(argument);
    } else if (argument == "--window" && !options.windowed) {
      options.windowed.emplace();
    } else if (options.windowed) {
      options.windowed->emplace_back(argument);
    } else {
      printUsage();
      return std::nullopt;
    }
  }
  return options;
}

// Whether every link after --window is one the application opens; each
// that is not is said with its reason, and nothing is started or handed
// to a window that is open. (Files are checked as they are opened.)
bool handedInCanBeOpened(const std::vector<std::string>& handedIn) {
  bool openable = true;
  for (const auto& fileOrLink : handedIn) {
    std::error_code error;
    if (std::filesystem::exists(fileOrLink, error)) continue;
    const fv::HandedIn handed = fv::readHandedIn(fileOrLink);
    if (handed.kind != fv::HandedIn::Kind::Refused) continue;
    std::cerr << "ferrovane-ui: " << handed.refusal << "\n";
    openable = false;
  }
  return openable;
}

// The device's home, the resources, the configuration and the key server,
// before anything is written; 0, or the exit code when one cannot be had.
int prepareDevice(const UiOptions& options) {
  if (!options.home.empty()) platform::Sandbox::setCurrent(platform::Sandbox::create(options.home));
  if (auto loaded = fv::loadApplicationResources(fv::uiResourcesDirectory(FERRO_UI_RESOURCES_DIR)); !loaded.ok()) {
    std::cerr << "resources: " << loaded.error().localizedDescription() << "\n";
    return 1;
  }
  // Before anything is written, so that a bad file leaves the sandbox as it was.
  if (auto configured = fv::applyDeploymentConfiguration(options.config); !configured.ok()) {
    std::cerr << "configuration: " << configured.error().localizedDescription() << "\n";
    return 2;
  }
  // Links after --window are read against the schemes the configuration
  // registers, and refused before the home's settings are touched.
  if (options.windowed && !handedInCanBeOpened(*options.windowed)) return 2;
  if (!fv::selectServer(options.server, std::cerr)) return 2;
  if (!fv::selectInvitation(options.invitation, std::cerr)) return 2;
  return 0;
}

// Routed only once the configuration is read: until then a signal ends the
// program as it ends any other. From here on before any thread starts, so
// that every thread inherits the mask.
void routeTerminationSignals(const UiOptions& options) {
  const sigset_t signals = platform::blockTerminationSignals();
  if (options.driven) exitOnSignals(signals);
  else terminateOnSignals(signals);
}

// Walks the road of --drive and answers the exit code.
int driveRoad(UiOptions& options) {
  if (options.screens.empty() && !options.noScreenshots)
    options.screens = platform::Sandbox::current()->homeDirectory() + "/screenshots";
  const int code = drive(*options.driven, options.noScreenshots ? std::string() : options.screens, options.pushToken);
  reportMissingConfiguration();
  return code;
}

#ifdef FERRO_DESKTOP_WINDOW
// On a desktop, received files go to the person's download folder (made
// when missing), where people look for them; when it cannot be made they
// stay in the home's documents, and the window says so.
void placeReceivedFilesInDownloads() {
  const std::string folder = platform::desktopDownloadsFolder();
  if (!platform::FileManager::isDirectory(folder)) {
    if (auto made = platform::FileManager::createDirectory(folder, platform::Intermediates::Create, 0700); !made) {
      std::cerr << "window: received files stay in " << platform::Sandbox::current()->documentsDirectory()
                << ": cannot make " << platform::escapeForTerminal(folder) << ": "
                << made.error().localizedDescription() << "\n";
      return;
    }
  }
  (void)platform::setHostDownloadsFolder(folder);
}
#endif

// Runs the application until it ends, in a window with --window, else
// headless; answers the exit code.
int runApplication(const UiOptions& options) {
  std::unique_ptr<platform::UiDriver> driver;
  if (!options.screens.empty()) {
    driver = std::make_unique<platform::UiDriver>();
    platform::RunLoop::main()->post([&] {
      if (auto recording = driver->recordTo(options.screens); !recording.ok())
        std::cerr << "screens: " << recording.error().localizedDescription() << "\n";
    });
  }
  installBrowser();
  // Pushes to this device arrive through the key server's channel while the
  // application runs.
  fv::PushChannel::deviceToken(options.pushToken);
  platform::RunLoop::main()->post([] { fv::PushChannel::start(); });
  if (options.windowed) {
    // A computer to the devices it meets; the status band shows what a
    // desktop lacks.
    platform::Device::current().runAsComputer();
    platform::setStatusBarStyle(platform::StatusBarStyle::Desktop);
    // A package, not a store's: nobody is asked to rate it.
    (void)fv::WriteReviewAlert::setHostHasStore(false);
#ifdef FERRO_DESKTOP_WINDOW
    placeReceivedFilesInDownloads();
    platform::DesktopOptions window;
    window.documents = *options.windowed;
    window.instance = options.home;
    window.profileName = [] { return fv::PrefManager::getProfileName(); };
    window.takeLink = [](const std::string& link) { return fv::takeLinkFromOutside(link, std::cerr); };
    window.askToSendFiles = [id = window.applicationId](const std::vector<platform::HandedDocument>& paths) {
      fv::askToSendHandedFiles(paths, id, std::cerr);
    };
    if (driver) window.onFrameChanged = [&] { (void)driver->recordIfChanged(); };
    const int code = platform::runDesktopApplication(std::make_shared<fv::AppDelegate>(), window);
    reportMissingConfiguration();
    return code;
#else
    std::cerr << "--window: this ferrovane-ui was built without GTK 4\n";
    return 2;
#endif
  }
  std::cout << "ferrovane-ui: running; SIGINT or SIGTERM ends it" << std::endl;
  const int code = platform::applicationMain(std::make_shared<fv::AppDelegate>());
  reportMissingConfiguration();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "ferrovane-ui " << FERROVANE_VERSION << "\n";
    return 0;
  }
  auto options = parseArguments(argc, argv);
  if (!options) return 2;
  // A window is a program on a desktop: quiet unless asked (-v).
  if (options->windowed && !options->verbose) platform::setLogSink(platform::discardLogLine);
  if (const int failed = prepareDevice(*options)) return failed;
  routeTerminationSignals(*options);
  // The application opens the secrets of encrypted keys pushed to it, so
  // it tells the server the key they are sealed to.
  fv::device_keys::setOpensSealedPushes(true);
  fv::composeApplication();
  return options->driven ? driveRoad(*options) : runApplication(*options);
}
