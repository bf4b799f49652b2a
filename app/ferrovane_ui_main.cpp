// ferrovane-ui: the application with its screens, run without a display, as
// one device with its own sandbox.
//
//   ferrovane-ui [--server URL] [--home DIR] [--config FILE] [--screenshots DIR | --no-screenshots]
//                [--drive send ENTRY... | --drive send-photos ALBUM PHOTO... |
//                 --drive receive KEY [--stop-mid-file] [--tap-start-twice]]
//
// --server and --home as the ferrovane command takes them. The application
// runs with the configuration it ships (its information dictionary), over
// which the home's Library/ferrovane.plist, when there is one, and then
// --config FILE lay their entries (property lists, XML or binary, holding a
// dictionary); a file that cannot be read so ends the program with exit
// code 2 before anything is changed. At the end the run prints the
// configuration keys that were asked for and not set. --screenshots
// (or --screens) saves the screen as text and PNG into DIR at start and at
// every change. Without --drive it runs until SIGINT or SIGTERM, which end
// the application as the system would.
//
// --drive walks the main road through the screens as a person would: send
// ticks the named entries of the documents in the document browser and
// prints "key: <key>"; send-photos ticks the named photos in the album's
// grid of the photo picker instead; receive types KEY. Both print where the screenshots
// are (DIR, by default "screenshots" in the home; none are drawn with
// --no-screenshots), "result screen" as soon as it is on top, how much the
// progress screen redrew ("progress screen: N reports, M row redraws") and
// each result row, and exit 0 only when the result screen shows every file
// succeeded.
// --stop-mid-file (with receive) taps Stop on the progress screen once a
// file is part of the way through, and confirms it; --tap-start-twice taps
// Start twice in a row.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/TerminationSignals.h"
#include "app/TransferCommand.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiDriver.h"
#include "social/views/PZProfilePictureView.h"
#include "transfer/MakeKeepAlive.h"
#include "transfer/PZSessionManager.h"
#include "ui/AppDelegate.h"
#include "ui/ApplicationResources.h"
#include "ui/BoxScreens.h"
#include "ui/DownloadFileSelector.h"
#include "ui/PickerScreens.h"
#include "ui/PlazaSocialSession.h"
#include "ui/LaterScreens.h"
#include "ui/MenuScreens.h"
#include "ui/PrefViewController.h"
#include "ui/SendTo.h"
#include "ui/TransferProgress.h"
#include "ui/UserInfoViewController.h"
#include "ui/testing/MainRoad.h"

namespace {

constexpr const char* kUiUsage =
    "usage: ferrovane-ui [--server URL] [--home DIR] [--config FILE] [--screenshots DIR | --no-screenshots]\n"
    "                    [--drive send ENTRY... | --drive send-photos ALBUM PHOTO... |\n"
    "                     --drive receive KEY [--stop-mid-file] [--tap-start-twice]]\n";

// SIGINT and SIGTERM (blocked everywhere else) end the application on the
// main loop.
void terminateOnSignals(sigset_t signals) {
  std::thread([signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    platform::RunLoop::main()->post([] { platform::Application::sharedApplication().terminate(); });
  }).detach();
}

// A driven road ends at once on SIGINT or SIGTERM: there is no person
// left to finish it.
void exitOnSignals(sigset_t signals) {
  std::thread([signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    std::_Exit(128 + signal);
  }).detach();
}

// The configuration keys the run asked for and found no entry for, so that a
// deployment sees what it left out.
void reportMissingConfiguration() {
  const auto missing = platform::Bundle::main().missingInfoKeys();
  if (!missing.empty()) std::cout << "configuration not set: " << platform::join(missing, ", ") << std::endl;
}

struct DriveRequest {
  std::string road;  // "send", "send-photos" or "receive"
  std::vector<std::string> arguments;
  bool stopMidFile = false;
  bool tapStartTwice = false;
};

// Walks the road, prints what it saw, and answers the exit code.
int drive(const DriveRequest& request, const std::string& screenshots) {
  platform::UiDriver driver;
  if (!screenshots.empty()) {
    if (auto recording = driver.recordTo(screenshots); !recording.ok()) {
      std::cerr << "screenshots: " << recording.error().localizedDescription() << "\n";
      return 1;
    }
    std::cout << "screenshots: " << screenshots << std::endl;
  }
  fvtest::RoadOptions options;
  options.out = &std::cout;
  if (request.tapStartTwice) options.startTaps = 2;
  if (request.stopMidFile)
    options.onProgress = [](platform::UiDriver& driver) {
      if (auto stopped = fvtest::stopMidFile(driver, platform::Duration(300)); !stopped.ok())
        std::cout << "stop: " << stopped.error().localizedDescription() << std::endl;
    };
  auto app = std::make_shared<fv::AppDelegate>();
  auto report =
      request.road == "send"        ? fvtest::driveSend(driver, app, request.arguments, options)
      : request.road == "send-photos"
          ? fvtest::driveSendPhotos(driver, app, request.arguments.front(),
                                    std::vector<std::string>(request.arguments.begin() + 1, request.arguments.end()),
                                    options)
          : fvtest::driveReceive(driver, app, request.arguments.front(), options);
  if (!report.ok()) {
    std::cout << "road failed: " << report.error().localizedDescription() << std::endl;
    return 1;
  }
  if (!report->alert.empty()) std::cout << "alert: " << report->alert << std::endl;
  if (!report->endScreen.empty()) std::cout << "ended on: " << report->endScreen << std::endl;
  if (report->progressReports > 0)
    std::cout << "progress screen: " << report->progressReports << " reports, " << report->progressRowRedraws
              << " row redraws" << std::endl;
  for (const auto& file : report->files)
    std::cout << "result: " << fvtest::roadFileOutcomeName(file.outcome) << " " << file.name << std::endl;
  const bool succeeded = report->allSucceeded();
  std::cout << (succeeded ? "done: every file succeeded" : "done: not every file succeeded") << std::endl;
  driver.terminate();
  return succeeded ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  std::string home;
  std::string screens;
  std::optional<std::string> config;
  bool noScreenshots = false;
  std::optional<DriveRequest> driven;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--server" && i + 1 < argc) server = argv[++i];
    else if (argument == "--home" && i + 1 < argc) home = argv[++i];
    else if (argument == "--config" && i + 1 < argc) config = argv[++i];
    else if (argument == "--stop-mid-file" && driven && driven->road == "receive") driven->stopMidFile = true;
    else if (argument == "--no-screenshots") noScreenshots = true;
    else if (argument == "--tap-start-twice" && driven && driven->road == "receive") driven->tapStartTwice = true;
    else if ((argument == "--screenshots" || argument == "--screens") && i + 1 < argc) screens = argv[++i];
    else if (argument == "--drive" && i + 1 < argc && !driven) {
      driven = DriveRequest{argv[++i], {}};
      while (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) driven->arguments.push_back(argv[++i]);
      const bool fits = (driven->road == "send" && !driven->arguments.empty()) ||
                        (driven->road == "send-photos" && driven->arguments.size() >= 2) ||
                        (driven->road == "receive" && driven->arguments.size() == 1);
      if (!fits) {
        std::cerr << kUiUsage;
        return 2;
      }
    } else {
      std::cerr << kUiUsage;
      return 2;
    }
  }

  const sigset_t signals = fv::blockTerminationSignals();
  if (driven) exitOnSignals(signals);
  else terminateOnSignals(signals);

  if (!home.empty()) platform::Sandbox::setCurrent(platform::Sandbox::create(home));
  if (auto loaded = fv::loadApplicationResources(FERRO_UI_RESOURCES_DIR); !loaded.ok()) {
    std::cerr << "resources: " << loaded.error().localizedDescription() << "\n";
    return 1;
  }
  // Before anything is written, so that a bad file leaves the sandbox as it was.
  if (auto configured = fv::applyDeploymentConfiguration(config); !configured.ok()) {
    std::cerr << "configuration: " << configured.error().localizedDescription() << "\n";
    return 2;
  }
  if (!fv::selectServer(server, std::cerr)) return 2;

  // The social client's profile-picture view, ready before any screen names it.
  fv::SocialSeams::shared().loadProfilePictureView = [] { fv::PZProfilePictureView::loadClass(); };
  // The signed-in account refreshed at launch; the basic-info session closed at the end.
  fv::SocialSeams::shared().startKeepAlive = [] { fv::MakeKeepAlive::start(); };
  fv::SocialSeams::shared().closeBasicInfoSession = [] { fv::PZSessionManager::closeBasicInfoSession(); };
  // The social client's own session behind the application's, when an application id is configured.
  fv::installPlazaSocialSession(fv::SocialSeams::shared());

  // The screens the bases open through their seams, as far as they are built.
  fv::installBoxScreens(fv::LaterScreens::shared());
  fv::SendTo::install();
  fv::installPickerScreens(fv::LaterScreens::shared());
  fv::DownloadFileSelector::install();
  fv::TransferProgress::install();
  fv::installMenuScreens(fv::LaterScreens::shared());
  fv::installPrefScreens(fv::LaterScreens::shared());
  fv::installUserInfoScreen(fv::LaterScreens::shared());

  if (driven) {
    if (screens.empty() && !noScreenshots) screens = platform::Sandbox::current()->homeDirectory() + "/screenshots";
    const int code = drive(*driven, noScreenshots ? std::string() : screens);
    reportMissingConfiguration();
    return code;
  }

  std::unique_ptr<platform::UiDriver> driver;
  if (!screens.empty()) {
    driver = std::make_unique<platform::UiDriver>();
    platform::RunLoop::main()->post([&] {
      if (auto recording = driver->recordTo(screens); !recording.ok())
        std::cerr << "screens: " << recording.error().localizedDescription() << "\n";
    });
  }
  std::cout << "ferrovane-ui: running; SIGINT or SIGTERM ends it" << std::endl;
  const int code = platform::applicationMain(std::make_shared<fv::AppDelegate>());
  reportMissingConfiguration();
  return code;
}
