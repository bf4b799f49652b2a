#pragma once
// PrefUserInfo keeps the signed-in account: which account is current (its
// text and login type) and the stored fields of every account that ever
// signed in, each under "<account>_<login type><suffix>" so that accounts of
// different login types never share a field. The fields stay stored when the
// account stops being current and come back when it is selected again.
//
// The access and refresh tokens are secrets: they live in the secure store
// (under the same key texts), never in the plain preferences, and signing out
// removes the tokens of the account that was current.
//
// One shared instance per sandbox; its fields are loaded by `reset` and read
// from memory otherwise. Safe from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "data/base/PerSandbox.h"
#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"

namespace fv {

using platform::OptionalText;

class PrefUserInfo {
 public:
  static constexpr const char* kUserAccountKey = "pui_kua";
  static constexpr const char* kLoginTypeKey = "pui_kt";
  static constexpr const char* kLoginTypePlaza = "PLAZA";
  static constexpr const char* kLoginTypeOAuth20 = "LUMO_OAUTH20";

  // The ten stored fields of one account; none means "not stored".
  struct Fields {
    OptionalText uid;
    OptionalText accessToken;
    OptionalText refreshToken;
    OptionalText email;
    OptionalText name;
    OptionalText familyName;
    OptionalText middleName;
    OptionalText givenName;
    OptionalText picturePath;
    OptionalText link;
    friend bool operator==(const Fields&, const Fields&) = default;
  };

  static std::shared_ptr<PrefUserInfo> sharedInstance();

  PrefUserInfo(const PrefUserInfo&) = delete;
  PrefUserInfo& operator=(const PrefUserInfo&) = delete;

  // The key of one field: account, "_", login type, suffix ("_email").
  static std::string fieldKey(std::string_view account, std::string_view loginType, std::string_view suffix);

  // Reloads the current account and its fields; without a current account
  // every field is none.
  void reset();
  bool isLoggedIn() const EXCLUDES(mutex_);
  // A non-empty account makes it current. No account: with no login type
  // too this is a sign-out (the tokens of the account that was current are
  // removed); with a login type it marks a sign-in under way.
  void changeUserAccount(const OptionalText& account, const OptionalText& loginType);
  // Stores each field of `fields` for that account and type, removing the
  // ones that are none. Neither makes the account current nor reloads.
  void writeUserAccount(const std::string& account, const std::string& loginType, const Fields& fields);

  OptionalText userAccount() const EXCLUDES(mutex_);
  OptionalText loginType() const EXCLUDES(mutex_);
  Fields fields() const EXCLUDES(mutex_);
  OptionalText uid() const { return fields().uid; }
  OptionalText accessToken() const { return fields().accessToken; }
  OptionalText refreshToken() const { return fields().refreshToken; }
  OptionalText email() const { return fields().email; }
  OptionalText name() const { return fields().name; }
  OptionalText familyName() const { return fields().familyName; }
  OptionalText middleName() const { return fields().middleName; }
  OptionalText givenName() const { return fields().givenName; }
  OptionalText picturePath() const { return fields().picturePath; }
  OptionalText link() const { return fields().link; }

 private:
  friend class PerSandbox<PrefUserInfo>;
  PrefUserInfo() { reset(); }

  mutable platform::Mutex mutex_;
  OptionalText userAccount_ GUARDED_BY(mutex_);
  OptionalText loginType_ GUARDED_BY(mutex_);
  Fields fields_ GUARDED_BY(mutex_);
};

}  // namespace fv
