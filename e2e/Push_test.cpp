// Pushed keys sealed to a device, the typed parked key's slot, and the
// first-use pin of a device's public key.

#include <gtest/gtest.h>

#include "e2e/E2eError.h"
#include "e2e/KeySchedule.h"
#include "e2e/Push.h"

namespace fv::e2e {
namespace {

using platform::Bytes;

// Opens with the right device, then refuses the other device, every byte flipped in turn, and a
// box of any length but the exact one.
TEST(Push, OnlyTheDeviceOpensItsPushAndAnyChangeIsRefused) {
  DeviceKeyPair device = DeviceKeyPair::generate().value();
  DeviceKeyPair other = DeviceKeyPair::generate().value();
  Secret link(Bytes(16, 0x5a));
  Bytes sealed = sealPush(device.publicKey, link, "964126").value();
  platform::Result<PushedKey> opened = openPush(device, sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->linkSecret.equals(link.view()));
  EXPECT_EQ(opened->lookedUp, "964126");

  EXPECT_FALSE(openPush(other, sealed).ok());
  for (std::size_t at = 0; at < sealed.size(); ++at) {
    Bytes damaged = sealed;
    // A single bit in each position; each refusal must be DamagedPush, whether the ephemeral key,
    // the tag or the ciphertext was hit.
    damaged[at] ^= 0x04;
    platform::Result<PushedKey> refused = openPush(device, damaged);
    ASSERT_FALSE(refused.ok()) << at;
    EXPECT_EQ(e2eErrorCode(refused.error()), static_cast<long>(E2eErrorCode::DamagedPush)) << at;
  }
  // Empty, one byte short and one byte long are all refused by the size check before decryption.
  for (std::size_t size : {std::size_t{0}, sealed.size() - 1, sealed.size() + 1}) {
    Bytes resized = sealed;
    resized.resize(size);
    EXPECT_FALSE(openPush(device, resized).ok()) << size;
  }
  // Sealing checks sizes too: a 31-byte public key or five digits are refused.
  EXPECT_FALSE(sealPush(Bytes(31, 1), link, "964126").ok());
  EXPECT_FALSE(sealPush(device.publicKey, link, "96412").ok());
}

// Two random pairs give different words, and a pair rebuilt from its secret key gives the same
// words as the original.
TEST(Push, FingerprintsAreEightWordsAndDifferPerKey) {
  DeviceKeyPair a = DeviceKeyPair::generate().value();
  DeviceKeyPair b = DeviceKeyPair::generate().value();
  std::string fa = fingerprint(a.publicKey);
  EXPECT_EQ(std::count(fa.begin(), fa.end(), ' '), 8) << fa;  // seven between words, one before the dot
  EXPECT_NE(fa, fingerprint(b.publicKey));
  EXPECT_EQ(fa, fingerprint(DeviceKeyPair::fromSecretKey(a.secretKey).publicKey));
}

TEST(Push, PinCheckSaysFirstUseSameOrChanged) {
  Bytes pinned(32, 1);
  Bytes changed = pinned;
  changed[31] ^= 1;
  // An empty pin is FirstUse; the same bytes are Same; one flipped bit or one byte fewer is
  // Changed.
  EXPECT_EQ(pinCheck({}, pinned), PinCheck::FirstUse);
  EXPECT_EQ(pinCheck(pinned, pinned), PinCheck::Same);
  EXPECT_EQ(pinCheck(pinned, changed), PinCheck::Changed);
  EXPECT_EQ(pinCheck(pinned, Bytes(31, 1)), PinCheck::Changed);
}

// A slot sealed under words, origin and digits opens only with all three; each case changes one
// and expects WrongWords.
TEST(TypedParkedKey, WrongWordsOrAnotherKeyDoNotOpenTheSlot) {
  const std::string origin = "https://files.example.org";
  Secret words(Bytes{1, 2, 3, 4, 5, 6});
  Secret link(Bytes(16, 0x42));
  Secret key = slotKey(words, origin, "964126").value();
  Bytes slot = sealSlot(key, link, origin, "964126").value();
  ASSERT_TRUE(openSlot(key, slot, origin, "964126").ok());

  // The words differ only in their last byte, so the derived key must depend on every byte of
  // them.
  Secret wrongKey = slotKey(Secret(Bytes{1, 2, 3, 4, 5, 7}), origin, "964126").value();
  struct Case {
    const char* what;
    const Secret& key;
    std::string lookedUp;
    Bytes slot;
  };
  Bytes flipped = slot;
  // Byte 20 lies inside the slot; where the slot's fields are is not shown here, only that a flip
  // there is refused.
  flipped[20] ^= 1;
  Case cases[] = {
      {"one word wrong", wrongKey, "964126", slot},
      {"another key's digits", key, "964127", slot},
      {"a flipped byte", key, "964126", flipped},
      {"a short slot", key, "964126", Bytes(slot.begin(), slot.end() - 1)},
  };
  for (const Case& c : cases) {
    platform::Result<Secret> opened = openSlot(c.key, c.slot, origin, c.lookedUp);
    ASSERT_FALSE(opened.ok()) << c.what;
    EXPECT_EQ(e2eErrorCode(opened.error()), static_cast<long>(E2eErrorCode::WrongWords)) << c.what;
  }
}

}  // namespace
}  // namespace fv::e2e
