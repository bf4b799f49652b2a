// Draws the social-network client's built-in images as PNG files into the
// directory given as the only argument. It is run by hand when the artwork
// changes; the PNG files it writes are kept beside it and compiled into the
// client as byte arrays, so that the client needs no resource files.
//
// Each image is drawn in points at the scale of its file, so the normal and
// the double-size file of one image show the same picture. The login
// button's design lies in its left 40 points and in its 4-point top, bottom
// and right edges: the button stretches the 2 points between them.

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>

#include "platform/core/Error.h"
#include "platform/media/Image.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace {

using platform::Color;
using platform::GraphicsContext;
using platform::Point;
using platform::Rect;
using platform::Size;

const Color kPlazaBlue = Color::rgb255(59, 89, 152);
const Color kPlazaBluePressed = Color::rgb255(41, 64, 116);

struct Picture {
  const char* file;  // without ".png"
  Size points;
  double scale;
  std::function<void(GraphicsContext&, Size)> draw;
};

// The login button: a rounded blue face, a white "P" mark in a box on the
// left, a thin divider at 38 points; 1-point lighter top edge and darker
// bottom edge inside the 4-point caps.
void drawButton(GraphicsContext& g, Size s, const Color& face) {
  g.setFillColor(face);
  g.beginPath();
  g.addRoundedRect(Rect{0, 0, s.width, s.height}, 3);
  g.fillPath();
  g.setFillColor(Color::white().withAlpha(0.25));
  g.fillRect(Rect{3, 0, s.width - 6, 1});
  g.setFillColor(Color::black().withAlpha(0.3));
  g.fillRect(Rect{3, s.height - 1, s.width - 6, 1});
  // The mark.
  g.setFillColor(Color::white());
  g.beginPath();
  g.addRoundedRect(Rect{9, 12, 22, 22}, 3);
  g.fillPath();
  g.setFillColor(face);
  const auto font = platform::Font::named("HelveticaNeue-Bold", 20);
  if (font) g.drawText("P", Rect{9, 12, 22, 22}, *font, platform::TextAlignment::Center);
  // The divider between the mark and the title.
  g.setFillColor(Color::black().withAlpha(0.25));
  g.fillRect(Rect{37, 4, 1, s.height - 8});
  g.setFillColor(Color::white().withAlpha(0.2));
  g.fillRect(Rect{38, 4, 1, s.height - 8});
}

// A grey ground with a lighter head and shoulders: the picture of someone
// who has none.
void drawSilhouette(GraphicsContext& g, Size s) {
  g.setFillColor(Color::rgb255(216, 220, 230));
  g.fillRect(Rect{0, 0, s.width, s.height});
  g.setFillColor(Color::white());
  const double head = s.width * 0.36;
  const double headTop = s.height * 0.5 - head * 0.95;
  g.fillEllipse(Rect{(s.width - head) / 2, headTop, head, head});
  const double shoulders = s.width * 0.76;
  g.fillEllipse(Rect{(s.width - shoulders) / 2, headTop + head * 1.08, shoulders, s.height});
}

// A pin on a pale ground.
void drawPlace(GraphicsContext& g, Size s) {
  g.setFillColor(Color::rgb255(233, 236, 242));
  g.fillRect(Rect{0, 0, s.width, s.height});
  g.setFillColor(kPlazaBlue);
  g.beginPath();
  g.moveTo(Point{s.width / 2, s.height * 0.86});
  g.lineTo(Point{s.width * 0.3, s.height * 0.45});
  g.lineTo(Point{s.width * 0.7, s.height * 0.45});
  g.closePath();
  g.fillPath();
  g.fillEllipse(Rect{s.width * 0.28, s.height * 0.14, s.width * 0.44, s.width * 0.44});
  g.setFillColor(Color::white());
  g.fillEllipse(Rect{s.width * 0.42, s.height * 0.28, s.width * 0.16, s.width * 0.16});
}

// A dark round button with a white cross.
void drawClose(GraphicsContext& g, Size s) {
  const double side = std::min(s.width, s.height);
  const Rect circle{(s.width - side) / 2 + 1, (s.height - side) / 2 + 1, side - 2, side - 2};
  g.setFillColor(Color::grey(0.15, 0.85));
  g.fillEllipse(circle);
  g.setStrokeColor(Color::white());
  g.setLineWidth(2);
  g.beginPath();
  g.addEllipse(circle);
  g.strokePath();
  g.setLineWidth(2.5);
  g.setLineCap(platform::LineCap::Round);
  const double inset = side * 0.32;
  g.beginPath();
  g.moveTo(Point{circle.minX() + inset, circle.minY() + inset});
  g.lineTo(Point{circle.maxX() - inset, circle.maxY() - inset});
  g.moveTo(Point{circle.maxX() - inset, circle.minY() + inset});
  g.lineTo(Point{circle.minX() + inset, circle.maxY() - inset});
  g.strokePath();
}

// The settings screen's logo: the word mark in white.
void drawLogo(GraphicsContext& g, Size s) {
  g.setFillColor(Color::white());
  const auto font = platform::Font::named("HelveticaNeue-Bold", 34);
  if (font) g.drawText("plaza", Rect{0, 0, s.width, s.height}, *font, platform::TextAlignment::Center);
}

// The settings screen's button: a rounded silver face, lighter on top,
// with a grey rim.
void drawSilverButton(GraphicsContext& g, Size s, bool pressed) {
  const Color rim = Color::rgb255(120, 128, 150);
  g.setFillColor(rim);
  g.beginPath();
  g.addRoundedRect(Rect{0, 0, s.width, s.height}, 5);
  g.fillPath();
  const Color top = pressed ? Color::rgb255(190, 196, 206) : Color::rgb255(244, 246, 249);
  const Color bottom = pressed ? Color::rgb255(214, 219, 227) : Color::rgb255(206, 212, 222);
  g.setFillColor(bottom);
  g.beginPath();
  g.addRoundedRect(Rect{1, 1, s.width - 2, s.height - 2}, 4);
  g.fillPath();
  g.setFillColor(top);
  g.beginPath();
  g.addRoundedRect(Rect{1, 1, s.width - 2, (s.height - 2) / 2}, 4);
  g.fillPath();
}

// The settings screen's background: the network's blue with a faint
// lighter band across the top.
void drawSettingsBackground(GraphicsContext& g, Size s) {
  g.setFillColor(kPlazaBlue);
  g.fillRect(Rect{0, 0, s.width, s.height});
  g.setFillColor(Color::white().withAlpha(0.06));
  g.fillRect(Rect{0, 0, s.width, s.height * 0.22});
}

struct BundleFile {
  const char* path;  // inside the bundle
  Size points;
  std::function<void(GraphicsContext&, Size)> draw;
  bool jpeg;
};

// The settings screen's resource bundle, drawn into `directory`.
bool drawSettingsBundle(const std::string& directory) {
  const std::string images = directory + "/PZUserSettingsViewResources.bundle/images";
  if (auto made = platform::FileManager::createDirectory(images, platform::Intermediates::Create, 0755); !made) {
    std::cerr << images << ": " << made.error().localizedDescription() << "\n";
    return false;
  }
  const BundleFile files[] = {
      {"plaza-logo.png", {137, 44}, drawLogo, false},
      {"silver-button-normal.png", {151, 43}, [](GraphicsContext& g, Size s) { drawSilverButton(g, s, false); },
       false},
      {"silver-button-pressed.png", {151, 43}, [](GraphicsContext& g, Size s) { drawSilverButton(g, s, true); },
       false},
      {"loginBackgroundIPhonePortrait.jpg", {320, 480}, drawSettingsBackground, true},
      {"loginBackgroundIPhoneLandscape.jpg", {480, 320}, drawSettingsBackground, true},
      {"loginBackgroundIPadPortrait.jpg", {768, 1024}, drawSettingsBackground, true},
      {"loginBackgroundIPadLandscape.jpg", {1024, 768}, drawSettingsBackground, true},
  };
  for (const auto& file : files) {
    auto context = GraphicsContext::create(file.points, 1);
    if (!context) return false;
    file.draw(*context, file.points);
    const platform::Image image(context->bitmap(), 1);
    const auto bytes = file.jpeg ? image.jpegData(0.9) : image.pngData();
    const std::string path = images + "/" + file.path;
    const platform::Status written =
        bytes ? platform::FileManager::writeAtomically(path, *bytes, 0644, platform::ModeFromUmask::Apply)
              : platform::Status(bytes.error());
    if (!written) {
      std::cerr << path << ": " << written.error().localizedDescription() << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: draw_images DIRECTORY\n";
    return 2;
  }
  const std::string directory = argv[1];
  const auto normalButton = [](GraphicsContext& g, Size s) { drawButton(g, s, kPlazaBlue); };
  const auto pressedButton = [](GraphicsContext& g, Size s) { drawButton(g, s, kPlazaBluePressed); };
  const Picture pictures[] = {
      {"PZLoginViewButton", {46, 46}, 1, normalButton},
      {"PZLoginViewButton@2x", {46, 46}, 2, normalButton},
      {"PZLoginViewButtonPressed", {46, 46}, 1, pressedButton},
      {"PZLoginViewButtonPressed@2x", {46, 46}, 2, pressedButton},
      {"PZProfilePictureViewBlankProfilePortrait", {200, 240}, 1, drawSilhouette},
      {"PZProfilePictureViewBlankProfileSquare", {200, 200}, 1, drawSilhouette},
      {"PZPlacePickerViewGenericPlace", {50, 50}, 1, drawPlace},
      {"PZFriendPickerViewDefault", {50, 50}, 1, drawSilhouette},
      {"PZDialogClose", {29, 29}, 1, drawClose},
      // One pixel taller than twice the normal file, as the close button
      // has always been.
      {"PZDialogClose@2x", {29, 29.5}, 2, drawClose},
  };
  for (const auto& picture : pictures) {
    auto context = GraphicsContext::create(picture.points, picture.scale);
    if (!context) return 1;
    picture.draw(*context, picture.points);
    const auto png = platform::Image(context->bitmap(), picture.scale).pngData();
    const std::string path = directory + "/" + picture.file + ".png";
    const platform::Status written =
        png ? platform::FileManager::writeAtomically(path, *png, 0644, platform::ModeFromUmask::Apply)
            : platform::Status(png.error());
    if (!written) {
      std::cerr << path << ": " << written.error().localizedDescription() << "\n";
      return 1;
    }
  }
  return drawSettingsBundle(directory) ? 0 : 1;
}
