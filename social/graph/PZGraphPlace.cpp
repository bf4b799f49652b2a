/*
 * Builds PZGraphPlace's protocol once, as a getter and setter for each of its four members,
 * adopting PZGraphObject.
 */
#include "social/graph/PZGraphPlace.h"

namespace fv {

const PZProtocolRef& PZGraphPlace::protocol() {
  static const PZProtocolRef protocol =
      PZProtocol::withProperties("PZGraphPlace", {"id", "name", "category", "location"}, {PZGraphObject::protocol()});
  return protocol;
}

}  // namespace fv
