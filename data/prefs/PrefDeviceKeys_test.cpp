#include "data/prefs/PrefDeviceKeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "data/prefs/PrefValue.h"
#include "e2e/KeySchedule.h"
#include "e2e/Keys.h"
#include "platform/security/SecureMemory.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/SecureStore.h"

namespace fv {
namespace {

class PrefDeviceKeysTest : public ::testing::Test {
 protected:
  ~PrefDeviceKeysTest() override { device_keys::setOpensSealedPushes(false); }

  static PeerDeviceInfo device(std::string id, platform::Bytes publicKey, std::string profile = "Bo") {
    PeerDeviceInfo peer(OptionalText(std::move(profile)), OptionalText("Laptop"), OptionalText(std::move(id)),
                        OptionalText("linux"), true);
    peer.setPublicKey(std::move(publicKey));
    return peer;
  }
  static platform::Bytes publicKeyOfANewPair() { return e2e::DeviceKeyPair::generate()->publicKey; }

  platform::ScopedTemporarySandbox box_;
};

// The home's pair is made once and kept: every call, and a program that
// starts again, gets the same one; only a program that opens sealed pushes
// tells the server its public key.
TEST_F(PrefDeviceKeysTest, TheHomesPairIsMadeOnceAndToldOnlyByAProgramThatOpensSealedPushes) {
  auto first = device_keys::ownKeyPair();
  ASSERT_TRUE(first.ok());
  auto again = device_keys::ownKeyPair();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->publicKey, again->publicKey);
  EXPECT_TRUE(platform::constantTimeEquals(first->secretKey.view(), again->secretKey.view()));
  EXPECT_EQ(ownFingerprint().value_or(""), e2e::fingerprint(first->publicKey));

  PrefValue options;
  EXPECT_FALSE(options.getDevicePublicKey());
  device_keys::setOpensSealedPushes(true);
  EXPECT_EQ(options.getDevicePublicKey(), OptionalText(e2e::b64u(first->publicKey)));
}

// A secure store that cannot be read keeps its key: no new pair is made
// over it (that would change this device's key for everyone who pinned it).
TEST_F(PrefDeviceKeysTest, AStoreThatCannotBeReadKeepsItsKeyAndMakesNoNewPair) {
  ASSERT_TRUE(device_keys::ownKeyPair().ok());
  const std::string path = platform::SecureStore::standard().path();
  const std::string damaged = "not a store";
  ASSERT_TRUE(platform::FileManager::writeAtomically(
      path, std::span(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()), 0600));
  EXPECT_FALSE(device_keys::ownKeyPair().ok());
  EXPECT_FALSE(ownFingerprint().ok());
  auto kept = platform::FileManager::readContents(path);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(std::string(kept->begin(), kept->end()), damaged);
}

// Trust on first use: the first key seen for a device is pinned (in an
// owner-only file), the same key passes, another is refused with both
// fingerprints until accepted, and a device that tells none is said.
TEST_F(PrefDeviceKeysTest, AKeyIsPinnedOnFirstUseAndAnotherIsRefusedUntilAccepted) {
  const platform::Bytes first = publicKeyOfANewPair();
  const platform::Bytes second = publicKeyOfANewPair();
  using Outcome = DeviceKeyCheck::Outcome;
  const struct Case {
    const char* name;
    PeerDeviceInfo target;
    NewDeviceKey newKey;
    Outcome outcome;
    platform::Bytes pinnedAfter;
  } cases[] = {
      {"first use", device("d1", first), NewDeviceKey::Refuse, Outcome::Trusted, first},
      {"the same key", device("d1", first), NewDeviceKey::Refuse, Outcome::Trusted, first},
      {"another key", device("d1", second), NewDeviceKey::Refuse, Outcome::KeyChanged, first},
      {"another key again", device("d1", second), NewDeviceKey::Refuse, Outcome::KeyChanged, first},
      {"another key accepted", device("d1", second), NewDeviceKey::Accept, Outcome::Trusted, second},
      {"the first key, now changed", device("d1", first), NewDeviceKey::Refuse, Outcome::KeyChanged, second},
      {"no key", device("d1", {}), NewDeviceKey::Accept, Outcome::NoKey, second},
      {"a key of 31 bytes", device("d1", platform::Bytes(31, 7)), NewDeviceKey::Accept, Outcome::NoKey, second},
      // A nearby handle changes; the name it shows does not.
      {"a nearby name, first", device("nearby-aa", first, "Cy"), NewDeviceKey::Refuse, Outcome::Trusted, first},
      {"the same name by another handle, another key", device("nearby-bb", second, "Cy"), NewDeviceKey::Refuse,
       Outcome::KeyChanged, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceKeyCheck check = checkDeviceKey(c.target, c.newKey);
    EXPECT_EQ(check.outcome, c.outcome);
    EXPECT_EQ(device_keys::pinnedKey(pinNameOf(c.target)).value_or(platform::Bytes{1}), c.pinnedAfter);
    if (c.outcome == Outcome::KeyChanged) {
      EXPECT_EQ(check.pinnedFingerprint, e2e::fingerprint(c.pinnedAfter));
      EXPECT_EQ(check.offeredFingerprint, e2e::fingerprint(c.target.publicKey()));
    }
  }
  struct stat kept {};
  ASSERT_EQ(::stat((platform::Sandbox::current()->libraryDirectory() + "/pinned-device-keys.json").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 0777, 0600u);
}

// Pins that cannot be read trust nothing: every check fails, and nothing
// is written over them, until the person moves the file away.
TEST_F(PrefDeviceKeysTest, PinsThatCannotBeReadTrustNoKeyAndAreLeftAsTheyAre) {
  const std::string path = platform::Sandbox::current()->libraryDirectory() + "/pinned-device-keys.json";
  const platform::Bytes key = publicKeyOfANewPair();
  const std::string damaged[] = {"{\"device:d1\": ", "[]", "{\"device:d1\": \"not a key\"}",
                                 std::string(5u << 20, ' ')};
  for (const auto& text : damaged) {
    SCOPED_TRACE(text.substr(0, 40));
    ASSERT_TRUE(platform::FileManager::writeAtomically(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600));
    const DeviceKeyCheck check = checkDeviceKey(device("d1", key), NewDeviceKey::Accept);
    EXPECT_EQ(check.outcome, DeviceKeyCheck::Outcome::Failed);
    EXPECT_NE(check.failure.find("cannot be read"), std::string::npos) << check.failure;
    auto kept = platform::FileManager::readContents(path, 8u << 20);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(std::string(kept->begin(), kept->end()), text) << "left as it was";
  }
  ASSERT_TRUE(platform::FileManager::removeItem(path).ok());
  EXPECT_EQ(checkDeviceKey(device("d1", key), NewDeviceKey::Refuse).outcome, DeviceKeyCheck::Outcome::Trusted);
}

// A pushed key opens to its link secret with this home's pair, and only
// to the key it was pushed as; a push without a sealed secret, with one
// sealed to another device or with a changed byte opens to nothing.
TEST_F(PrefDeviceKeysTest, APushedSecretOpensOnlyWithThisHomesPairAndForTheKeyPushed) {
  auto pair = device_keys::ownKeyPair();
  ASSERT_TRUE(pair.ok());
  auto secret = e2e::newLinkSecret();
  ASSERT_TRUE(secret.ok());
  auto sealedFor = [&](const platform::Bytes& publicKey, std::string_view digits) {
    return e2e::sealPush(publicKey, *secret, digits).value_or(platform::Bytes{});
  };
  platform::Bytes flipped = sealedFor(pair->publicKey, "964126");
  flipped[30] ^= 0x80;
  platform::Bytes cut = sealedFor(pair->publicKey, "964126");
  cut.resize(10);
  const struct Case {
    const char* name;
    std::optional<platform::Bytes> sealed;
    bool opens;
  } cases[] = {
      {"sealed to this home for this key", sealedFor(pair->publicKey, "964126"), true},
      {"no sealed secret", std::nullopt, false},
      {"sealed to another device", sealedFor(publicKeyOfANewPair(), "964126"), false},
      {"sealed for another key", sealedFor(pair->publicKey, "964127"), false},
      {"a byte changed", flipped, false},
      {"cut short", cut, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushedKey push;
    push.key = "964126";
    push.sealed = c.sealed;
    auto opened = openPushedKey(push);
    ASSERT_EQ(opened.ok(), c.opens);
    if (c.opens) {
      EXPECT_TRUE(platform::constantTimeEquals(opened->view(), secret->view()));
    }
  }
}

}  // namespace
}  // namespace fv
