/*
 * Builds the shortening service's address from the bundle, sends a shorten or an expand request
 * through the base class's requestData, and turns the JSON reply into the delegate's answer. Each
 * request sets isShorten_, and didReceivedData reads it to pick the reply member.
 */
#include "transfer/sharing/GooglURLGenerator.h"

#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "platform/device/Bundle.h"

namespace fv {

OptionalText GooglURLGenerator::endpoint() {
  const platform::Value service = platform::Bundle::main().objectForInfoDictionaryKey(kServiceInfoKey);
  std::string origin = service.isString() ? service.asString().str() : std::string();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  const auto url = platform::Url::parse(origin);
  if (!url || url->scheme() != "https" || url->host().empty()) {
    platform::logfOnce("GooglURLGenerator: %@ is not set to an https address (\"%@\"): no short links", kServiceInfoKey,
                       origin);
    return std::nullopt;
  }
  return origin + kServicePath;
}

void GooglURLGenerator::shorten(const std::string& longUrl) {
  isShorten_ = true;
  const auto body = platform::jsonEncode(platform::Dictionary{{"longUrl", longUrl}});
  const auto url = endpoint();
  // A link that is not UTF-8 has no JSON form; either way there is nothing
  // to ask, and the answer is none (requestData refuses the empty address).
  requestData(url && body ? *url : std::string(), body ? platform::OptionalText(*body) : std::nullopt);
}

void GooglURLGenerator::extract(const std::string& shortUrl) {
  isShorten_ = false;
  const auto url = endpoint();
  requestData(url ? *url + "?shortUrl=" + platform::percentEscape(shortUrl, platform::kAllReservedCharacters)
                  : std::string(),
              std::nullopt);
}

void GooglURLGenerator::didReceivedData(const std::optional<platform::Value>& json) {
  auto delegate = this->delegate();
  if (!delegate) return;
  OptionalText url;
  // A missing reply, one that is not a dictionary, or one without a string under the expected
  // member answers none.
  if (json && json->isDictionary()) {
    const platform::Value* member = json->asDictionary().find(isShorten_ ? "id" : "longUrl");
    if (member && member->isString()) url = member->asString();
  }
  delegate->onResult(url);
}

}  // namespace fv
