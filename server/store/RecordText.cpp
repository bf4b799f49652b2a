/*
 * Builds the SELECT texts that read devices and keys, and turns a key's file list, a device's
 * record and its presence details into JSON text and back. It also makes an id list into one text
 * parameter. Writing falls back to "[]" or "{}" when encoding fails. Reading answers an empty
 * list, an empty dictionary or default fields when the text is not JSON of the expected shape, so
 * a column holding bad text reads as empty rather than failing the call.
 */
#include "server/store/RecordText.h"

#include "platform/core/Json.h"

namespace fvserver {

std::string selectDevicesWhere(std::string_view condition) {
  return "SELECT " + std::string(kDeviceColumns) + " FROM devices WHERE " + std::string(condition);
}

std::string selectKeysWhere(std::string_view condition) {
  return "SELECT " + std::string(kKeyColumns) + " FROM keys WHERE " + std::string(condition);
}

std::string filesText(const std::vector<StoredFile>& files) {
  platform::Array list;
  for (const auto& file : files) {
    // Member by member: GCC 12 misreads the moves of an initializer list
    // here in optimised builds (a false uninitialised warning).
    platform::Dictionary entry;
    entry.set("name", file.name);
    entry.set("size", static_cast<int64_t>(file.size));
    entry.set("time", file.time);
    list.emplace_back(std::move(entry));
  }
  return platform::jsonEncode(platform::Value(list)).value_or("[]");
}

std::vector<StoredFile> filesFromText(const std::string& text) {
  std::vector<StoredFile> files;
  auto value = platform::jsonDecode(text);
  if (!value || !value->isArray()) return files;
  for (const auto& entry : value->asArray()) {
    // filesText writes the size as int64_t, so it is cast back to unsigned here.
    files.push_back({entry["name"].asString(), static_cast<uint64_t>(entry["size"].asInt()), entry["time"].asInt()});
  }
  return files;
}

std::string recordText(const platform::Dictionary& record) {
  return platform::jsonEncode(platform::Value(record)).value_or("{}");
}

platform::Dictionary recordFromText(const std::string& text) {
  auto record = platform::jsonDecode(text);
  return record && record->isDictionary() ? record->asDictionary() : platform::Dictionary{};
}

std::string presenceDetailsText(const DevicePresence& presence) {
  platform::Dictionary details;
  details.set("device_ip", presence.deviceIp);
  details.set("network_type", presence.networkType);
  details.set("listen_port", presence.listenPort);
  return recordText(details);
}

void readPresenceDetails(const std::string& text, DevicePresence& presence) {
  const platform::Dictionary details = recordFromText(text);
  presence.deviceIp = details.get("device_ip").asString().str();
  presence.networkType = details.get("network_type").asString().str();
  presence.listenPort = details.get("listen_port").asInt();
}

std::string idListText(const std::vector<int64_t>& ids, char open, char close) {
  std::string text(1, open);
  for (int64_t id : ids) {
    // The first id is told from the rest by the text still holding only `open`: ids 1 and 2 with
    // '{' and '}' give "{1", then "{1,2", closed as "{1,2}"; no ids give "{}".
    if (text.size() > 1) text += ',';
    text += std::to_string(id);
  }
  return text + close;
}

}  // namespace fvserver
