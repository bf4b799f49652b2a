#include "engine/HSCountingInputStream.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fv {
namespace {

// Reads of every length around the counter's 16-byte blocks and its flush
// after 255 of them, with the counted byte dense enough to overflow a lane
// that is not flushed in time.
TEST(HSCountingInputStreamTest, CountsTheCharacterInReadsOfAnyLength) {
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4079u, 4080u, 4081u, 8192u, 100000u}) {
    platform::Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = i % 3 == 0 ? 'x' : static_cast<std::uint8_t>(i);
    HSCountingInputStream stream(std::make_unique<platform::MemoryInputStream>(data));
    stream.setCharacterToCount('x');
    stream.open();
    platform::Bytes buffer(size + 1);
    EXPECT_EQ(stream.read(buffer.data(), buffer.size()), static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(stream.countedCharacters(), static_cast<std::uint32_t>(std::count(data.begin(), data.end(), 'x')))
        << size << " bytes";
  }
}

}  // namespace
}  // namespace fv
