/*
 * Seals a link secret and its looked-up digits to one device's X25519 public key as a libsodium
 * anonymous sealed box, and opens the box again with that device's key pair, which generate or
 * fromSecretKey supplies. Every way a seal or open can fail gives the same DamagedPush error.
 * fingerprint turns a public key into eight words for people to compare, and pinCheck sorts an
 * offered public key against the one pinned before.
 */
#include "e2e/Push.h"

#include <sodium.h>

#include "e2e/E2eError.h"
#include "e2e/Keys.h"
#include "e2e/Sodium.h"
#include "e2e/Words.h"
#include "platform/security/Digest.h"
#include "platform/security/SecureMemory.h"

namespace fv::e2e {

using platform::ByteView;
using platform::Bytes;
using platform::Result;

namespace {

// Becomes the first plaintext byte; openPush refuses any other value even after the box opens.
constexpr std::uint8_t kPushVersion = 0x01;
// Hashed ahead of the key with a zero byte between, so every fingerprint's hash input starts with
// this label.
constexpr std::string_view kFingerprintLabel = "ferrovane-e2e v1 fingerprint";

platform::Error damagedPush() { return e2eError(E2eErrorCode::DamagedPush, "The pushed key could not be opened."); }

}  // namespace

Result<DeviceKeyPair> DeviceKeyPair::generate() {
  ensureSodium();
  DeviceKeyPair pair;
  pair.publicKey.resize(crypto_box_PUBLICKEYBYTES);
  pair.secretKey = Secret(crypto_box_SECRETKEYBYTES);
  if (crypto_box_keypair(pair.publicKey.data(), pair.secretKey.data()) != 0) {
    return e2eError(E2eErrorCode::RandomFailed, "No key pair.");
  }
  return pair;
}

DeviceKeyPair DeviceKeyPair::fromSecretKey(const Secret& secretKey) {
  ensureSodium();
  DeviceKeyPair pair;
  pair.secretKey = secretKey.copy();
  pair.publicKey.resize(crypto_box_PUBLICKEYBYTES);
  // The public key is the secret scalar times the curve's base point, so a stored secret gives
  // back the public key generate made with it.
  crypto_scalarmult_base(pair.publicKey.data(), secretKey.view().data());
  return pair;
}

Result<Bytes> sealPush(ByteView devicePublicKey, const Secret& linkSecret, std::string_view lookedUp) {
  ensureSodium();
  if (devicePublicKey.size() != kDevicePublicKeySize || linkSecret.size() != kLinkSecretSize ||
      lookedUp.size() != kLookedUpDigits) {
    return damagedPush();
  }
  Secret plaintext(kPushPlaintextSize);
  // Layout: version at byte 0, the link secret from byte 1, then the digits, filling
  // kPushPlaintextSize; the sealed box adds crypto_box_SEALBYTES (48) to that.
  plaintext.data()[0] = kPushVersion;
  std::copy_n(linkSecret.view().data(), kLinkSecretSize, plaintext.data() + 1);
  std::copy_n(lookedUp.data(), kLookedUpDigits, plaintext.data() + 1 + kLinkSecretSize);
  Bytes sealed(kSealedPushSize);
  if (crypto_box_seal(sealed.data(), plaintext.view().data(), plaintext.size(), devicePublicKey.data()) != 0) {
    return damagedPush();
  }
  return sealed;
}

Result<PushedKey> openPush(const DeviceKeyPair& device, ByteView sealed) {
  ensureSodium();
  // Wrong sizes are refused before any decryption is tried.
  if (sealed.size() != kSealedPushSize) return damagedPush();
  Secret plaintext(kPushPlaintextSize);
  if (crypto_box_seal_open(plaintext.data(), sealed.data(), sealed.size(), device.publicKey.data(),
                           device.secretKey.view().data()) != 0 ||
      plaintext.view().data()[0] != kPushVersion) {
    return damagedPush();
  }
  PushedKey key;
  key.linkSecret = Secret(ByteView(plaintext.view().data() + 1, kLinkSecretSize));
  key.lookedUp.assign(reinterpret_cast<const char*>(plaintext.view().data()) + 1 + kLinkSecretSize, kLookedUpDigits);
  // The digits are checked only after the box verified; a non-digit gives the same error as a
  // damaged box.
  for (char c : key.lookedUp) {
    if (c < '0' || c > '9') return damagedPush();
  }
  return key;
}

std::string fingerprint(ByteView publicKey) {
  Bytes input = platform::toBytes(kFingerprintLabel);
  input.push_back(0x00);
  platform::append(input, publicKey);
  Bytes hash = platform::sha256(input);
  std::string text;
  // The first eight hash bytes each pick one word; the fifth word is preceded by the separator,
  // giving "w1 w2 w3 w4 · w5 w6 w7 w8" with eight spaces in all.
  for (int i = 0; i < 8; ++i) {
    if (i == 4) text += " \xC2\xB7";
    if (i > 0) text += " ";
    text += word(hash[i]);
  }
  return text;
}

PinCheck pinCheck(ByteView pinned, ByteView offered) {
  // An empty pin means FirstUse whatever is offered; an offered key of another length counts as
  // Changed.
  if (pinned.empty()) return PinCheck::FirstUse;
  return platform::constantTimeEquals(pinned, offered) ? PinCheck::Same : PinCheck::Changed;
}

}  // namespace fv::e2e
