// libFuzzer target over the coded input stream: the input is parsed as a
// message whose fields pick every reader (see TAGPBTestSupport.h). Input the
// stream rejects must raise one of its named exceptions and nothing else;
// input it accepts must write back to exactly serializedSize() bytes, the
// same in data mode and through a small stream buffer, and parse again to
// the same message.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/Error.h"
#include "protobuf/TAGPBTestSupport.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "protobuf fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fv;
  using fv::pbtest::TestMessage;

  TestMessage message;
  try {
    message = pbtest::parseTestMessage({data, size});
  } catch (const platform::Exception& e) {
    if (e.name() != platform::exception_names::kParseError && e.name() != platform::exception_names::kInvalidArgument) {
      fail(("unexpected exception " + e.name()).c_str());
    }
    return 0;
  }

  std::string fault = pbtest::roundTripFault(message, 1 + size % 13);
  if (!fault.empty()) fail(fault.c_str());
  return 0;
}
