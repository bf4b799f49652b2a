// libFuzzer target for the JSON reader (and, through the round trip, the
// writer). Build with FERRO_FUZZ=ON under clang; seed and keep inputs in
// http/fuzz_corpus/.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "http/TXJsonRoundTripCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = fv::checkJsonRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    __builtin_trap();
  }
  return 0;
}
