#pragma once
// TAGPBStreamMessage is whatever a nested message or group is read into and
// written from: a generated message, or an unknown-field set (which ignores
// the registry). Reading, it takes fields with readTag() until the tag is 0
// or an end-group tag it does not own; writing, it answers its size before
// it writes exactly that many bytes.
//
// One interface, and an object's own: the two faces share the object's one
// table of virtual functions, so a message, of which a parsed tree holds
// many, carries one table pointer rather than three.

#include <cstddef>

#include "platform/core/Value.h"

namespace fv {

class TAGPBCodedInputStream;
class TAGPBCodedOutputStream;
class TAGPBExtensionRegistry;  // defined with the message runtime

class TAGPBStreamMessage : public platform::Object {
 public:
  virtual void mergeFromCodedInputStream(TAGPBCodedInputStream& input, const TAGPBExtensionRegistry* registry) = 0;
  virtual std::size_t serializedSize() const = 0;
  virtual void writeToCodedOutputStream(TAGPBCodedOutputStream& output) const = 0;
};

}  // namespace fv
