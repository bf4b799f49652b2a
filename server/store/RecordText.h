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
inline constexpr std::string_view kDeviceColumns = "id, salt, password_digest, record, phone_digest, present_since";
inline constexpr std::string_view kKeyColumns = "key, owner, parked, expires, instance, storage_id, downloads, files";

std::string filesText(const std::vector<StoredFile>& files);
std::vector<StoredFile> filesFromText(const std::string& text);
std::string recordText(const platform::Dictionary& record);
platform::Dictionary recordFromText(const std::string& text);

}  // namespace fvserver
