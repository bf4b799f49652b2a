#include "platform/storage/SecureStore.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "platform/security/SecureMemory.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileLock.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"

namespace platform {

namespace {

constexpr const char* kServiceKey = "svce";
constexpr const char* kAccountKey = "acct";
constexpr const char* kSecretKey = "v_Data";
constexpr std::size_t kMaxStoreSize = 16u << 20;

std::optional<std::size_t> indexOf(const Array& items, std::string_view service, std::string_view account) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i][kServiceKey].asString() == service && items[i][kAccountKey].asString() == account) return i;
  }
  return std::nullopt;
}

// The stored items; an absent file holds none.
int load(const std::string& path, Array& items, Error* error) {
  items.clear();
  if (!FileManager::fileExists(path)) return secure_status::kSuccess;
  auto bytes = FileManager::readContents(path, kMaxStoreSize);
  if (!bytes) {
    assignError(error, bytes.error());
    return secure_status::kIO;
  }
  auto value = PropertyList::parse(*bytes, nullptr, error);
  // Buffers that held secrets are cleared before they are freed (best
  // effort: copies inside the parsed values are not reached).
  secureZero(*bytes);
  if (!value || !value->isArray()) return secure_status::kDecode;
  for (const Value& item : value->asArray()) {
    if (!item[kServiceKey].isString() || !item[kAccountKey].isString() || !item[kSecretKey].isData()) {
      return secure_status::kDecode;
    }
  }
  items = value->asArray();
  return secure_status::kSuccess;
}

int store(const std::string& path, const Array& items, Error* error) {
  auto bytes = PropertyList::serialize(Value(items), PropertyListFormat::Binary, error);
  if (!bytes) return secure_status::kIO;
  Status written = FileManager::writeAtomically(path, *bytes, 0600, ModeFromUmask::Ignore);
  secureZero(*bytes);
  if (!written) assignError(error, written.error());
  return written ? secure_status::kSuccess : secure_status::kIO;
}

}  // namespace

// The store's directory, owner-only even when it existed before.
bool SecureStore::prepareDirectory(Error* error) const {
  const std::string directory = std::filesystem::path(path_).parent_path().string();
  if (directory.empty()) return true;
  if (auto made = FileManager::createDirectory(directory, Intermediates::Create, 0700); !made) {
    assignError(error, made.error());
    return false;
  }
  if (::chmod(directory.c_str(), 0700) != 0) {
    assignError(error, fileError(errno, FileAccess::Writing, directory));
    return false;
  }
  return true;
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

int SecureStore::write(std::string_view service, std::string_view account, ByteView secret,
                       Write mode, Error* error) {
  if (service.empty()) return secure_status::kParam;
  if (!prepareDirectory(error)) return secure_status::kIO;
  auto lock = FileLock::acquireFor(path_);
  if (!lock) {
    assignError(error, lock.error());
    return secure_status::kIO;
  }
  Array items;
  if (int status = load(path_, items, error); status != secure_status::kSuccess) return status;
  auto at = indexOf(items, service, account);
  if (at && mode == Write::Add) return secure_status::kDuplicateItem;
  if (!at && mode == Write::Update) return secure_status::kItemNotFound;
  if (at) {
    items[*at] = itemFor(service, account, secret);
  } else {
    items.push_back(itemFor(service, account, secret));
  }
  return store(path_, items, error);
}

int SecureStore::add(std::string_view service, std::string_view account, ByteView secret,
                     Error* error) {
  return write(service, account, secret, Write::Add, error);
}

int SecureStore::update(std::string_view service, std::string_view account, ByteView secret,
                        Error* error) {
  return write(service, account, secret, Write::Update, error);
}

int SecureStore::set(std::string_view service, std::string_view account, ByteView secret,
                     Error* error) {
  return write(service, account, secret, Write::Upsert, error);
}

int SecureStore::setString(std::string_view service, std::string_view account, std::string_view secret,
                           Error* error) {
  return set(service, account, byteView(secret), error);
}

int SecureStore::copy(std::string_view service, std::string_view account, Bytes& secret, Error* error) {
  if (service.empty()) return secure_status::kParam;
  Array items;
  if (int status = load(path_, items, error); status != secure_status::kSuccess) return status;
  auto at = indexOf(items, service, account);
  if (!at) return secure_status::kItemNotFound;
  secret = items[*at][kSecretKey].asData();
  return secure_status::kSuccess;
}

int SecureStore::copyString(std::string_view service, std::string_view account, std::string& secret,
                            Error* error) {
  Bytes bytes;
  int status = copy(service, account, bytes, error);
  if (status == secure_status::kSuccess) secret.assign(bytes.begin(), bytes.end());
  secureZero(bytes);
  return status;
}

int SecureStore::remove(std::string_view service, std::string_view account, Error* error) {
  if (service.empty()) return secure_status::kParam;
  if (!FileManager::fileExists(path_)) return secure_status::kItemNotFound;
  auto lock = FileLock::acquireFor(path_);
  if (!lock) {
    assignError(error, lock.error());
    return secure_status::kIO;
  }
  Array items;
  if (int status = load(path_, items, error); status != secure_status::kSuccess) return status;
  auto at = indexOf(items, service, account);
  if (!at) return secure_status::kItemNotFound;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(*at));
  return store(path_, items, error);
}

}  // namespace platform
