#pragma once
// PZTypedGraphObject is the base of the typed graph views (PZGraphUser,
// PZGraphPlace, PZOpenGraphAction): a handle on one PZGraphObject whose
// getters and setters send the accessor messages of the view's protocol
// through PZGraphObject::perform, so that reads wrap nested members exactly
// as objectForKey does and writes land in the object's dictionary. A view
// owns nothing of its own; copies are handles on the same object.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/Value.h"
#include "social/graph/PZGraphObject.h"

namespace fv {

class PZTypedGraphObject {
 public:
  // Raises NSInvalidArgumentException for a null object.
  explicit PZTypedGraphObject(std::shared_ptr<PZGraphObject> object);

  const std::shared_ptr<PZGraphObject>& graphObject() const { return object_; }
  std::string description() const { return object_->description(); }

 protected:
  // The getter message of `property` ("first_name").
  platform::Value get(std::string_view property) const;
  // The setter message of `property` ("setFirst_name:").
  void set(std::string_view property, platform::Value value) const;

 private:
  std::shared_ptr<PZGraphObject> object_;
};

}  // namespace fv

// Declares, inside a view class, the getter `p()` and the setter `setP(value)`
// of the member "p": PZ_GRAPH_PROPERTY(first_name, First_name).
#define PZ_GRAPH_PROPERTY(p, P)                                            \
  platform::Value p() const { return get(#p); }                            \
  void set##P(platform::Value value) const { set(#p, std::move(value)); }
