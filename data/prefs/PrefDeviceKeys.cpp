/*
 * Keeps this device's key pair and the pinned public keys of other devices. ownKeyPair rebuilds
 * the pair from a secret key in the secure store, or makes and stores a new pair. pinnedKey and
 * pinKey read and rewrite a JSON dictionary of b64u keys in the sandbox's library directory. These
 * three functions hold one process-wide mutex, so no other thread can act between a read and the
 * make or write that follows it. checkDeviceKey builds on the pins, and openPushedKey opens a
 * sealed push with the own pair.
 */
#include "data/prefs/PrefDeviceKeys.h"

#include <atomic>
#include <mutex>

#include "data/prefs/PrefSecrets.h"
#include "e2e/E2eError.h"
#include "e2e/KeySchedule.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Try.h"
#include "platform/security/SecureMemory.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/SecureStore.h"
#include "platform/storage/Sandbox.h"

namespace fv::device_keys {

namespace {

constexpr const char* kSecretKeyName = "device_box_secret_key";
constexpr const char* kPinsFileName = "pinned-device-keys.json";
// A pins file is a few dozen bytes a device: this bounds what a damaged one costs.
constexpr std::size_t kMostPinsFileBytes = 4u << 20;

// Keys made and pins written by one thread at a time: two tasks that ask
// for the pair at once get the same one.
std::mutex& keysMutex() {
  static std::mutex mutex;
  return mutex;
}

// Read and set without the keys mutex, hence atomic.
std::atomic<bool> opensSealed{false};

std::string pinsPath() { return platform::Sandbox::current()->libraryDirectory() + "/" + kPinsFileName; }

platform::Error unreadablePins() {
  return platform::Error("ferrovane.device-keys", 1,
                         {{platform::kLocalizedDescriptionKey,
                           std::string("the pinned device keys (Library/") + kPinsFileName +
                               ") cannot be read; move the file away to trust every device afresh"}});
}

// The pins kept, none before the first. A file that cannot be read is an
// error, never "no pins": that would trust any key offered as a first one.
platform::Result<platform::Dictionary> readPins() {
  const std::string path = pinsPath();
  // No file means no pins yet, an empty dictionary; every other failure below is an error.
  if (!platform::FileManager::fileExists(path)) return platform::Dictionary{};
  // Reads at most kMostPinsFileBytes; a failed read counts as unreadable pins.
  auto bytes = platform::FileManager::readContents(path, kMostPinsFileBytes);
  if (!bytes) return unreadablePins();
  auto value = platform::jsonDecode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // Valid JSON that is not an object is treated like garbage.
  if (!value || !value->isDictionary()) return unreadablePins();
  return value->asDictionary();
}

}  // namespace

platform::Result<e2e::DeviceKeyPair> ownKeyPair() {
  std::lock_guard lock(keysMutex());
  auto& store = platform::SecureStore::standard();
  auto kept = store.copy(pref_secrets::kDeviceService, kSecretKeyName);
  // A kept secret of the expected length rebuilds the pair from it.
  if (kept && kept->size() == e2e::kDevicePublicKeySize) {
    e2e::Secret secret(*kept);
    // The plain copy from the store is wiped once the Secret holds its own copy.
    platform::secureZero(*kept);
    return e2e::DeviceKeyPair::fromSecretKey(secret);
  }
  // A store that cannot be read now keeps its key: a new pair would change
  // this device's key for everyone who pinned it.
  if (!kept && platform::secureStatusOf(kept) != platform::secure_status::kItemNotFound) return kept.error();
  // A wrong-size secret is wiped and logged without its bytes, then replaced below.
  if (kept) {
    platform::secureZero(*kept);
    platform::logf("device key: the kept secret key has the wrong size; a new pair is made");
  }
  // Reached only when the item was not found or had the wrong size; a generate failure is returned
  // as is.
  auto pair = FERRO_TRY(e2e::DeviceKeyPair::generate());
  // If storing fails the new pair is not returned, so no key is handed out that the next start
  // would not find.
  FERRO_TRY(store.set(pref_secrets::kDeviceService, kSecretKeyName, pair.secretKey.view()));
  return pair;
}

platform::OptionalText ownPublicKeyText() {
  auto pair = ownKeyPair();
  // Any error becomes no text.
  if (!pair) return std::nullopt;
  return e2e::b64u(pair->publicKey);
}

void setOpensSealedPushes(bool opens) { opensSealed = opens; }
bool opensSealedPushes() { return opensSealed; }

platform::Result<platform::Bytes> pinnedKey(const std::string& deviceName) {
  std::lock_guard lock(keysMutex());
  // Unreadable pins are returned as an error, never as an empty result.
  const platform::Dictionary pins = FERRO_TRY(readPins());
  const platform::Value& pinned = pins.get(deviceName);
  // Empty bytes mean nothing is pinned under this name, which callers treat as first use.
  if (pinned.isNull()) return platform::Bytes{};
  auto key = pinned.isString() ? e2e::fromB64u(pinned.asString()) : std::nullopt;
  // A non-string or wrong-length entry makes the whole file count as unreadable rather than
  // unpinned.
  if (!key || key->size() != e2e::kDevicePublicKeySize) return unreadablePins();
  return std::move(*key);
}

platform::Status pinKey(const std::string& deviceName, platform::ByteView publicKey) {
  std::lock_guard lock(keysMutex());
  // Read, change and write happen under one lock; an unreadable file stops here and is not
  // rewritten.
  platform::Dictionary pins = FERRO_TRY(readPins());
  pins.set(deviceName, e2e::b64u(publicKey));
  auto text = FERRO_TRY(platform::jsonEncode(platform::Value(std::move(pins))));
  // Replaces the file in one step with mode 0600, so only the owner can read or write it.
  return platform::FileManager::writeAtomically(
      pinsPath(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

}  // namespace fv::device_keys

namespace fv {


// Ids starting with "nearby-" change, so such a target is named by its profile and device names
// joined by a newline; for example, id "x1" gives "device:x1".
std::string pinNameOf(const PeerDeviceInfo& target) {
  const std::string id = target.deviceId().value_or("");
  if (!id.starts_with("nearby-")) return "device:" + id;
  return "nearby:" + target.profileName().value_or("") + "\n" + target.deviceName().value_or("");
}

DeviceKeyCheck checkDeviceKey(const PeerDeviceInfo& target, NewDeviceKey newKey) {
  DeviceKeyCheck check;
  const platform::Bytes& offered = target.publicKey();
  // An offered key of any other length, empty included, means the target has no usable key.
  if (offered.size() != e2e::kDevicePublicKeySize) {
    check.outcome = DeviceKeyCheck::Outcome::NoKey;
    return check;
  }
  check.offeredFingerprint = e2e::fingerprint(offered);
  const std::string name = pinNameOf(target);
  auto kept = device_keys::pinnedKey(name);
  if (!kept) {
    check.outcome = DeviceKeyCheck::Outcome::Failed;
    check.failure = kept.error().localizedDescription();
    return check;
  }
  const platform::Bytes pinned = std::move(*kept);
  const e2e::PinCheck pin = e2e::pinCheck(pinned, offered);
  // A changed key that is not accepted reports both fingerprints and pins nothing.
  if (pin == e2e::PinCheck::Changed && newKey == NewDeviceKey::Refuse) {
    check.outcome = DeviceKeyCheck::Outcome::KeyChanged;
    check.pinnedFingerprint = e2e::fingerprint(pinned);
    return check;
  }
  // A first-seen or accepted key is pinned before it is trusted; if the pin cannot be written the
  // check fails instead of trusting an unpinned key.
  if (pin != e2e::PinCheck::Same) {
    if (auto kept = device_keys::pinKey(name, offered); !kept) {
      check.outcome = DeviceKeyCheck::Outcome::Failed;
      check.failure = kept.error().localizedDescription();
      return check;
    }
  }
  check.outcome = DeviceKeyCheck::Outcome::Trusted;
  return check;
}

platform::Result<platform::Bytes> sealPushFor(const PeerDeviceInfo& target, const e2e::Secret& linkSecret,
                                              std::string_view lookedUp) {
  // Seals to whatever key the target carries; checkDeviceKey is the step that vets it.
  return e2e::sealPush(target.publicKey(), linkSecret, lookedUp);
}

platform::Result<e2e::Secret> openPushedKey(const PushedKey& push) {
  if (!push.sealed) {
    return e2e::e2eError(e2e::E2eErrorCode::DamagedPush, "The pushed key came without its secret.");
  }
  auto pair = FERRO_TRY(device_keys::ownKeyPair());
  auto opened = FERRO_TRY(e2e::openPush(pair, *push.sealed));
  // The digits sealed inside must equal the push's key, compared in constant time, so a secret
  // sealed for another key is refused.
  if (!platform::constantTimeEquals(platform::byteView(opened.lookedUp), platform::byteView(push.key))) {
    return e2e::e2eError(e2e::E2eErrorCode::DamagedPush, "The pushed key's secret is for another key.");
  }
  return std::move(opened.linkSecret);
}

platform::Result<std::string> ownFingerprint() {
  auto pair = FERRO_TRY(device_keys::ownKeyPair());
  // Uses the same kept or newly made pair as openPushedKey.
  return e2e::fingerprint(pair.publicKey);
}

}  // namespace fv
