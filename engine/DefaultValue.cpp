#include "engine/DefaultValue.h"

#include "platform/storage/Sandbox.h"

namespace fv {

OptionalText DefaultValue::getDownloadPath() const {
  return platform::Sandbox::current()->documentsDirectory();
}

OptionalText DefaultValue::getApiServer() const { return std::string(kDefaultApiServer); }

void DefaultValue::setDeviceAuth(const OptionalText& deviceId, const OptionalText& password) {
  deviceId_ = deviceId;
  devicePassword_ = password;
}

}  // namespace fv
