#pragma once
// Shared by the tag manager's files that fill container arrays; not for
// other callers.

#include <memory>
#include <utility>

#include "platform/core/Value.h"
#include "protobuf/TAGPContainerFormat.h"

namespace fv::tag_detail {

// A container value as an element of a container array, which holds
// platform Values.
inline platform::Value boxed(std::shared_ptr<TAGPValue> value) {
  return platform::Value(std::shared_ptr<platform::Object>(std::move(value)));
}

}  // namespace fv::tag_detail
