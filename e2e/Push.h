#pragma once
// A key pushed to a known device: the link secret and the digits sealed to
// the device's X25519 public key (an anonymous sealed box), the device's
// key pair, the fingerprint people compare, and the trust-on-first-use
// check of a public key the server offers.
//
// Easy to get wrong: the server hands out the public keys; a key that
// differs from the pinned one must reach the person (pinCheck says
// Changed), never be taken silently.

#include <string>
#include <string_view>

#include "e2e/Secret.h"
#include "platform/core/Result.h"

namespace fv::e2e {

inline constexpr std::size_t kDevicePublicKeySize = 32;
inline constexpr std::size_t kPushPlaintextSize = 1 + 16 + 6;
inline constexpr std::size_t kSealedPushSize = kPushPlaintextSize + 48;

struct DeviceKeyPair {
  platform::Bytes publicKey;  // X25519, 32 bytes
  Secret secretKey;           // 32 bytes

  static platform::Result<DeviceKeyPair> generate();
  // The pair of a stored secret key.
  static DeviceKeyPair fromSecretKey(const Secret& secretKey);
};

struct PushedKey {
  Secret linkSecret;
  std::string lookedUp;
};

platform::Result<platform::Bytes> sealPush(platform::ByteView devicePublicKey, const Secret& linkSecret,
                                           std::string_view lookedUp);
platform::Result<PushedKey> openPush(const DeviceKeyPair& device, platform::ByteView sealed);

// "plum orbit acorn zebra · salt maple river sand"
std::string fingerprint(platform::ByteView publicKey);

enum class PinCheck { FirstUse, Same, Changed };
// What a key the server offers is, against the one pinned (none yet: empty).
PinCheck pinCheck(platform::ByteView pinned, platform::ByteView offered);

}  // namespace fv::e2e
