#include "server/keys/DeviceEndpoints.h"

#include "platform/core/Json.h"
#include "platform/core/Try.h"
#include "server/keys/Invitations.h"

namespace fvserver::keyservice {
namespace {

// A device record's "public_key", when the body sets one, must be the b64u
// of exactly 32 bytes (400 otherwise): a device registers only a key it can
// use, and what a search hands on is never larger than that.
std::optional<Response> refusedPublicKey(const platform::Dictionary& body) {
  const platform::Value& key = body.get("public_key");
  if (key.isNull() || b64uOfSize(key, kDevicePublicKeyBytes)) return std::nullopt;
  return error(400, "\"public_key\" must be 32 bytes in b64u");
}

// Whether dotted version `a` is older than `b`, number by number ("1.9" <
// "1.10"; a missing part counts as 0, so "2" equals "2.0"). A part counts by
// its leading digits (none: 0), so "2.1b" is "2.1".
bool isOlderVersion(std::string_view a, std::string_view b) {
  auto take = [](std::string_view& text) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      if (value < 1'000'000'000'000ull) value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
  };
  while (!a.empty() || !b.empty()) {
    const uint64_t x = take(a);
    const uint64_t y = take(b);
    if (x != y) return x < y;
  }
  return false;
}

// The record a device gives must fit the settings' size once encoded.
bool fitsDeviceRecord(const platform::Dictionary& record, const ServerSettings& settings) {
  auto encoded = platform::jsonEncode(platform::Value(record));
  return encoded && encoded->size() <= settings.maxDeviceRecordBytes;
}

}  // namespace

DeviceEndpoints::DeviceEndpoints(const ServiceContext& context) : context_(context) {
  setRequiredVersion(context.settings.requiredAppVersion, context.settings.updateMessage);
}

Reply DeviceEndpoints::createDevice(Call& call) {
  const auto now = context_.clock.monotonicNow();
  if (auto refused = context_.refusedFor(context_.budgets.registerDevice(call.request.clientAddress, now))) {
    return std::move(*refused);
  }
  if (!fitsDeviceRecord(call.body, context_.settings)) return error(413, "the device record is too large");
  if (auto refused = refusedPublicKey(call.body)) return std::move(*refused);
  // An invitation is a secret: spent here, never kept with the device.
  platform::Dictionary told = call.body;
  const platform::Value invitation = told.get("invitation");
  told.remove("invitation");
  // Where invitations are required, a device registered without one may
  // receive only; one with an invitation that does not work is refused,
  // so that its owner hears why rather than finding out at the first send.
  bool invited = false;
  if (context_.settings.invitationsRequired && !invitation.isNull()) {
    FERRO_TRY(invited, spendInvitation(invitation));
    if (!invited) return error(403, "this invitation does not work: it is mistyped, used up or expired");
  }
  DeviceRecord device;
  FERRO_TRY(const std::string password, drawHex(16));
  FERRO_TRY(const std::string salt, drawHex(16));
  device.salt = platform::toBytes(salt);
  device.passwordDigest = saltedDigest(device.salt, password);
  device.record = std::move(told);
  for (bool inserted = false; !inserted;) {
    FERRO_TRY(device.id, drawHex(8));
    FERRO_TRY(inserted, context_.store.insertDevice(device));
  }
  if (invited) FERRO_TRY(context_.store.markInvited(device.id));
  return json(200, {{"device_id", device.id}, {"password", password}});
}

Reply DeviceEndpoints::loginDevice(Call& call) {
  auto token = FERRO_TRY(issueToken(call.deviceId, std::nullopt));
  if (!token) return context_.limited(60);
  return json(200, {{"access_token", *token}});
}

Reply DeviceEndpoints::loginUser(Call& call) {
  const platform::Value& user = call.body.get("user_id");
  if (!user.isString() || user.asString().empty() || user.asString().size() > 256) {
    return error(400, "\"user_id\" is missing");
  }
  auto token = FERRO_TRY(issueToken(call.deviceId, user.asString()));
  if (!token) return context_.limited(60);
  return json(200, {{"access_token", *token}});
}

Reply DeviceEndpoints::logout(Call& call) {
  FERRO_TRY(context_.store.removeToken(tokenDigest(call.secret)));
  return json(200, {});
}

Reply DeviceEndpoints::updateDevice(Call& call) {
  // A device changes its own record only (the token's): its public key
  // too, so no other device can put its own key in the place of another's.
  if (auto refused = refusedPublicKey(call.body)) return std::move(*refused);
  auto device = FERRO_TRY(context_.store.device(call.deviceId));
  if (!device) return error(401, "unauthorized");
  for (const auto& [member, value] : call.body) device->record.set(member, value);
  if (!fitsDeviceRecord(device->record, context_.settings)) return error(413, "the device record is too large");
  FERRO_TRY(context_.store.updateDevice(*device));
  // With no required version set, nobody is told to update; a device that
  // tells no version of its own is not either (it cannot be compared).
  const auto [required, message] = requiredVersion();
  const platform::Value& version = device->record.get("app_version");
  platform::Dictionary reply;
  reply.set("need_update", !required.empty() && version.isString() && !version.asString().empty() &&
                               isOlderVersion(version.asString(), required));
  if (!required.empty()) reply.set("required_version", required);
  if (!required.empty() && !message.empty()) reply.set("update_message", message);
  return json(200, reply);
}

void DeviceEndpoints::setRequiredVersion(std::string version, std::string message) {
  platform::MutexLock lock(versionMutex_);
  requiredVersion_ = std::move(version);
  updateMessage_ = std::move(message);
}

std::pair<std::string, std::string> DeviceEndpoints::requiredVersion() const {
  platform::MutexLock lock(versionMutex_);
  return {requiredVersion_, updateMessage_};
}

platform::Result<bool> DeviceEndpoints::spendInvitation(const platform::Value& given) {
  const auto code = given.isString() ? parseInvitationCode(given.asString()) : std::nullopt;
  if (!code) return false;
  auto kept = FERRO_TRY(context_.store.invitation(code->selector));
  if (!kept || !invitationMatches(*kept, code->secret)) return false;
  return context_.store.spendInvitation(kept->selector, context_.clock.unixNow());
}

platform::Result<std::optional<std::string>> DeviceEndpoints::issueToken(const std::string& deviceId,
                                                                         std::optional<std::string> userId) {
  if (context_.budgets.logIn(deviceId, context_.clock.monotonicNow()) > 0) return std::optional<std::string>();
  FERRO_TRY(std::string token, drawHex(24));
  FERRO_TRY(context_.store.insertToken(tokenDigest(token),
                                              TokenRecord{deviceId, std::move(userId), context_.clock.unixNow()}));
  return std::optional<std::string>(std::move(token));
}

}  // namespace fvserver::keyservice
