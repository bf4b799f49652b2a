// ferro-make-video: a short MP4 video for the tour's video roads, written by
// the media fixtures the tests use (MPEG-4, one frame a second).
//
//   ferro-make-video PATH [SECONDS]
//
// Each second is a frame of coloured bands, shifted by one band from the
// frame before, so that no two frames are alike; SECONDS is 3 unless given
// (1 to 60). Exits 0 once the file is written, 2 on a usage error, 1 when
// the file could not be written.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/core/Strings.h"
#include "platform/media/MediaFixtures.h"

int main(int argc, char** argv) {
  using namespace platform;
  using namespace platform::media_fixtures;
  const auto seconds = argc == 3 ? parseInt64(argv[2]) : std::optional<std::int64_t>(3);
  if (argc < 2 || argc > 3 || !seconds || *seconds < 1 || *seconds > 60) {
    std::fprintf(stderr, "usage: ferro-make-video PATH [SECONDS]\n");
    return 2;
  }
  const std::vector<Rgba> colours{kRed, kGreen, kBlue, kYellow, kWhite};
  std::vector<Bitmap> frames;
  for (std::int64_t second = 0; second < *seconds; ++second) {
    std::vector<Rgba> shifted;
    for (std::size_t band = 0; band < colours.size(); ++band)
      shifted.push_back(colours[(band + static_cast<std::size_t>(second)) % colours.size()]);
    frames.push_back(bands(160, 120, shifted));
  }
  try {
    writeVideo(argv[1], frames);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "ferro-make-video: %s\n", failure.what());
    return 1;
  }
  return 0;
}
