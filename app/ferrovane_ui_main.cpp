// ferrovane-ui: the application with its screens, run without a display, as
// one device with its own sandbox.
//
//   ferrovane-ui [--server URL] [--home DIR] [--screens DIR]
//
// --server and --home as the ferrovane command takes them; --screens saves
// the screen as text and PNG into DIR at start and at every change. Runs
// until SIGINT or SIGTERM, which end the application as the system would.

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/TerminationSignals.h"
#include "app/TransferCommand.h"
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
#include "ui/LaterScreens.h"
#include "ui/SendTo.h"

namespace {

constexpr const char* kUiUsage = "usage: ferrovane-ui [--server URL] [--home DIR] [--screens DIR]\n";

// SIGINT and SIGTERM (blocked everywhere else) end the application on the
// main loop.
void terminateOnSignals(sigset_t signals) {
  std::thread([signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    platform::RunLoop::main()->post([] { platform::Application::sharedApplication().terminate(); });
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  std::string home;
  std::string screens;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--server" && i + 1 < argc) server = argv[++i];
    else if (argument == "--home" && i + 1 < argc) home = argv[++i];
    else if (argument == "--screens" && i + 1 < argc) screens = argv[++i];
    else {
      std::cerr << kUiUsage;
      return 2;
    }
  }

  const sigset_t signals = fv::blockTerminationSignals();
  terminateOnSignals(signals);

  if (!home.empty()) platform::Sandbox::setCurrent(platform::Sandbox::create(home));
  if (!fv::selectServer(server, std::cerr)) return 2;
  if (auto loaded = fv::loadApplicationResources(FERRO_UI_RESOURCES_DIR); !loaded.ok()) {
    std::cerr << "resources: " << loaded.error().localizedDescription() << "\n";
    return 1;
  }

  // The social client's profile-picture view, ready before any screen names it.
  fv::SocialSeams::shared().loadProfilePictureView = [] { fv::PZProfilePictureView::loadClass(); };
  // The signed-in account refreshed at launch; the basic-info session closed at the end.
  fv::SocialSeams::shared().startKeepAlive = [] { fv::MakeKeepAlive::start(); };
  fv::SocialSeams::shared().closeBasicInfoSession = [] { fv::PZSessionManager::closeBasicInfoSession(); };

  // The screens the bases open through their seams, as far as they are built.
  fv::installBoxScreens(fv::LaterScreens::shared());
  fv::SendTo::install();
  fv::installPickerScreens(fv::LaterScreens::shared());
  fv::DownloadFileSelector::install();

  std::unique_ptr<platform::UiDriver> driver;
  if (!screens.empty()) {
    driver = std::make_unique<platform::UiDriver>();
    platform::RunLoop::main()->post([&] {
      if (auto recording = driver->recordTo(screens); !recording.ok())
        std::cerr << "screens: " << recording.error().localizedDescription() << "\n";
    });
  }
  std::cout << "ferrovane-ui: running; SIGINT or SIGTERM ends it" << std::endl;
  return platform::applicationMain(std::make_shared<fv::AppDelegate>());
}
