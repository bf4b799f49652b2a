#pragma once
// PZOpenGraphAction is the typed view of an Open Graph action to publish or
// share: its id, message, place, tags (people), image, reference text and
// the times it started, ended and expires. Objects the action refers to are
// graph objects in its members (made with openGraphObjectForPost when the
// post is to create them).

#include "social/graph/PZTypedGraphObject.h"

namespace fv {

class PZOpenGraphAction : public PZTypedGraphObject {
 public:
  using PZTypedGraphObject::PZTypedGraphObject;

  // Adopts PZGraphObject; a read-write property for each member below.
  static const PZProtocolRef& protocol();

  PZ_GRAPH_PROPERTY(id, Id)
  PZ_GRAPH_PROPERTY(message, Message)
  PZ_GRAPH_PROPERTY(place, Place)
  PZ_GRAPH_PROPERTY(tags, Tags)
  PZ_GRAPH_PROPERTY(image, Image)
  PZ_GRAPH_PROPERTY(ref, Ref)
  PZ_GRAPH_PROPERTY(start_time, Start_time)
  PZ_GRAPH_PROPERTY(end_time, End_time)
  PZ_GRAPH_PROPERTY(expires_time, Expires_time)
};

}  // namespace fv
