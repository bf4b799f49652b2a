// The link secret handed over in message 3: the receiver gets exactly the
// sender's, and anything else in its place (missing, cut, changed, sealed
// for another key or another exchange) fails the exchange.

#include "e2e/LinkHandOver.h"

#include <gtest/gtest.h>

#include "e2e/E2eError.h"
#include "e2e/KeySchedule.h"
#include "platform/core/Json.h"

namespace fv::e2e {
namespace {

// The origin and digits that both sides bind; the last check in the refusal test swaps the digits
// to show that they matter.
const CpaceChannel kHandOverChannel{"https://files.example.org", "964126"};

Secret bytesSecret(std::initializer_list<std::uint8_t> bytes) { return Secret(platform::Bytes(bytes)); }

struct HandedRun {
  CpaceSender sender;
  CpaceReceiver receiver;
  std::string third;
};

// An exchange up to message 3 with the given link secret handed over.
HandedRun exchangeHanding(const Secret& f) {
  // Both sides start from the same two word bytes, so the exchange agrees and message 3 carries f.
  Secret words = bytesSecret({0xbc, 0xac});
  auto sender = CpaceSender::start(words, kHandOverChannel);
  EXPECT_TRUE(sender.ok());
  auto receiver = CpaceReceiver::answer(words, kHandOverChannel, sender->firstMessage());
  EXPECT_TRUE(receiver.ok());
  auto third = handOverMessage(*sender, receiver->secondMessage(), f, kHandOverChannel);
  EXPECT_TRUE(third.ok());
  return HandedRun{std::move(*sender), std::move(*receiver), *third};
}

TEST(LinkHandOver, TheReceiverGetsTheSendersLinkSecretAfterTheTagChecks) {
  Secret f = bytesSecret({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  HandedRun run = exchangeHanding(f);
  auto taken = takeHandedLink(run.receiver, run.third, kHandOverChannel);
  ASSERT_TRUE(taken.ok()) << taken.error().localizedDescription();
  EXPECT_TRUE(taken->equals(f.view()));
  // Sealed afresh each time: the same secret never gives the same message.
  EXPECT_NE(exchangeHanding(f).third, run.third);
}

TEST(LinkHandOver, AnythingButTheSealedSecretFailsTheExchange) {
  Secret f = bytesSecret({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  // Another exchange's sealed secret, valid in itself.
  HandedRun other = exchangeHanding(f);
  // Sealed under that run's own transfer secret, so it decodes and has the right size but fails
  // the tag under any other run's key.
  const std::string otherLink =
      platform::jsonDecode(other.third).value().asDictionary().get("link").asString().str();

  // A null value removes "link" altogether; any other value replaces it and keeps the rest of
  // message 3.
  auto replaced = [](const std::string& third, const platform::Value& link) {
    platform::Dictionary object = platform::jsonDecode(third).value().asDictionary();
    if (link.isNull()) {
      platform::Dictionary without;
      for (const auto& [name, value] : object) {
        if (name != "link") without.set(name, value);
      }
      return platform::jsonEncode(platform::Value(without)).value();
    }
    object.set("link", link);
    return platform::jsonEncode(platform::Value(object)).value();
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> change;
    // Every case keeps this default; the channel mismatch is tested separately below by changing
    // only the looked-up digits.
    CpaceChannel channel = kHandOverChannel;
  };
  const Case cases[] = {
      {"no link", [&](const std::string& t) { return replaced(t, platform::Value()); }},
      {"a link that is a number", [&](const std::string& t) { return replaced(t, int64_t{44}); }},
      {"a link cut short", [&](const std::string& t) {
         std::string link = platform::jsonDecode(t).value().asDictionary().get("link").asString().str();
         // Dropping four of the 59 Base64 characters leaves at most 41 bytes, so either fromB64u
         // or the 44-byte size check refuses it.
         return replaced(t, link.substr(0, link.size() - 4));
       }},
      {"a link with a flipped byte", [&](const std::string& t) {
         std::string link = platform::jsonDecode(t).value().asDictionary().get("link").asString().str();
         auto bytes = fromB64u(link).value();
         // Byte 20 lies in the ciphertext, which is bytes 12 to 27 after the nonce, so the tag
         // check fails.
         bytes[20] ^= 1;
         return replaced(t, b64u(bytes));
       }},
      {"another exchange's link", [&](const std::string& t) { return replaced(t, otherLink); }},
  };
  for (const auto& one : cases) {
    // Each case runs its own exchange, so every change is applied to a freshly made message 3 and
    // handed to a new receiver.
    HandedRun run = exchangeHanding(f);
    auto taken = takeHandedLink(run.receiver, one.change(run.third), one.channel);
    ASSERT_FALSE(taken.ok()) << one.what;
    EXPECT_EQ(e2eErrorCode(taken.error()), static_cast<long>(E2eErrorCode::KeyMismatch)) << one.what;
    // All refusals carry one text, so the message does not tell which check failed.
    EXPECT_EQ(taken.error().localizedDescription(), kKeyMismatchText) << one.what;
  }
  // Sealed for other digits: refused even under the right transfer secret.
  HandedRun run = exchangeHanding(f);
  Secret ts = run.sender.transferSecret()->copy();
  // Sealed under the right transfer secret but for "964127"; the associated data differs, so
  // opening with "964126" fails, while the matching channel opens it.
  auto sealed = sealHandedLink(ts, f, CpaceChannel{kHandOverChannel.origin, "964127"});
  ASSERT_TRUE(sealed.ok());
  EXPECT_FALSE(openHandedLink(ts, *sealed, kHandOverChannel).ok());
  EXPECT_TRUE(openHandedLink(ts, *sealed, CpaceChannel{kHandOverChannel.origin, "964127"}).ok());
}

}  // namespace
}  // namespace fv::e2e
