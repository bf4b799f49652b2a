// The symbols of qrcode/'s encoder for the pages' own QR encoder
// (server/web/js/qr.js) to be held to: a test helper that reads one text a
// line on standard input and writes its symbol, a line each, on standard
// output.
//
//   in:  LEVEL HEX      L, M, Q or H, and the text's bytes in hexadecimal
//   out: SIZE MODULES   modules per side, then each row from the top, 1 for
//                       dark, 0 for light, left to right
//        none           when the text does not make a symbol at that level

#include <iostream>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "qrcode/QREncoder.h"

namespace {

std::optional<int> levelOf(const std::string& name) {
  if (name == "L") return fv::qr::kLevelL;
  if (name == "M") return fv::qr::kLevelM;
  if (name == "Q") return fv::qr::kLevelQ;
  if (name == "H") return fv::qr::kLevelH;
  return std::nullopt;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::optional<int> level = levelOf(line.substr(0, space));
    const auto bytes = platform::hexDecode(space == std::string::npos ? "" : line.substr(space + 1));
    if (!level || !bytes) {
      std::cerr << "not LEVEL HEX: " << line << std::endl;
      return 2;
    }
    const std::string text(bytes->begin(), bytes->end());
    const std::optional<fv::DataMatrix> matrix = fv::QREncoder::encodeWithECLevel(*level, 0, text);
    if (!matrix) {
      std::cout << "none\n";
      continue;
    }
    std::string modules;
    for (int y = 0; y < matrix->dimension(); ++y)
      for (int x = 0; x < matrix->dimension(); ++x) modules += matrix->valueAt(x, y) ? '1' : '0';
    std::cout << matrix->dimension() << ' ' << modules << '\n';
  }
  return 0;
}
