// Draws the interface's icons as "<name>@2x.png" into the directory given
// as the only argument, so that the tree holds no binary images: each icon
// is a few shapes in the application's blue on a transparent ground.

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

#include "platform/core/Error.h"
#include "platform/media/Image.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace {

using platform::GraphicsContext;
using platform::Point;
using platform::Rect;

const platform::Color kIconBlue = platform::Color::rgb255(0, 122, 204);

constexpr int kDesktopIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

struct Icon {
  const char* name;
  double points;
  std::function<void(GraphicsContext&, double)> draw;
};

void drawOverflow(GraphicsContext& g, double s) {
  g.setFillColor(platform::Color::grey(0.35));
  for (int i = 0; i < 3; ++i) g.fillEllipse(Rect{s / 2 - 2, s * (0.2 + 0.3 * i) - 2, 4, 4});
}

void drawImage(GraphicsContext& g, double s) {
  g.setStrokeColor(kIconBlue);
  g.setLineWidth(2);
  g.beginPath();
  g.addRect(Rect{3, 5, s - 6, s - 10});
  g.strokePath();
  g.setFillColor(kIconBlue);
  g.beginPath();
  g.moveTo(Point{5, s - 7});
  g.lineTo(Point{s * 0.4, s * 0.45});
  g.lineTo(Point{s * 0.6, s * 0.65});
  g.lineTo(Point{s * 0.72, s * 0.55});
  g.lineTo(Point{s - 5, s - 7});
  g.fillPath();
  g.fillEllipse(Rect{s * 0.62, s * 0.25, s * 0.14, s * 0.14});
}

void drawVideo(GraphicsContext& g, double s) {
  g.setFillColor(kIconBlue);
  g.fillRect(Rect{3, s * 0.28, s * 0.58, s * 0.44});
  g.beginPath();
  g.moveTo(Point{s * 0.64, s * 0.5});
  g.lineTo(Point{s - 3, s * 0.28});
  g.lineTo(Point{s - 3, s * 0.72});
  g.fillPath();
}

void drawContact(GraphicsContext& g, double s) {
  g.setFillColor(kIconBlue);
  g.fillEllipse(Rect{s * 0.33, s * 0.12, s * 0.34, s * 0.34});
  // Shoulders: the top of an ellipse that the icon's edge cuts off.
  g.fillEllipse(Rect{s * 0.16, s * 0.54, s * 0.68, s * 0.6});
}

void drawFiles(GraphicsContext& g, double s) {
  g.setFillColor(kIconBlue);
  g.fillRect(Rect{3, s * 0.22, s * 0.4, s * 0.12});
  g.fillRect(Rect{3, s * 0.3, s - 6, s * 0.5});
}

// A "new" device (not yet a friend) carries a small green badge with a plus.
void drawNewBadge(GraphicsContext& g, double s) {
  g.setFillColor(platform::Color::rgb255(40, 160, 70));
  g.fillEllipse(Rect{s * 0.6, s * 0.6, s * 0.38, s * 0.38});
  g.setStrokeColor(platform::Color::white());
  g.setLineWidth(1.6);
  g.beginPath();
  g.moveTo(Point{s * 0.79, s * 0.67});
  g.lineTo(Point{s * 0.79, s * 0.91});
  g.moveTo(Point{s * 0.67, s * 0.79});
  g.lineTo(Point{s * 0.91, s * 0.79});
  g.strokePath();
}

void drawPhone(GraphicsContext& g, double s) {
  g.setStrokeColor(kIconBlue);
  g.setLineWidth(2);
  g.beginPath();
  g.addRoundedRect(Rect{s * 0.3, 2, s * 0.4, s - 4}, 3);
  g.strokePath();
  g.setFillColor(kIconBlue);
  g.fillRect(Rect{s * 0.3, s * 0.16, s * 0.4, 1.5});
  g.fillRect(Rect{s * 0.3, s * 0.78, s * 0.4, 1.5});
  g.fillEllipse(Rect{s * 0.5 - 1.5, s * 0.84, 3, 3});
}

void drawPhoneNew(GraphicsContext& g, double s) {
  drawPhone(g, s);
  drawNewBadge(g, s);
}

void drawPc(GraphicsContext& g, double s) {
  g.setStrokeColor(kIconBlue);
  g.setLineWidth(2);
  g.beginPath();
  g.addRoundedRect(Rect{3, s * 0.18, s - 6, s * 0.5}, 2);
  g.strokePath();
  g.setFillColor(kIconBlue);
  g.fillRect(Rect{s * 0.44, s * 0.68, s * 0.12, s * 0.12});
  g.fillRect(Rect{s * 0.28, s * 0.8, s * 0.44, 2});
}

void drawPcNew(GraphicsContext& g, double s) {
  drawPc(g, s);
  drawNewBadge(g, s);
}

// Three quarters of a circle with an arrow head at its open end.
void drawRefresh(GraphicsContext& g, double s) {
  constexpr double kPi = 3.14159265358979323846;
  const Point centre{s / 2, s / 2};
  const double radius = s * 0.32;
  g.setStrokeColor(kIconBlue);
  g.setLineWidth(2.2);
  g.setLineCap(platform::LineCap::Round);
  g.beginPath();
  g.addArc(centre, radius, -kPi / 2, kPi, true);
  g.strokePath();
  g.setFillColor(kIconBlue);
  const Point end{centre.x - radius, centre.y};
  g.beginPath();
  g.moveTo(Point{end.x - 4, end.y - 1});
  g.lineTo(Point{end.x + 4, end.y - 1});
  g.lineTo(Point{end.x, end.y - 6});
  g.closePath();
  g.fillPath();
}

void drawMore(GraphicsContext& g, double s) {
  g.setFillColor(kIconBlue);
  for (int i = 0; i < 3; ++i) g.fillEllipse(Rect{s * (0.25 + 0.25 * i) - 2.5, s / 2 - 2.5, 5, 5});
}

// A question mark in a ring, drawn with strokes so that no font is needed.
void drawHelp(GraphicsContext& g, double s) {
  constexpr double kPi = 3.14159265358979323846;
  g.setStrokeColor(kIconBlue);
  g.setLineWidth(1.8);
  g.beginPath();
  g.addEllipse(Rect{2, 2, s - 4, s - 4});
  g.strokePath();
  g.setLineCap(platform::LineCap::Round);
  g.beginPath();
  g.addArc(Point{s / 2, s * 0.4}, s * 0.14, kPi, kPi * 2.4, true);
  g.lineTo(Point{s / 2, s * 0.62});
  g.strokePath();
  g.setFillColor(kIconBlue);
  g.fillEllipse(Rect{s / 2 - 1.4, s * 0.72, 2.8, 2.8});
}

// A tray with an arrow leaving it upwards: the link goes somewhere else.
void drawShare(GraphicsContext& g, double s) {
  g.setStrokeColor(kIconBlue);
  g.setLineWidth(2);
  g.beginPath();
  g.moveTo(Point{s * 0.3, s * 0.42});
  g.lineTo(Point{s * 0.18, s * 0.42});
  g.lineTo(Point{s * 0.18, s - 3});
  g.lineTo(Point{s * 0.82, s - 3});
  g.lineTo(Point{s * 0.82, s * 0.42});
  g.lineTo(Point{s * 0.7, s * 0.42});
  g.strokePath();
  g.beginPath();
  g.moveTo(Point{s / 2, s * 0.68});
  g.lineTo(Point{s / 2, 3});
  g.strokePath();
  g.beginPath();
  g.moveTo(Point{s * 0.34, s * 0.2});
  g.lineTo(Point{s / 2, 3});
  g.lineTo(Point{s * 0.66, s * 0.2});
  g.strokePath();
}

// A camera body with its viewfinder hump and a lens ring.
void drawCamera(GraphicsContext& g, double s) {
  g.setFillColor(kIconBlue);
  g.beginPath();
  g.addRoundedRect(Rect{2, s * 0.3, s - 4, s * 0.56}, 3);
  g.fillPath();
  g.fillRect(Rect{s * 0.34, s * 0.2, s * 0.32, s * 0.12});
  g.setFillColor(platform::Color::white());
  g.fillEllipse(Rect{s * 0.3, s * 0.38, s * 0.4, s * 0.4});
  g.setFillColor(kIconBlue);
  g.fillEllipse(Rect{s * 0.39, s * 0.47, s * 0.22, s * 0.22});
}

// A paper plane flying up to the right, in a square of side `s` at `at`.
// The paper plane's outline (four corners) and its crease (two ends), for
// a plane of size `s` at `at`: one drawing for the bitmaps and the SVG.
struct PlaneShape {
  Point outline[4];
  Point crease[2];
  double creaseWidth;
};

PlaneShape planeShape(Point at, double s) {
  const auto p = [&](double x, double y) { return Point{at.x + x, at.y + y}; };
  return PlaneShape{{p(3, s * 0.5), p(s - 3, 4), p(s * 0.62, s - 3), p(s * 0.46, s * 0.58)},
                    {p(s * 0.46, s * 0.58), p(s - 5, 6)},
                    1.5 * s / 30};
}

void drawPlane(GraphicsContext& g, Point at, double s, const platform::Color& fill, const platform::Color& crease) {
  const PlaneShape plane = planeShape(at, s);
  g.setFillColor(fill);
  g.beginPath();
  g.moveTo(plane.outline[0]);
  for (int i = 1; i < 4; ++i) g.lineTo(plane.outline[i]);
  g.closePath();
  g.fillPath();
  g.setStrokeColor(crease);
  g.setLineWidth(plane.creaseWidth);
  g.beginPath();
  g.moveTo(plane.crease[0]);
  g.lineTo(plane.crease[1]);
  g.strokePath();
}

// The key goes to another device.
void drawSend(GraphicsContext& g, double s) { drawPlane(g, Point{0, 0}, s, kIconBlue, platform::Color::white()); }

// The application's own icon, for the desktop's menus and window list: the
// paper plane in white on a blue rounded square.
Rect applicationIconPlate(double s) { return Rect{2, 2, s - 4, s - 4}; }
Point applicationIconPlaneAt(double s) { return Point{s * 0.18, s * 0.2}; }

void drawApplicationIcon(GraphicsContext& g, double s) {
  if (s < 32) {
    // Small (a menu's, a window list's 16 and 24 pixels): the plate fills
    // the square and the plane takes most of it in proportions of its own,
    // without the crease, which would only blur it; the larger drawing's
    // margins of a few pixels left a speck on a blue square.
    g.setFillColor(kIconBlue);
    g.beginPath();
    g.addRoundedRect(Rect{0, 0, s, s}, s * 0.22);
    g.fillPath();
    const double m = s * 0.12, w = s - 2 * m;
    const auto p = [&](double x, double y) { return Point{m + x * w, m + y * w}; };
    g.setFillColor(platform::Color::white());
    g.beginPath();
    g.moveTo(p(0, 0.48));
    g.lineTo(p(1, 0));
    g.lineTo(p(0.62, 1));
    g.lineTo(p(0.44, 0.58));
    g.closePath();
    g.fillPath();
    return;
  }
  g.setFillColor(kIconBlue);
  g.beginPath();
  g.addRoundedRect(applicationIconPlate(s), s * 0.2);
  g.fillPath();
  drawPlane(g, applicationIconPlaneAt(s), s * 0.62, platform::Color::white(), kIconBlue);
}

// The same drawing as a scalable picture, for the desktop's icon theme.
std::string applicationIconSvg() {
  constexpr double s = 256;
  const Rect plate = applicationIconPlate(s);
  const PlaneShape plane = planeShape(applicationIconPlaneAt(s), s * 0.62);
  const auto number = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return std::string(text);
  };
  const auto point = [&](Point p) { return number(p.x) + "," + number(p.y); };
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 256 256\">\n";
  svg += "  <rect x=\"" + number(plate.minX()) + "\" y=\"" + number(plate.minY()) + "\" width=\"" + number(plate.width()) +
         "\" height=\"" + number(plate.height()) + "\" rx=\"" + number(s * 0.2) + "\" fill=\"#007acc\"/>\n";
  svg += "  <polygon points=\"";
  // Appended piece by piece: `" " + a temporary` makes GCC 12 at -O3 warn wrongly (-Wrestrict).
  for (int i = 0; i < 4; ++i) {
    if (i) svg += ' ';
    svg += point(plane.outline[i]);
  }
  svg += "\" fill=\"#ffffff\"/>\n";
  svg += "  <line x1=\"" + number(plane.crease[0].x) + "\" y1=\"" + number(plane.crease[0].y) + "\" x2=\"" +
         number(plane.crease[1].x) + "\" y2=\"" + number(plane.crease[1].y) + "\" stroke=\"#007acc\" stroke-width=\"" +
         number(plane.creaseWidth) + "\"/>\n";
  svg += "</svg>\n";
  return svg;
}

// The application's icon at the sizes desktops look for, one pixel a
// point, and as SVG, in `directory`/hicolor as an icon theme has them.
bool writeDesktopIcons(const std::string& directory) {
  for (const int size : kDesktopIconSizes) {
    auto context = GraphicsContext::create(platform::Size{double(size), double(size)}, 1);
    if (!context) return false;
    drawApplicationIcon(*context, size);
    const auto png = platform::Image(context->bitmap(), 1).pngData();
    const std::string folder = directory + "/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps";
    if (!platform::FileManager::createDirectory(folder, platform::Intermediates::Create, 0755)) return false;
    if (!png || !platform::FileManager::writeAtomically(folder + "/io.ferrovane.app.png", *png, 0644,
                                                        platform::ModeFromUmask::Apply))
      return false;
  }
  const std::string folder = directory + "/hicolor/scalable/apps";
  if (!platform::FileManager::createDirectory(folder, platform::Intermediates::Create, 0755)) return false;
  const std::string svg = applicationIconSvg();
  return platform::FileManager::writeAtomically(folder + "/io.ferrovane.app.svg",
                                                platform::Bytes(svg.begin(), svg.end()), 0644,
                                                platform::ModeFromUmask::Apply)
      .ok();
}

// The check mark over a ticked photo tile: a light veil over the whole
// tile and a blue badge with a white tick in its lower right corner.
void drawOverlay(GraphicsContext& g, double s) {
  g.setFillColor(platform::Color::rgb(1, 1, 1, 0.35));
  g.fillRect(Rect{0, 0, s, s});
  const double badge = s * 0.34;
  const Rect circle{s - badge - 4, s - badge - 4, badge, badge};
  g.setFillColor(platform::Color::white());
  g.fillEllipse(Rect{circle.minX() - 2, circle.minY() - 2, badge + 4, badge + 4});
  g.setFillColor(kIconBlue);
  g.fillEllipse(circle);
  g.setStrokeColor(platform::Color::white());
  g.setLineWidth(2.5);
  g.beginPath();
  g.moveTo(Point{circle.minX() + badge * 0.25, circle.minY() + badge * 0.52});
  g.lineTo(Point{circle.minX() + badge * 0.43, circle.minY() + badge * 0.7});
  g.lineTo(Point{circle.minX() + badge * 0.76, circle.minY() + badge * 0.32});
  g.strokePath();
}

// The account screen's stretchable button backgrounds: a rounded plate with
// a lighter top edge, in the provider's red (darker while pressed) or, for
// signing out, in grey. Drawn square; the caps the screen gives them keep
// the corners and stretch one row and column through the middle.
void drawAccountButtonPlate(GraphicsContext& g, double s, const platform::Color& fill, const platform::Color& edge) {
  g.setFillColor(edge);
  g.beginPath();
  g.addRoundedRect(Rect{0.5, 0.5, s - 1, s - 1}, 6);
  g.fillPath();
  g.setFillColor(fill);
  g.beginPath();
  g.addRoundedRect(Rect{0.5, 1.5, s - 1, s - 2}, 6);
  g.fillPath();
}

void drawLoginLumoNormal(GraphicsContext& g, double s) {
  drawAccountButtonPlate(g, s, platform::Color::rgb255(209, 72, 54), platform::Color::rgb255(232, 120, 104));
}

void drawLoginLumoPressed(GraphicsContext& g, double s) {
  drawAccountButtonPlate(g, s, platform::Color::rgb255(160, 50, 38), platform::Color::rgb255(190, 80, 66));
}

void drawLogoutNormal(GraphicsContext& g, double s) {
  drawAccountButtonPlate(g, s, platform::Color::grey(0.45), platform::Color::grey(0.62));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: draw_icons DIRECTORY [DESKTOP-ICONS-DIRECTORY]\n";
    return 2;
  }
  if (argc == 3 && !writeDesktopIcons(argv[2])) {
    std::cerr << argv[2] << ": the desktop's icons could not be written\n";
    return 1;
  }
  const std::string directory = argv[1];
  const Icon icons[] = {
      {"ic_overflow_24", 24, drawOverflow}, {"ic_image", 30, drawImage}, {"ic_video", 30, drawVideo},
      {"ic_contact", 30, drawContact},      {"ic_files", 30, drawFiles},
      {"ic_phone", 30, drawPhone},          {"ic_phone_new", 30, drawPhoneNew},
      {"ic_pc", 30, drawPc},                {"ic_pc_new", 30, drawPcNew},
      {"ic_refresh", 30, drawRefresh},      {"ic_more", 30, drawMore},
      {"ic_help", 24, drawHelp},            {"Overlay", 75, drawOverlay},
      {"ic_share", 30, drawShare},
      {"ic_camera", 30, drawCamera},
      {"ic_send", 30, drawSend},
      {"AppIcon", 64, drawApplicationIcon},
      {"btn_login_lumo_normal.9", 29, drawLoginLumoNormal},
      {"btn_login_lumo_pressed.9", 31, drawLoginLumoPressed},
      {"btn_login_microblog_normal.9", 41, drawLogoutNormal},
  };
  for (const auto& icon : icons) {
    auto context = GraphicsContext::create(platform::Size{icon.points, icon.points}, 2);
    if (!context) return 1;
    icon.draw(*context, icon.points);
    const auto png = platform::Image(context->bitmap(), 2).pngData();
    const std::string path = directory + "/" + icon.name + "@2x.png";
    const platform::Status written =
        png ? platform::FileManager::writeAtomically(path, *png, 0644, platform::ModeFromUmask::Apply)
            : platform::Status(png.error());
    if (!written) {
      std::cerr << path << ": " << written.error().localizedDescription() << "\n";
      return 1;
    }
  }
  return 0;
}
