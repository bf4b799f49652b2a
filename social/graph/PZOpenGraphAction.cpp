/*
 * Builds PZOpenGraphAction's protocol once: a getter and a setter for each of nine members,
 * adopting PZGraphObject.
 */
#include "social/graph/PZOpenGraphAction.h"

namespace fv {

const PZProtocolRef& PZOpenGraphAction::protocol() {
  static const PZProtocolRef protocol = PZProtocol::withProperties(
      "PZOpenGraphAction",
      {"id", "message", "place", "tags", "image", "ref", "start_time", "end_time", "expires_time"},
      {PZGraphObject::protocol()});
  return protocol;
}

}  // namespace fv
