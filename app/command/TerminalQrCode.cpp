#include <string>

#include "app/TransferCommand.h"
#include "qrcode/QREncoder.h"

namespace fv {
namespace {

// Modules of light margin around a QR code.
constexpr int kQuietZone = 2;

}  // namespace

std::optional<std::string> terminalQrCode(const std::string& text) {
  auto matrix = QREncoder::encodeWithECLevel(0, 0, text);
  if (!matrix) return std::nullopt;
  const int size = matrix->dimension();
  auto dark = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < size && y < size && matrix->valueAt(x, y) != 0;
  };
  // Black on white whatever the terminal's colours, so that a phone reads
  // it on dark terminals too.
  std::string drawn;
  for (int y = -kQuietZone; y < size + kQuietZone; y += 2) {
    drawn += "\x1b[30;47m";
    for (int x = -kQuietZone; x < size + kQuietZone; ++x) {
      const bool top = dark(x, y);
      const bool bottom = dark(x, y + 1);
      drawn += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    drawn += "\x1b[0m\n";
  }
  return drawn;
}

}  // namespace fv
