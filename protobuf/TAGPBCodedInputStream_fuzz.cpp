// libFuzzer target over the coded input stream and the message runtime.
// The input is parsed twice: as a message whose fields pick every reader (see
// TAGPBTestSupport.h), and through the sample message classes (see
// TAGPBSampleMessages.h). Input either rejects must raise one of the
// stream's named exceptions and nothing else. Input the first accepts must
// write back to exactly serializedSize() bytes, the same in data mode and
// through a small stream buffer, and parse again to the same message; input
// the sample accepts must write back to exactly serializedSize() bytes that
// parse again and write the same bytes.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/core/Error.h"
#include "protobuf/TAGPBSampleMessages.h"
#include "protobuf/TAGPBTestSupport.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "protobuf fuzz: %s\n", what);
  std::abort();
}

void checkRejection(const platform::Exception& e) {
  if (e.name() != platform::exception_names::kParseError && e.name() != platform::exception_names::kInvalidArgument) {
    fail(("unexpected exception " + e.name()).c_str());
  }
}

void checkTestMessage(const std::uint8_t* data, std::size_t size) {
  fv::pbtest::TestMessage message;
  try {
    message = fv::pbtest::parseTestMessage({data, size});
  } catch (const platform::Exception& e) {
    checkRejection(e);
    return;
  }
  std::string fault = fv::pbtest::roundTripFault(message, 1 + size % 13);
  if (!fault.empty()) fail(fault.c_str());
}

void checkSampleMessage(const std::uint8_t* data, std::size_t size) {
  using fv::pbtest::SampleMessage;
  std::shared_ptr<SampleMessage> message;
  try {
    message = SampleMessage::parseFromData({data, size});
  } catch (const platform::Exception& e) {
    checkRejection(e);
    return;
  }
  const platform::Bytes bytes = message->data();
  if (bytes.size() != message->serializedSize()) fail("sample: serializedSize() differs from the bytes written");
  std::shared_ptr<SampleMessage> again;
  try {
    again = SampleMessage::parseFromData(bytes);
  } catch (const platform::Exception&) {
    fail("sample: written bytes do not parse");
  }
  if (again->data() != bytes) fail("sample: written bytes parse to a message that writes other bytes");
  if (message->description().empty()) fail("sample: no description");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkTestMessage(data, size);
  checkSampleMessage(data, size);
  return 0;
}
