/*
 * Supplies the engine's default answers: the platform downloads folder, the built-in API base and
 * the stored device credentials.
 */
#include "engine/DefaultValue.h"

#include "platform/core/Strings.h"
#include "platform/storage/DownloadsFolder.h"
#include "platform/storage/Sandbox.h"

namespace fv {

OptionalText DefaultValue::getDownloadPath() const { return platform::downloadsFolder(); }

OptionalText DefaultValue::getApiServer() const { return std::string(kDefaultApiServer); }

std::optional<platform::Result<platform::Url>> DefaultValue::getApiServerUrl() const {
  const OptionalText text = getApiServer();
  // Options that name no server give nullopt here, not a format error.
  if (!text) return std::nullopt;
  return parseApiServer(*text);
}

platform::Result<platform::Url> DefaultValue::parseApiServer(std::string_view text) {
  auto url = platform::Url::parse(text);
  const bool usable = url && !url->host().empty() &&
                      (platform::equalsIgnoringCase(url->scheme(), "https") ||
                       platform::equalsIgnoringCase(url->scheme(), "http"));
  if (!usable) return platform::readFormatError("not an http or https URL: " + std::string(text));
  return std::move(*url);
}

// Both values are replaced together; passing nullopt clears that credential.
void DefaultValue::setDeviceAuth(const OptionalText& deviceId, const OptionalText& password) {
  deviceId_ = deviceId;
  devicePassword_ = password;
}

}  // namespace fv
