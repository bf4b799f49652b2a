/*
 * Gives BaseInfo its abstract toDictionary, which raises, and the os_type member that every record
 * starts with.
 */
#include "engine/BaseInfo.h"

#include "platform/core/Error.h"

namespace fv {

platform::Dictionary BaseInfo::toDictionary() const {
  platform::raiseUnrecognizedSelector("BaseInfo", "toDictionary");
}

platform::Dictionary BaseInfo::baseDictionary() const { return platform::Dictionary{{"os_type", osType}}; }

}  // namespace fv
