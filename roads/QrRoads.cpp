// The roads of the key's QR code: the sender shows the code and a picture
// is taken of it (as another phone's camera would see the screen), and the
// receiver scans that picture with its camera and receives the files.

#include <algorithm>
#include <cmath>
#include <ostream>

#include "platform/device/Localized.h"
#include "platform/media/Image.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/ImageView.h"
#include "ui/progress/UTSRKeyCell.h"
#include "ui/progress/UploadToServerResult.h"
#include "ui/share/GenertorQRCodeViewController.h"
#include "ui/send/STKeyCell.h"
#include "ui/send/SendTo.h"
#include "roads/RoadSteps.h"
#include "roads/Roads.h"
#include "roads/TransferRoads.h"

namespace roads {

using namespace steps;
using platform::localized;
using platform::Status;
using platform::UiDriver;

namespace {

// The part of the screen that shows the code, with a quiet margin, at one
// pixel a point: what a camera held over the screen sees.
Status photographCode(UiDriver& driver, const platform::ImageView& code, const std::string& path) {
  auto screen = driver.renderScreen();
  if (!screen) return roadError("the screen could not be drawn");
  const double scale = platform::Screen::main().scale();
  const platform::Rect shown = code.convertRectTo(code.bounds(), nullptr);
  const double margin = shown.width() / 10;
  const int x = std::max(0, static_cast<int>(std::floor((shown.minX() - margin) * scale)));
  const int y = std::max(0, static_cast<int>(std::floor((shown.minY() - margin) * scale)));
  const int width = std::min(screen->width() - x, static_cast<int>(std::ceil((shown.width() + 2 * margin) * scale)));
  const int height = std::min(screen->height() - y, static_cast<int>(std::ceil((shown.height() + 2 * margin) * scale)));
  auto part = screen->cropped(x, y, width, height);
  if (!part) return roadError("the code lies outside the screen");
  auto picture = part->scaled({static_cast<int>(width / scale), static_cast<int>(height / scale)});
  if (!picture) return roadError("the picture could not be scaled");
  auto png = platform::Image(std::move(*picture)).pngData();
  if (!png) return roadError("the picture could not be encoded");
  if (auto written = platform::FileManager::writeAtomically(path, *png, 0666, platform::ModeFromUmask::Apply); !written)
    return roadError("writing " + path + ": " + written.error().localizedDescription());
  return {};
}

}  // namespace

// The sender's road to the key; QR code on the key row shows the key's
// link as a code; PICTURE is written with a picture of it; Done returns to
// the send screen, and the files go to whoever takes them.
RoadEnd qrCodeRoad(RoadCall& call) {
  if (call.words().size() < 2) return RoadEnd::Misused;
  const std::string picture = call.words().front();
  const std::vector<std::string> entries(call.words().begin() + 1, call.words().end());
  auto& driver = call.driver();
  RoadReport report;
  auto send = sendScreenWithKey(call, entries, report);
  if (!send.ok()) return call.failed(send.error().localizedDescription());

  const auto& cell = (*send)->keyCell();
  if (!cell || !cell->btnQRCode()) return call.failed("the key row has no QR code button");
  if (auto status = during("tapping the QR code button", driver.tap(*cell->btnQRCode())); !status.ok())
    return call.failed(status.error().localizedDescription());
  std::shared_ptr<fv::GenertorQRCodeViewController> screen;
  if (auto shown = waitUntil(
          driver,
          [&] {
            screen = topAs<fv::GenertorQRCodeViewController>(driver);
            return screen && screen->qrCode() && screen->ivQRCode()->image();
          },
          call.options().stepTimeout, "the QR code");
      !shown.ok())
    return call.failed(shown.error().localizedDescription());
  (void)driver.recordMoment("code");
  if (auto taken = photographCode(driver, *screen->ivQRCode(), picture); !taken.ok())
    return call.failed(taken.error().localizedDescription());
  call.check("the QR code screen shows the key's link as a code");
  call.out() << "qr picture: " << picture << std::endl;
  if (auto status = during("tapping " + doneTitle(), driver.tap(doneTitle())); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto back = waitUntil(driver, [&] { return topAs<fv::SendTo>(driver) != nullptr; }, call.options().stepTimeout,
                            "the send screen again");
      !back.ok())
    return call.failed(back.error().localizedDescription());
  if (auto status = finishSend(driver, call.options(), report); !status.ok())
    return call.failed(status.error().localizedDescription());
  return endOfTransfer(call, report, TransferEnd::EveryFileSucceeded);
}

// ENTRY parked on the server; on the upload's result, QR code on the key's
// row shows the key's link as a code; PICTURE is written with a picture of
// it; Done returns to the result, and home.
RoadEnd qrCodeParkedRoad(RoadCall& call) {
  if (call.words().size() < 2) return RoadEnd::Misused;
  const std::string picture = call.words().front();
  const std::vector<std::string> entries(call.words().begin() + 1, call.words().end());
  auto& driver = call.driver();
  RoadReport report;
  auto parked = uploadResultScreen(call, entries, report);
  if (!parked.ok()) return call.failed(parked.error().localizedDescription());
  const auto& result = *parked;
  const std::string key = shownKeyRow(driver);
  if (key.empty()) return call.failed("the upload's result shows no key");
  call.out() << "parked key: " << key << std::endl;
  auto& table = *result->mainTableView();
  const platform::IndexPath keyRow{fv::UploadToServerResult::kSectionKey, 0};
  if (auto status = during("showing the key's row", driver.scrollTo(table, keyRow)); !status.ok())
    return call.failed(status.error().localizedDescription());
  auto cell = std::dynamic_pointer_cast<fv::UTSRKeyCell>(table.cellForRowAtIndexPath(keyRow));
  if (!cell || !cell->btnQRCode()) return call.failed("the key row has no QR code button");
  if (auto status = during("tapping the QR code button", driver.tap(*cell->btnQRCode())); !status.ok())
    return call.failed(status.error().localizedDescription());
  std::shared_ptr<fv::GenertorQRCodeViewController> screen;
  if (auto shown = waitUntil(
          driver,
          [&] {
            screen = topAs<fv::GenertorQRCodeViewController>(driver);
            return screen && screen->qrCode() && screen->ivQRCode()->image();
          },
          call.options().stepTimeout, "the QR code");
      !shown.ok())
    return call.failed(shown.error().localizedDescription());
  (void)driver.recordMoment("code");
  if (auto taken = photographCode(driver, *screen->ivQRCode(), picture); !taken.ok())
    return call.failed(taken.error().localizedDescription());
  call.check("the QR code screen shows the parked key's link as a code");
  call.out() << "qr picture: " << picture << std::endl;
  if (auto status = during("tapping " + doneTitle(), driver.tap(doneTitle())); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto back = waitUntil(driver, [&] { return topAs<fv::UploadToServerResult>(driver) != nullptr; },
                            call.options().stepTimeout, "the upload's result again");
      !back.ok())
    return call.failed(back.error().localizedDescription());
  if (auto status = during("tapping the way home", driver.tap(*result->btnDone())); !status.ok())
    return call.failed(status.error().localizedDescription());
  return call.done(RoadEnd::AsItShould, "the parked key's QR code shown and photographed");
}

// The receiver's road: the receive screen's scan row opens the scanner,
// whose camera (ferrovane-ui's --camera) shows the code; the code read
// starts the receive.
RoadEnd scanRoad(RoadCall& call) {
  if (!call.words().empty()) return RoadEnd::Misused;
  auto& driver = call.driver();
  RoadReport report;
  if (auto status = receiveScreen(call, report); !status.ok())
    return call.failed(status.error().localizedDescription());
  const std::string scan = localized("mvrcv_input_file_scan_qrcode_btn");
  if (auto status = during("tapping " + scan, driver.tap(scan)); !status.ok())
    return call.failed(status.error().localizedDescription());
  // The scanner opens and, once it has read the code (as soon as the first
  // frame shows it), closes and the receive starts.
  if (auto read = waitUntil(
          driver, [&] { return !topIsNamed(driver, kReceiveScreenName) && !topIsNamed(driver, "ZXingScanner"); },
          call.options().stepTimeout, "the scanner to read the code");
      !read.ok())
    return call.failed(read.error().localizedDescription());
  call.check("the scanner read the code");
  return endOfTransfer(call, finishReceive(driver, call.options(), report), TransferEnd::EveryFileSucceeded);
}

}  // namespace roads
