#pragma once
// PZGraphPlace is the typed view of a place record of the graph API (what a
// place search answers): its id, name, category and location, the last a
// graph object of its own (street, city, latitude, ...).

#include "social/graph/PZTypedGraphObject.h"

namespace fv {

class PZGraphPlace : public PZTypedGraphObject {
 public:
  using PZTypedGraphObject::PZTypedGraphObject;

  // Adopts PZGraphObject; a read-write property for each member below.
  static const PZProtocolRef& protocol();

  PZ_GRAPH_PROPERTY(id, Id)
  PZ_GRAPH_PROPERTY(name, Name)
  PZ_GRAPH_PROPERTY(category, Category)
  PZ_GRAPH_PROPERTY(location, Location)
};

}  // namespace fv
