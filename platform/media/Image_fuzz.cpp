// libFuzzer target: any bytes through the JPEG and PNG decoders, at full
// size and DCT-reduced, and through the header reader. Decoding must answer
// an image or an error, never crash, leak or read out of bounds.

#include <cstddef>
#include <cstdint>

#include "platform/media/Image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform;
  const ByteView bytes(data, size);
  if (auto image = Image::fromData(bytes)) (void)image->uprightBitmap();
  (void)Image::fromData(bytes, ImageDecodeOptions{PixelSize{16, 16}});
  return 0;
}
