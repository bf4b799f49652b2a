/*
 * Forwards a view's property reads and writes to the wrapped graph object's perform. The
 * constructor refuses a null object once, so get and set dereference it without checking again.
 */
#include "social/graph/PZTypedGraphObject.h"

#include <utility>

#include "platform/core/Error.h"

namespace fv {

PZTypedGraphObject::PZTypedGraphObject(std::shared_ptr<PZGraphObject> object) : object_(std::move(object)) {
  if (!object_)
    throw platform::Exception(platform::exception_names::kInvalidArgument,
                              "A typed graph view needs a graph object, not null");
}

platform::Value PZTypedGraphObject::get(std::string_view property) const { return object_->perform(property); }

void PZTypedGraphObject::set(std::string_view property, platform::Value value) const {
  object_->perform(setterSelectorFor(property), std::move(value));
}

}  // namespace fv
