/*
 * Loads and stores the fields of each account, driving every field through the kFieldSpecs table.
 * The table gives each field's key suffix, its Fields member and whether it lives in the plain
 * preferences or the secure store. reset reads the current account and login type, builds each key
 * with fieldKey and loads the values before taking the lock. It then swaps them in under mutex_.
 * changeUserAccount sets the current account, removing the old tokens on sign-out, and then calls
 * reset; writeUserAccount only stores fields.
 */
#include "data/prefs/PrefUserInfo.h"

#include "data/base/TextUtils.h"
#include "data/prefs/PrefSecrets.h"
#include "data/prefs/PrefStore.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/storage/UserDefaults.h"

namespace fv {

using platform::UserDefaults;

namespace {

enum class Storage { Plain, Secret };

// One row per Fields member. member is a pointer-to-member, so reset and writeUserAccount fill and
// read fields generically. A member with no row in kFieldSpecs is neither loaded nor stored.
struct FieldSpec {
  const char* suffix;
  OptionalText PrefUserInfo::Fields::*member;
  Storage storage;
};

using F = PrefUserInfo::Fields;
constexpr FieldSpec kFieldSpecs[] = {
    {"_id", &F::uid, Storage::Plain},
    {"_access_token", &F::accessToken, Storage::Secret},
    {"_refresh_token", &F::refreshToken, Storage::Secret},
    {"_email", &F::email, Storage::Plain},
    {"_name", &F::name, Storage::Plain},
    {"_family_name", &F::familyName, Storage::Plain},
    {"_middle_name", &F::middleName, Storage::Plain},
    {"_given_name", &F::givenName, Storage::Plain},
    {"_picture", &F::picturePath, Storage::Plain},
    {"_link", &F::link, Storage::Plain},
};

}  // namespace

std::shared_ptr<PrefUserInfo> PrefUserInfo::sharedInstance() {
  static PerSandbox<PrefUserInfo> shared;
  return shared.instance();
}

// Example: account "alice", type "PLAZA" and suffix "_email" give "alice_PLAZA_email".
std::string PrefUserInfo::fieldKey(std::string_view account, std::string_view loginType, std::string_view suffix) {
  return platform::format("%@_%@%@", account, loginType, suffix);
}

void PrefUserInfo::reset() {
  auto& defaults = UserDefaults::standard();
  const OptionalText account = defaults.stringForKey(kUserAccountKey);
  const OptionalText type = defaults.stringForKey(kLoginTypeKey);
  Fields fields;
  if (account) {
    for (const FieldSpec& spec : kFieldSpecs) {
      // A missing login type becomes empty text, so the key is, for example, "alice__id".
      const std::string key = fieldKey(*account, type.value_or(""), spec.suffix);
      fields.*spec.member = spec.storage == Storage::Secret ? pref_secrets::read(pref_secrets::kAccountService, key)
                                                             : defaults.stringForKey(key);
    }
  }
  // The lock covers only the swap, so readers never see a half-loaded set. The store reads above,
  // which may migrate plain tokens, run unlocked.
  platform::MutexLock lock(mutex_);
  userAccount_ = account;
  loginType_ = type;
  fields_ = std::move(fields);
}

bool PrefUserInfo::isLoggedIn() const {
  platform::MutexLock lock(mutex_);
  return noneIfEmpty(userAccount_) && noneIfEmpty(loginType_);
}

void PrefUserInfo::changeUserAccount(const OptionalText& account, const OptionalText& loginType) {
  auto& defaults = UserDefaults::standard();
  // The account that was current is read before its keys are overwritten. Only its secret fields
  // are removed; the plain ones stay for a later sign-in.
  if (!account && !loginType) {
    const OptionalText signedOut = defaults.stringForKey(kUserAccountKey);
    const OptionalText signedOutType = defaults.stringForKey(kLoginTypeKey);
    if (signedOut) {
      for (const FieldSpec& spec : kFieldSpecs) {
        if (spec.storage != Storage::Secret) continue;
        // A refused removal is logged; signing out goes on regardless.
        static_cast<void>(pref_secrets::write(
            pref_secrets::kAccountService, fieldKey(*signedOut, signedOutType.value_or(""), spec.suffix), std::nullopt));
      }
    }
  }
  // Both keys are set before one synchronize, and none removes the key.
  defaults.setObject(kUserAccountKey, pref_store::textValue(account));
  defaults.setObject(kLoginTypeKey, pref_store::textValue(loginType));
  (void)defaults.synchronize();
  // Reloads so that the in-memory fields match the new current account.
  reset();
}

void PrefUserInfo::writeUserAccount(const std::string& account, const std::string& loginType, const Fields& fields) {
  auto& defaults = UserDefaults::standard();
  // Keys use the given account and type, not the current ones. Secret fields go through
  // pref_secrets::write, which also drops a plain copy under the same key. Plain fields wait for
  // the single synchronize below.
  for (const FieldSpec& spec : kFieldSpecs) {
    const std::string key = fieldKey(account, loginType, spec.suffix);
    const OptionalText& value = fields.*spec.member;
    if (spec.storage == Storage::Secret) {
      // A refused write is logged; the other fields are still stored.
      static_cast<void>(pref_secrets::write(pref_secrets::kAccountService, key, value));
    } else {
      defaults.setObject(key, pref_store::textValue(value));
    }
  }
  (void)defaults.synchronize();
}

OptionalText PrefUserInfo::userAccount() const {
  platform::MutexLock lock(mutex_);
  return userAccount_;
}

OptionalText PrefUserInfo::loginType() const {
  platform::MutexLock lock(mutex_);
  return loginType_;
}

PrefUserInfo::Fields PrefUserInfo::fields() const {
  platform::MutexLock lock(mutex_);
  return fields_;
}

}  // namespace fv
