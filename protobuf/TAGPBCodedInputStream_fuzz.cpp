// libFuzzer target over the coded input stream and the message runtime.
// The input is parsed three times: as a message whose fields pick every
// reader (see TAGPBTestSupport.h), through the sample message classes (see
// TAGPBSampleMessages.h), and as a container fetch answer with the serving
// extension's registry, the way the tag manager reads downloads. Input any
// of them rejects must raise one of the stream's named exceptions and
// nothing else. Input the first accepts must write back to exactly
// serializedSize() bytes, the same in data mode and through a small stream
// buffer, and parse again to the same message; input the sample or the
// container accepts must write back to exactly serializedSize() bytes that
// parse again and write the same bytes.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/core/Error.h"
#include "protobuf/TAGPBSampleMessages.h"
#include "protobuf/TAGPBTestSupport.h"
#include "protobuf/TAGPContainerFormat.h"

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

// Parses the input as `Message` with `registry`; input it accepts must
// write back to exactly serializedSize() bytes that parse again to a message
// writing the same bytes.
template <class Message>
void checkMessage(const char* name, const std::uint8_t* data, std::size_t size,
                  const fv::TAGPBExtensionRegistry* registry) {
  std::shared_ptr<Message> message;
  try {
    message = Message::parseFromData({data, size}, registry);
  } catch (const platform::Exception& e) {
    checkRejection(e);
    return;
  }
  const std::string what(name);
  const platform::Bytes bytes = message->data();
  if (bytes.size() != message->serializedSize()) fail((what + ": serializedSize() differs from the bytes written").c_str());
  std::shared_ptr<Message> again;
  try {
    again = Message::parseFromData(bytes, registry);
  } catch (const platform::Exception&) {
    fail((what + ": written bytes do not parse").c_str());
  }
  if (again->data() != bytes) fail((what + ": written bytes parse to a message that writes other bytes").c_str());
  if (message->description().empty()) fail((what + ": no description").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkTestMessage(data, size);
  checkMessage<fv::pbtest::SampleMessage>("sample", data, size, nullptr);
  checkMessage<fv::TAGPSupplementedResource>("container", data, size, fv::TAGPServingRoot::extensionRegistry());
  return 0;
}
