#pragma once
// The text forms the stores keep in a column: a key's file list and a
// device's own record, as JSON. Shared by every Store implementation so
// that all of them read what any of them wrote.

#include <string>
#include <string_view>
#include <vector>

#include "server/store/Store.h"

namespace fvserver {

// The columns every store reads a device and a key from, in this order.
inline constexpr std::string_view kDeviceColumns =
    "id, salt, password_digest, record, phone_digest, present_since, presence_address, presence_details";
// What a device's update writes beside kDeviceColumns: the Wi-Fi network and
// the position devices once told are never matched, and are not kept.
inline constexpr std::string_view kForgottenPresence =
    "presence_bssid = '', presence_latitude = NULL, presence_longitude = NULL";
// The condition of a nearby search, with its parameters in this order:
// since, address, address.
inline constexpr std::string_view kNearbyCondition =
    "present_since >= {1} AND present_since > 0 AND {2} <> '' AND presence_address = {3} "
    "ORDER BY present_since DESC, id LIMIT 200";
// A nearby handle's columns, in the order NearbyHandle lists them.
inline constexpr std::string_view kNearbyHandleColumns = "handle, searcher, target, issued";
// A queued push's columns, in the order PushRecord lists them.
inline constexpr std::string_view kPushColumns = "p.id, p.target, p.key, p.storage_id, p.sender, p.alert, p.created, p.sealed";
inline constexpr std::string_view kKeyColumns =
    "key, owner, parked, expires, instance, storage_id, downloads, files, slot, e2e";

// "SELECT <the columns> FROM devices WHERE <condition>", and the same of keys.
std::string selectDevicesWhere(std::string_view condition);
std::string selectKeysWhere(std::string_view condition);

std::string filesText(const std::vector<StoredFile>& files);
std::vector<StoredFile> filesFromText(const std::string& text);
std::string recordText(const platform::Dictionary& record);
platform::Dictionary recordFromText(const std::string& text);
// What a presence keeps beside its matched columns (device_ip, network
// type, listen port), as JSON.
std::string presenceDetailsText(const DevicePresence& presence);
void readPresenceDetails(const std::string& text, DevicePresence& presence);
// Ids as one text parameter, between `open` and `close`: "[1,2]" for
// SQLite's json_each, "{1,2}" for a PostgreSQL array.
std::string idListText(const std::vector<int64_t>& ids, char open, char close);

}  // namespace fvserver
