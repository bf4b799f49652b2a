#pragma once
// SecureStore keeps secrets (passwords, tokens, keys) as items named by a
// service and an account, in a file only the owner can read (0600, in a
// 0700 directory), replaced atomically on every change. Operations answer
// the platform's status codes (SecureStatus) so that callers written for the
// platform's keychain keep their logic.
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
}  // namespace secure_status

class SecureStore {
 public:
  explicit SecureStore(std::string path);
  SecureStore(const SecureStore&) = delete;
  SecureStore& operator=(const SecureStore&) = delete;

  // The current sandbox's store.
  static SecureStore& standard();

  // Every operation answers kParam for an empty service, kIO when the file
  // cannot be read or written (the detail through `error`), and kDecode when
  // the file is damaged (it is then left as it is).

  // kDuplicateItem when the item exists.
  int add(std::string_view service, std::string_view account, ByteView secret,
          Error* error = nullptr);
  // kItemNotFound when the item does not exist.
  int update(std::string_view service, std::string_view account, ByteView secret,
             Error* error = nullptr);
  // Adds or replaces.
  int set(std::string_view service, std::string_view account, ByteView secret,
          Error* error = nullptr);
  int setString(std::string_view service, std::string_view account, std::string_view secret,
                Error* error = nullptr);
  // kItemNotFound when the item does not exist; `secret` is set on success.
  int copy(std::string_view service, std::string_view account, Bytes& secret, Error* error = nullptr);
  int copyString(std::string_view service, std::string_view account, std::string& secret,
                 Error* error = nullptr);
  // kItemNotFound when the item does not exist.
  int remove(std::string_view service, std::string_view account, Error* error = nullptr);

  const std::string& path() const { return path_; }

 private:
  enum class Write { Add, Update, Upsert };
  bool prepareDirectory(Error* error) const;
  int write(std::string_view service, std::string_view account, ByteView secret, Write mode,
            Error* error);

  const std::string path_;
};

}  // namespace platform
