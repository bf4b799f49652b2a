/*
 * Keeps secrets keyed by service and account as an array of dictionaries in one binary property
 * list file. `add`, `update` and `set` funnel into `write`, and `write` and `remove` each take a
 * file lock, load the whole list, change it and store it again with mode 0600. `copy` loads
 * without a lock. `load` rejects any file whose shape is wrong. Buffers that carried serialized
 * secrets are zeroed after use. Failures are reported in the secure-status domain, with the file
 * or parse error attached as the underlying error.
 */
#include "platform/storage/SecureStore.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "platform/core/Try.h"
#include "platform/security/SecureMemory.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileLock.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"

namespace platform {

namespace {

// These are the field names inside each stored item dictionary; `load` requires all three, with
// the secret as data.
constexpr const char* kServiceKey = "svce";
constexpr const char* kAccountKey = "acct";
constexpr const char* kSecretKey = "v_Data";
// 16 << 20 is 16 MiB, the size limit passed to readContents.
constexpr std::size_t kMaxStoreSize = 16u << 20;

// A linear scan returns the first item matching both service and account. `write` never appends a
// second item for a pair already present, so that first match is the only one.
std::optional<std::size_t> indexOf(const Array& items, std::string_view service, std::string_view account) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i][kServiceKey].asString() == service && items[i][kAccountKey].asString() == account) return i;
  }
  return std::nullopt;
}

// A failure with the status code `status`, carrying `detail` (what could not
// be read or written) when there is one.
Error statusError(int status, const std::optional<Error>& detail = std::nullopt) {
  // Without a detail, the error is the bare status.
  if (!detail) return Error(secure_status::kErrorDomain, status);
  Error error(secure_status::kErrorDomain, status,
              Dictionary{{kLocalizedDescriptionKey, detail->localizedDescription()}});
  error.setUnderlying(*detail);
  return error;
}

// The stored items; an absent file holds none.
Result<Array> load(const std::string& path) {
  // A missing file reads as an empty list, so the first write creates the store and `copy` reports
  // item-not-found.
  if (!FileManager::fileExists(path)) return Array{};
  auto bytes = FileManager::readContents(path, kMaxStoreSize);
  if (!bytes) return statusError(secure_status::kIO, bytes.error());
  auto value = PropertyList::parse(*bytes);
  // Buffers that held secrets are cleared before they are freed (best
  // effort: copies inside the parsed values are not reached).
  secureZero(*bytes);
  if (!value) return statusError(secure_status::kDecode, value.error());
  if (!value->isArray()) return statusError(secure_status::kDecode);
  for (const Value& item : value->asArray()) {
    // Every item is checked, so a single malformed entry makes the whole store fail with kDecode
    // rather than being skipped.
    if (!item[kServiceKey].isString() || !item[kAccountKey].isString() || !item[kSecretKey].isData()) {
      return statusError(secure_status::kDecode);
    }
  }
  return value->asArray();
}

Status store(const std::string& path, const Array& items) {
  auto bytes = PropertyList::serialize(Value(items), PropertyListFormat::Binary);
  if (!bytes) return statusError(secure_status::kIO, bytes.error());
  // The file is requested with mode 0600, owner read and write only.
  Status written = FileManager::writeAtomically(path, *bytes, 0600, ModeFromUmask::Ignore);
  secureZero(*bytes);
  if (!written) return statusError(secure_status::kIO, written.error());
  return {};
}

}  // namespace

// The store's directory, owner-only even when it existed before.
Status SecureStore::prepareDirectory() const {
  // For a bare file name the parent path is empty and there is nothing to prepare.
  const std::string directory = std::filesystem::path(path_).parent_path().string();
  if (directory.empty()) return {};
  FERRO_TRY(FileManager::createDirectory(directory, Intermediates::Create, 0700));
  // chmod runs even when the directory already existed, so a wider mode left there is narrowed to
  // 0700.
  if (::chmod(directory.c_str(), 0700) != 0) return fileError(errno, FileAccess::Writing, directory);
  return {};
}

namespace {

Value itemFor(std::string_view service, std::string_view account, ByteView secret) {
  return Value::dictionary({{kServiceKey, std::string(service)},
                            {kAccountKey, std::string(account)},
                            {kSecretKey, secret.toBytes()}});
}

}  // namespace

SecureStore::SecureStore(std::string path) : path_(std::move(path)) {}

SecureStore& SecureStore::standard() { return Sandbox::current()->secureStore(); }

Status SecureStore::write(std::string_view service, std::string_view account, ByteView secret, Write mode) {
  // Only the service must be non-empty; an empty account is a valid key.
  if (service.empty()) return statusError(secure_status::kParam);
  if (auto prepared = prepareDirectory(); !prepared) return statusError(secure_status::kIO, prepared.error());
  // The lock is held until return, across both load and store, so two writers taking it cannot
  // each read the old list and lose the other's change.
  auto lock = FileLock::acquireFor(path_);
  if (!lock) return statusError(secure_status::kIO, lock.error());
  auto items = FERRO_TRY(load(path_));
  auto at = indexOf(items, service, account);
  // Add refuses an existing pair and Update refuses a missing one; Upsert replaces or appends.
  if (at && mode == Write::Add) return statusError(secure_status::kDuplicateItem);
  if (!at && mode == Write::Update) return statusError(secure_status::kItemNotFound);
  if (at) {
    items[*at] = itemFor(service, account, secret);
  } else {
    items.push_back(itemFor(service, account, secret));
  }
  return store(path_, items);
}

Status SecureStore::add(std::string_view service, std::string_view account, ByteView secret) {
  return write(service, account, secret, Write::Add);
}

Status SecureStore::update(std::string_view service, std::string_view account, ByteView secret) {
  return write(service, account, secret, Write::Update);
}

Status SecureStore::set(std::string_view service, std::string_view account, ByteView secret) {
  return write(service, account, secret, Write::Upsert);
}

Status SecureStore::setString(std::string_view service, std::string_view account, std::string_view secret) {
  return set(service, account, byteView(secret));
}

Result<Bytes> SecureStore::copy(std::string_view service, std::string_view account) {
  if (service.empty()) return statusError(secure_status::kParam);
  // Reads take no lock and load the whole file on every call.
  auto items = FERRO_TRY(load(path_));
  auto at = indexOf(items, service, account);
  if (!at) return statusError(secure_status::kItemNotFound);
  return items[*at][kSecretKey].asData();
}

Result<std::string> SecureStore::copyString(std::string_view service, std::string_view account) {
  auto bytes = FERRO_TRY(copy(service, account));
  std::string secret(bytes.begin(), bytes.end());
  // Only this intermediate byte copy is cleared; the returned string still holds the secret.
  secureZero(bytes);
  return secret;
}

Status SecureStore::remove(std::string_view service, std::string_view account) {
  if (service.empty()) return statusError(secure_status::kParam);
  // A store that was never written cannot hold the item, so this returns before any lock is taken.
  if (!FileManager::fileExists(path_)) return statusError(secure_status::kItemNotFound);
  auto lock = FileLock::acquireFor(path_);
  if (!lock) return statusError(secure_status::kIO, lock.error());
  auto items = FERRO_TRY(load(path_));
  auto at = indexOf(items, service, account);
  if (!at) return statusError(secure_status::kItemNotFound);
  // The item is erased from the loaded list and the whole list is written back.
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(*at));
  return store(path_, items);
}

}  // namespace platform
