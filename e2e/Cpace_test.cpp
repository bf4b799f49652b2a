// The key exchange between two devices, and what a guesser or a server in
// the middle can do to it: a wrong secret part, another channel, forged
// and malformed messages. Every failure is KeyMismatch with the sentence a
// person reads, and no side that refused has a transfer secret.

#include <gtest/gtest.h>

#include "e2e/Cpace.h"
#include "e2e/E2eError.h"
#include "platform/core/Json.h"

namespace fv::e2e {
namespace {

using platform::Bytes;

const CpaceChannel kChannel{"https://files.example.org", "964126"};

Secret words(std::uint8_t a, std::uint8_t b) { return Secret(Bytes{a, b}); }

void expectMismatch(const platform::Error& error, const std::string& what) {
  EXPECT_EQ(e2eErrorCode(error), static_cast<long>(E2eErrorCode::KeyMismatch)) << what;
  EXPECT_EQ(error.localizedDescription(), kKeyMismatchText) << what;
}

struct Outcome {
  std::optional<platform::Error> senderError;
  std::optional<platform::Error> receiverError;
  std::optional<Secret> senderSecret;
  std::optional<Secret> receiverSecret;
};

// A whole exchange through an honest relay.
Outcome exchange(const Secret& senderWords, const CpaceChannel& senderChannel, const Secret& receiverWords,
             const CpaceChannel& receiverChannel) {
  Outcome run;
  CpaceSender sender = CpaceSender::start(senderWords, senderChannel).value();
  platform::Result<CpaceReceiver> receiver = CpaceReceiver::answer(receiverWords, receiverChannel, sender.firstMessage());
  if (!receiver.ok()) {
    run.receiverError = receiver.error();
    return run;
  }
  platform::Result<std::string> third = sender.receive(receiver->secondMessage());
  if (!third.ok()) {
    run.senderError = third.error();
    // The sender says the exchange failed and sends no confirmation.
    platform::Status confirmed = receiver->confirm("{\"cpace\":1}");
    if (!confirmed.ok()) run.receiverError = confirmed.error();
  } else {
    platform::Status confirmed = receiver->confirm(*third);
    if (!confirmed.ok()) run.receiverError = confirmed.error();
  }
  run.senderSecret = sender.transferSecret();
  run.receiverSecret = receiver->transferSecret();
  return run;
}

TEST(Cpace, SameKeyGivesBothSidesTheSameFreshSecret) {
  Outcome first = exchange(words(0xbc, 0xac), kChannel, words(0xbc, 0xac), kChannel);
  ASSERT_TRUE(first.senderSecret && first.receiverSecret);
  EXPECT_TRUE(first.senderSecret->equals(first.receiverSecret->view()));
  Outcome second = exchange(words(0xbc, 0xac), kChannel, words(0xbc, 0xac), kChannel);
  ASSERT_TRUE(second.senderSecret);
  EXPECT_FALSE(second.senderSecret->equals(first.senderSecret->view()));
}

TEST(Cpace, AnyDifferenceInTheKeyOrChannelFailsOnBothSides) {
  struct Case {
    const char* what;
    Secret receiverWords;
    CpaceChannel receiverChannel;
  };
  Case cases[] = {
      {"the second word", words(0xbc, 0xad), kChannel},
      {"the first word", words(0xbd, 0xac), kChannel},
      {"the words swapped", words(0xac, 0xbc), kChannel},
      {"another server", words(0xbc, 0xac), {"https://other.example.org", "964126"}},
      {"another port of the server", words(0xbc, 0xac), {"https://files.example.org:8443", "964126"}},
      {"other digits", words(0xbc, 0xac), {"https://files.example.org", "964127"}},
  };
  for (const Case& c : cases) {
    Outcome run = exchange(words(0xbc, 0xac), kChannel, c.receiverWords, c.receiverChannel);
    ASSERT_TRUE(run.senderError) << c.what;
    expectMismatch(*run.senderError, c.what);
    ASSERT_TRUE(run.receiverError) << c.what;
    expectMismatch(*run.receiverError, c.what);
    EXPECT_FALSE(run.senderSecret) << c.what;
    EXPECT_FALSE(run.receiverSecret) << c.what;
  }
}

// The server knows the digits, not the words. It runs the exchange with
// each side itself, guessing, and relays what it learns; both sides refuse.
TEST(Cpace, AManInTheMiddleWithAWrongGuessIsRefusedByBoth) {
  Secret real = words(0xbc, 0xac);
  Secret guess = words(0x01, 0x02);
  CpaceSender sender = CpaceSender::start(real, kChannel).value();
  // Toward the sender it plays the receiver; toward the receiver, the sender.
  CpaceReceiver fakeReceiver = CpaceReceiver::answer(guess, kChannel, sender.firstMessage()).value();
  CpaceSender fakeSender = CpaceSender::start(guess, kChannel).value();
  CpaceReceiver receiver = CpaceReceiver::answer(real, kChannel, fakeSender.firstMessage()).value();

  platform::Result<std::string> senderThird = sender.receive(fakeReceiver.secondMessage());
  ASSERT_FALSE(senderThird.ok());
  expectMismatch(senderThird.error(), "sender");

  // The fake sender cannot check the real receiver's tag, so it has no
  // confirmation of its own; it forwards what it can: a confirmation made
  // under its own guess, or the receiver's own tag reflected.
  platform::Result<std::string> fakeThird = fakeSender.receive(receiver.secondMessage());
  EXPECT_FALSE(fakeThird.ok());
  platform::Value second = platform::jsonDecode(receiver.secondMessage()).value();
  std::string reflected = "{\"cpace\":1,\"Ta\":\"" +
                          std::string(second.asDictionary().get("Tb").asString().view()) + "\"}";
  for (const std::string& forged : {reflected, std::string("{\"cpace\":1,\"Ta\":\"") + std::string(86, 'A') + "\"}"}) {
    CpaceReceiver again = CpaceReceiver::answer(real, kChannel, fakeSender.firstMessage()).value();
    platform::Status confirmed = again.confirm(forged);
    ASSERT_FALSE(confirmed.ok());
    expectMismatch(confirmed.error(), "receiver");
    EXPECT_FALSE(again.transferSecret());
  }
  EXPECT_FALSE(sender.transferSecret());
}

TEST(Cpace, OneExchangeAllowsOneAttempt) {
  Secret real = words(0xbc, 0xac);
  CpaceSender sender = CpaceSender::start(real, kChannel).value();
  CpaceReceiver wrong = CpaceReceiver::answer(words(0, 0), kChannel, sender.firstMessage()).value();
  CpaceReceiver right = CpaceReceiver::answer(real, kChannel, sender.firstMessage()).value();
  EXPECT_FALSE(sender.receive(wrong.secondMessage()).ok());
  // A right answer after a wrong one is too late: the guess was spent.
  platform::Result<std::string> late = sender.receive(right.secondMessage());
  ASSERT_FALSE(late.ok());
  expectMismatch(late.error(), "second attempt");
  EXPECT_FALSE(sender.transferSecret());
}

TEST(Cpace, MalformedMessagesAreRefused) {
  Secret real = words(0xbc, 0xac);
  CpaceSender sender = CpaceSender::start(real, kChannel).value();
  std::string zeros32(43, 'A');
  // The CPace draft's ristretto255 encoding that does not decode.
  std::string invalidPoint = "KzxrjE84AOeu9oZAJbTteb1ZkRfkJ8Qb1H2T1lS0pRw";
  struct Case {
    const char* what;
    std::string message;
  };
  Case firstMessages[] = {
      {"not JSON", "hello"},
      {"an array", "[1]"},
      {"version 2", "{\"cpace\":2,\"sid\":\"AAAAAAAAAAAAAAAAAAAAAA\",\"Ya\":\"" + zeros32 + "\"}"},
      {"no share", "{\"cpace\":1,\"sid\":\"AAAAAAAAAAAAAAAAAAAAAA\"}"},
      {"a short session id", "{\"cpace\":1,\"sid\":\"AAAA\",\"Ya\":\"" + zeros32 + "\"}"},
      {"padded Base64", "{\"cpace\":1,\"sid\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"Ya\":\"" + zeros32 + "\"}"},
      {"the identity as share", "{\"cpace\":1,\"sid\":\"AAAAAAAAAAAAAAAAAAAAAA\",\"Ya\":\"" + zeros32 + "\"}"},
      {"a share that is no element", "{\"cpace\":1,\"sid\":\"AAAAAAAAAAAAAAAAAAAAAA\",\"Ya\":\"" + invalidPoint + "\"}"},
  };
  for (const Case& c : firstMessages) {
    platform::Result<CpaceReceiver> receiver = CpaceReceiver::answer(real, kChannel, c.message);
    ASSERT_FALSE(receiver.ok()) << c.what;
    expectMismatch(receiver.error(), c.what);
  }
  std::string tag(86, 'A');
  Case secondMessages[] = {
      {"no tag", "{\"cpace\":1,\"Yb\":\"" + invalidPoint + "\"}"},
      {"the identity as share", "{\"cpace\":1,\"Yb\":\"" + zeros32 + "\",\"Tb\":\"" + tag + "\"}"},
      {"a share that is no element", "{\"cpace\":1,\"Yb\":\"" + invalidPoint + "\",\"Tb\":\"" + tag + "\"}"},
      {"its own share reflected", [&] {
         platform::Value first = platform::jsonDecode(sender.firstMessage()).value();
         return "{\"cpace\":1,\"Yb\":\"" + std::string(first.asDictionary().get("Ya").asString().view()) +
                "\",\"Tb\":\"" + tag + "\"}";
       }()},
  };
  for (const Case& c : secondMessages) {
    CpaceSender fresh = CpaceSender::start(real, kChannel).value();
    platform::Result<std::string> third = fresh.receive(c.message);
    ASSERT_FALSE(third.ok()) << c.what;
    expectMismatch(third.error(), c.what);
  }
}

}  // namespace
}  // namespace fv::e2e
