/*
 * Builds PZGraphUser's protocol once: a getter and a setter for each of seven members, adopting
 * PZGraphObject.
 */
#include "social/graph/PZGraphUser.h"

namespace fv {

const PZProtocolRef& PZGraphUser::protocol() {
  static const PZProtocolRef protocol = PZProtocol::withProperties(
      "PZGraphUser", {"id", "name", "first_name", "middle_name", "last_name", "username", "link"},
      {PZGraphObject::protocol()});
  return protocol;
}

}  // namespace fv
