// Encoding key links (30 to 120 characters) as QR codes at level L with
// automatic version and mask: this code base's encoder beside two other
// encoders on the same inputs, in the same run.

#include <benchmark/benchmark.h>
#include <qrencode.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <random>
#include <string>
#include <vector>

#include "qrcode/QREncoder.h"
#include "qrcode/QrcodeTestSupport.h"

namespace {

// Built once, with a fixed seed so every run encodes the same inputs: each link is the base plus
// random alphabet characters up to 30, 36, …, 120 characters, which gives 16 links.
const std::vector<std::string>& keyLinks() {
  static const std::vector<std::string> links = [] {
    const std::string base = "https://ferrovane.example/d/";
    const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789-_";
    std::mt19937 rng(2024);
    std::vector<std::string> out;
    for (std::size_t length = 30; length <= 120; length += 6) {
      std::string link = base;
      while (link.size() < length) link += alphabet[rng() % (sizeof alphabet - 1)];
      out.push_back(link);
    }
    return out;
  }();
  return links;
}

// Made once and shared by the round-trip check and the timed loop, so building the writer is never
// timed. A margin of 0 leaves only the symbol's modules, which the decoder reads from (0, 0).
const ZXing::MultiFormatWriter& zxingWriter() {
  static const ZXing::MultiFormatWriter writer =
      ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setEccLevel(0).setMargin(0);
  return writer;
}

// Every encoder must produce a symbol that reads back as the link at level L.
bool check(const fvtest::Decoded& d, const std::string& link) {
  return d.ok && d.bytes == link && d.level == "L";
}

// Encodes every link with each of the three encoders and decodes each symbol; it stops with false
// at the first symbol that does not read back as its link at level L.
bool allEncodersAgree() {
  for (const std::string& link : keyLinks()) {
    const auto ours = fv::QREncoder::encodeWithECLevel(0, -1, link);
    if (!ours || !check(fvtest::decodeModules(ours->dimension(),
                                                    [&](int x, int y) { return ours->valueAt(x, y) != 0; }),
                        link))
      return false;
    // Version 0 lets libqrencode choose the version; the link is encoded in 8-bit mode and stays
    // case-sensitive.
    QRcode* theirs = QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (!theirs) return false;
    const bool theirsOk = check(fvtest::decodeModules(theirs->width,
                                                            [&](int x, int y) {
                                                              // Only the lowest bit of each libqrencode byte tells
                                                              // whether the module is dark.
                                                              return (theirs->data[y * theirs->width + x] & 1) != 0;
                                                            }),
                                link);
    // The code is freed before the result is acted on, so the early return below does not leak it.
    QRcode_free(theirs);
    const ZXing::BitMatrix bits = zxingWriter().encode(link, 0, 0);
    if (!theirsOk || !check(fvtest::decodeModules(bits.width(), [&](int x, int y) { return bits.get(x, y); }),
                            link))
      return false;
  }
  return true;
}

void setUp(benchmark::State& state) {
  // A static, so the check runs once, before the first timed loop, and every benchmark reuses its
  // answer.
  static const bool agree = allEncodersAgree();
  if (!agree) state.SkipWithError("an encoder did not round-trip the links at level L");
}

void BM_Ferrovane(benchmark::State& state) {
  setUp(state);
  for (auto _ : state)
    for (const std::string& link : keyLinks()) benchmark::DoNotOptimize(fv::QREncoder::encodeWithECLevel(0, -1, link));
  // One item is one link, so the rate reads as links encoded per second.
  state.SetItemsProcessed(state.iterations() * keyLinks().size());
}
BENCHMARK(BM_Ferrovane);

void BM_Libqrencode(benchmark::State& state) {
  setUp(state);
  for (auto _ : state)
    for (const std::string& link : keyLinks()) {
      QRcode* code = QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
      benchmark::DoNotOptimize(code);
      QRcode_free(code);
    }
  state.SetItemsProcessed(state.iterations() * keyLinks().size());
}
BENCHMARK(BM_Libqrencode);

void BM_ZXingWriter(benchmark::State& state) {
  setUp(state);
  for (auto _ : state)
    for (const std::string& link : keyLinks()) benchmark::DoNotOptimize(zxingWriter().encode(link, 0, 0));
  state.SetItemsProcessed(state.iterations() * keyLinks().size());
}
BENCHMARK(BM_ZXingWriter);

}  // namespace

BENCHMARK_MAIN();
