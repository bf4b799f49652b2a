#pragma once
// PZGraphUser is the typed view of a user record of the graph API (what "me"
// answers): the application reads the signed-in user's name, first, middle
// and last names, user name and profile link through it.

#include "social/graph/PZTypedGraphObject.h"

namespace fv {

class PZGraphUser : public PZTypedGraphObject {
 public:
  using PZTypedGraphObject::PZTypedGraphObject;

  // Adopts PZGraphObject; a read-write property for each member below.
  static const PZProtocolRef& protocol();

  PZ_GRAPH_PROPERTY(id, Id)
  PZ_GRAPH_PROPERTY(name, Name)
  PZ_GRAPH_PROPERTY(first_name, First_name)
  PZ_GRAPH_PROPERTY(middle_name, Middle_name)
  PZ_GRAPH_PROPERTY(last_name, Last_name)
  PZ_GRAPH_PROPERTY(username, Username)
  PZ_GRAPH_PROPERTY(link, Link)
};

}  // namespace fv
