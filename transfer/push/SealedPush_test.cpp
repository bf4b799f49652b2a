// Readying a push: a plain key goes as it is; an encrypted key's secret is
// sealed only to a device key that is the pinned one (or the first seen,
// or one accepted), and what is sealed opens with that device's pair.

#include "transfer/push/SealedPush.h"

#include <gtest/gtest.h>

#include "e2e/Keys.h"
#include "e2e/Push.h"
#include "platform/storage/Sandbox.h"

namespace fv {
namespace {

using Outcome = SealedPush::Outcome;

// Builds a friend device named "Bo" on a "Laptop"; empty `publicKey` bytes stand for a device that
// tells no key.
DetectPeerDeviceInfo deviceWithKey(const std::string& id, platform::Bytes publicKey) {
  PeerDeviceInfo peer(OptionalText("Bo"), OptionalText("Laptop"), OptionalText(id), OptionalText("linux"), true);
  peer.setPublicKey(std::move(publicKey));
  return DetectPeerDeviceInfo(peer, true);
}

// The cases share one sandbox and run in order, so each pin carries into the next: case three pins
// `first`, case five refuses `second`, case seven accepts and pins `second`, so case eight sees
// `first` as the changed key.
TEST(SealedPushTest, AnEncryptedKeyIsSealedOnlyToThePinnedKeyAndAChangedOneWaitsForAccept) {
  // A fresh temporary store for the pins, so no pin from another run affects the first case.
  platform::ScopedTemporarySandbox box;
  auto first = e2e::DeviceKeyPair::generate();
  auto second = e2e::DeviceKeyPair::generate();
  ASSERT_TRUE(first.ok() && second.ok());
  // A fixed link secret of the full kLinkSecretSize; the cases point at it or at `plain` to choose
  // an encrypted or a plain key.
  const std::optional<e2e::Secret> secret(e2e::Secret(platform::Bytes(e2e::kLinkSecretSize, 0x33)));
  const std::optional<e2e::Secret> plain;
  const struct Case {
    const char* name;
    DetectPeerDeviceInfo device;
    const std::optional<e2e::Secret>* linkSecret;
    NewDeviceKey newKey;
    Outcome outcome;
    const e2e::DeviceKeyPair* opensWith;
  } cases[] = {
      {"a plain key, to a device without a key", deviceWithKey("d1", {}), &plain, NewDeviceKey::Refuse, Outcome::Plain,
       nullptr},
      {"an encrypted key, to a device without a key", deviceWithKey("d1", {}), &secret, NewDeviceKey::Refuse,
       Outcome::NoKey, nullptr},
      {"first use: pinned and sealed", deviceWithKey("d1", first->publicKey), &secret, NewDeviceKey::Refuse,
       Outcome::Sealed, &*first},
      {"the pinned key again", deviceWithKey("d1", first->publicKey), &secret, NewDeviceKey::Refuse, Outcome::Sealed,
       &*first},
      {"another key: nothing sealed", deviceWithKey("d1", second->publicKey), &secret, NewDeviceKey::Refuse,
       Outcome::KeyChanged, nullptr},
      {"a plain key goes whatever the key", deviceWithKey("d1", second->publicKey), &plain, NewDeviceKey::Refuse,
       Outcome::Plain, nullptr},
      {"the other key accepted", deviceWithKey("d1", second->publicKey), &secret, NewDeviceKey::Accept,
       Outcome::Sealed, &*second},
      {"the first key is now the changed one", deviceWithKey("d1", first->publicKey), &secret, NewDeviceKey::Refuse,
       Outcome::KeyChanged, nullptr},
  };
  // The order of `cases` matters; SCOPED_TRACE names the case on any failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SealedPush push = sealPushTo(c.device, "964126", *c.linkSecret, c.newKey);
    EXPECT_EQ(push.outcome, c.outcome);
    EXPECT_EQ(push.pushes(), c.outcome == Outcome::Plain || c.outcome == Outcome::Sealed);
    // A refused key must report both fingerprints: the pinned one and the one the device offered,
    // which differ.
    if (c.outcome == Outcome::KeyChanged) {
      EXPECT_FALSE(push.pinnedFingerprint.empty());
      EXPECT_EQ(push.offeredFingerprint, e2e::fingerprint(c.device.peer().publicKey()));
      EXPECT_NE(push.pinnedFingerprint, push.offeredFingerprint);
    }
    // Every case without a pair to open with must have sealed nothing.
    if (!c.opensWith) {
      EXPECT_TRUE(push.sealed.empty());
      continue;
    }
    // Opening with the expected pair proves the seal went to that device key and carries both the
    // looked-up key "964126" and the exact link secret bytes.
    auto opened = e2e::openPush(*c.opensWith, push.sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->lookedUp, "964126");
    EXPECT_TRUE(std::equal(opened->linkSecret.view().begin(), opened->linkSecret.view().end(),
                           (*c.linkSecret)->view().begin(), (*c.linkSecret)->view().end()));
  }
}

}  // namespace
}  // namespace fv
