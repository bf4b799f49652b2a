#pragma once
// SecureStore keeps secrets (passwords, tokens, keys) as items named by a
// service and an account, in a file only the owner can read (0600, in a
// 0700 directory), replaced atomically on every change. Operations answer
// the platform's status codes (SecureStatus) so that callers written for the
// platform's keychain keep their logic.
//
// A failed operation answers an Error of domain secure_status::kErrorDomain
// whose code is the status; secureStatusOf reads the code back.
//
// Secrets never appear in a log, a description or an error: errors name the
// service and account at most. Every operation re-reads the file. Changes
// read, modify and replace it under a file lock, so several instances (and
// processes) on one file lose no change; reading needs no lock, since the
// file is only ever replaced whole by an atomic rename.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

namespace platform {

namespace secure_status {
inline constexpr int kSuccess = 0;
inline constexpr int kUnimplemented = -4;
inline constexpr int kIO = -36;
inline constexpr int kParam = -50;
inline constexpr int kAllocate = -108;
inline constexpr int kNotAvailable = -25291;
inline constexpr int kAuthFailed = -25293;
inline constexpr int kDuplicateItem = -25299;
inline constexpr int kItemNotFound = -25300;
inline constexpr int kInteractionNotAllowed = -25308;
inline constexpr int kDecode = -26275;
// Domain of the errors that carry one of the codes above.
inline constexpr const char* kErrorDomain = "NSOSStatusErrorDomain";
}  // namespace secure_status

// kSuccess for a success, else the status code its error carries.
template <class T>
int secureStatusOf(const Result<T>& result) {
  return result.ok() ? secure_status::kSuccess : static_cast<int>(result.error().code());
}

class SecureStore {
 public:
  explicit SecureStore(std::string path);
  SecureStore(const SecureStore&) = delete;
  SecureStore& operator=(const SecureStore&) = delete;

  // The current sandbox's store.
  static SecureStore& standard();

  // Every operation fails with kParam for an empty service, kIO when the
  // file cannot be read or written, and kDecode when the file is damaged (it
  // is then left as it is); those last two carry the detail's description
  // and have it as their underlying error.

  // kDuplicateItem when the item exists.
  Status add(std::string_view service, std::string_view account, ByteView secret);
  // kItemNotFound when the item does not exist.
  Status update(std::string_view service, std::string_view account, ByteView secret);
  // Adds or replaces.
  Status set(std::string_view service, std::string_view account, ByteView secret);
  Status setString(std::string_view service, std::string_view account, std::string_view secret);
  // kItemNotFound when the item does not exist.
  Result<Bytes> copy(std::string_view service, std::string_view account);
  Result<std::string> copyString(std::string_view service, std::string_view account);
  // kItemNotFound when the item does not exist.
  Status remove(std::string_view service, std::string_view account);

  const std::string& path() const { return path_; }

 private:
  enum class Write { Add, Update, Upsert };
  Status prepareDirectory() const;
  Status write(std::string_view service, std::string_view account, ByteView secret, Write mode);

  const std::string path_;
};

}  // namespace platform
