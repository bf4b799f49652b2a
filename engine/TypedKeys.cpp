/*
 * Turns typed keys into transfers of the link secret: device-to-device keys become
 * KeyExchangeTasks whose Party callbacks run the CPace messages, and typed parked keys are sealed
 * into or opened from a slot keyed by the words. Every flow first goes through channelOf, which
 * checks the key's kind and binds the server's canonical origin with the key's looked-up value.
 * Exchange state lives in a shared side object captured by the callbacks. Words and secrets are
 * overwritten with empty Secrets as soon as their step has used them, whether that step succeeded
 * or failed. Opening a slot runs on a global queue and answers on the caller's run loop.
 */
#include "engine/TypedKeys.h"

#include "e2e/Cpace.h"
#include "e2e/E2eError.h"
#include "e2e/KeySchedule.h"
#include "e2e/LinkHandOver.h"
#include "engine/BaseTask.h"
#include "platform/core/Try.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

namespace {

// Every wrong or out-of-order step ends as this same KeyMismatch error, which is also given to
// each task as its failure.
platform::Error keyMismatch() { return e2e::e2eError(e2e::E2eErrorCode::KeyMismatch, e2e::kKeyMismatchText); }

platform::Result<e2e::CpaceChannel> channelOf(const std::string& serverUrl, const e2e::TypedKey& key,
                                              e2e::KeyKind kind) {
  // A key of the other kind is MalformedKey, and the text names the word count the expected kind
  // has.
  if (key.kind != kind) {
    return e2e::e2eError(e2e::E2eErrorCode::MalformedKey, kind == e2e::KeyKind::DeviceToDevice
                                                               ? "A device-to-device key has 2 words."
                                                               : "A typed parked key has 6 words.");
  }
  // FERRO_TRY returns early with the origin's error when serverUrl has no origin.
  std::string origin = FERRO_TRY(e2e::canonicalOrigin(serverUrl));
  return e2e::CpaceChannel{std::move(origin), key.lookedUp};
}

// What one side of an exchange holds between its messages: the words and
// the exchange's state, wiped as soon as the side is done with them.
struct SenderSide {
  e2e::Secret words;
  e2e::Secret linkSecret;
  e2e::CpaceChannel channel;
  std::optional<e2e::CpaceSender> cpace;
};

// `out` is shared with the caller through ReceivingExchange, so the handed secret outlives the
// task's callback.
struct ReceiverSide {
  e2e::Secret words;
  e2e::CpaceChannel channel;
  std::optional<e2e::CpaceReceiver> cpace;
  std::shared_ptr<HandedLinkSecret> out;
};

}  // namespace

platform::Result<std::shared_ptr<KeyExchangeTask>> sendingExchange(std::weak_ptr<TaskDelegate> delegate,
                                                                   const std::string& serverUrl,
                                                                   const e2e::TypedKey& key,
                                                                   const e2e::Secret& linkSecret) {
  e2e::CpaceChannel channel = FERRO_TRY(channelOf(serverUrl, key, e2e::KeyKind::DeviceToDevice));
  auto side = std::make_shared<SenderSide>(
      SenderSide{key.secretPart.copy(), linkSecret.copy(), std::move(channel), std::nullopt});
  KeyExchangeTask::Party party;
  // The sender speaks first; its words are dropped right after start, whether or not start
  // succeeded, so they cannot be used twice.
  party.opening = [side]() -> platform::Result<std::string> {
    auto started = e2e::CpaceSender::start(side->words, side->channel);
    side->words = e2e::Secret();
    if (!started.ok()) return started.error();
    side->cpace.emplace(std::move(*started));
    return side->cpace->firstMessage();
  };
  party.answer = [side](int step, std::string_view message) -> platform::Result<std::optional<std::string>> {
    // The sender answers only step 2 and only once: after the state is reset, a repeated message
    // ends as mismatch.
    if (step != 2 || !side->cpace) return keyMismatch();
    auto third = e2e::handOverMessage(*side->cpace, message, side->linkSecret, side->channel);
    // State and link secret are wiped before the result is checked, so a failed hand-over leaves
    // nothing to run again.
    side->cpace.reset();
    side->linkSecret = e2e::Secret();
    if (!third.ok()) return third.error();
    return std::optional<std::string>(std::move(*third));
  };
  return BaseTask::create<KeyExchangeTask>(std::move(delegate), KeyExchangeTask::Role::sender, key.lookedUp,
                                           std::move(party), keyMismatch());
}

platform::Result<ReceivingExchange> receivingExchange(std::weak_ptr<TaskDelegate> delegate,
                                                      const std::string& serverUrl, const e2e::TypedKey& key) {
  e2e::CpaceChannel channel = FERRO_TRY(channelOf(serverUrl, key, e2e::KeyKind::DeviceToDevice));
  auto out = std::make_shared<HandedLinkSecret>();
  auto side =
      std::make_shared<ReceiverSide>(ReceiverSide{key.secretPart.copy(), std::move(channel), std::nullopt, out});
  KeyExchangeTask::Party party;
  party.answer = [side](int step, std::string_view message) -> platform::Result<std::optional<std::string>> {
    // Step 1 is taken only while words remain and no state exists; once the words are cleared, a
    // second step-1 message falls to the mismatch below.
    if (step == 1 && !side->cpace && !side->words.empty()) {
      auto answered = e2e::CpaceReceiver::answer(side->words, side->channel, message);
      side->words = e2e::Secret();
      if (!answered.ok()) return answered.error();
      side->cpace.emplace(std::move(*answered));
      return std::optional<std::string>(side->cpace->secondMessage());
    }
    if (step != 3 || !side->cpace) return keyMismatch();
    auto linkSecret = e2e::takeHandedLink(*side->cpace, message, side->channel);
    side->cpace.reset();
    if (!linkSecret.ok()) return linkSecret.error();
    // The secret lands in `out` before an empty answer returns; the empty optional means no
    // further message is sent.
    side->out->put(std::move(*linkSecret));
    return std::optional<std::string>();
  };
  auto task = BaseTask::create<KeyExchangeTask>(std::move(delegate), KeyExchangeTask::Role::receiver, key.lookedUp,
                                                std::move(party), keyMismatch());
  return ReceivingExchange{std::move(task), std::move(out)};
}

platform::Result<platform::Bytes> sealTypedParkedKey(const std::string& serverUrl, const e2e::TypedKey& key,
                                                      const e2e::Secret& linkSecret) {
  e2e::CpaceChannel channel = FERRO_TRY(channelOf(serverUrl, key, e2e::KeyKind::TypedParked));
  // The slot key binds the words to the same origin and looked-up value that the seal binds again.
  e2e::Secret slotKey = FERRO_TRY(e2e::slotKey(key.secretPart, channel.origin, channel.lookedUp));
  return e2e::sealSlot(slotKey, linkSecret, channel.origin, channel.lookedUp);
}

void openTypedParkedKey(const std::string& serverUrl, const e2e::TypedKey& key, platform::Bytes slot,
                        std::function<void(platform::Result<e2e::Secret>)> done) {
  // The loop is captured on the calling thread so `done` runs there; even an early failure is
  // posted rather than called inline.
  auto loop = platform::RunLoop::current();
  auto channel = channelOf(serverUrl, key, e2e::KeyKind::TypedParked);
  if (!channel.ok()) {
    auto failure = channel.error();
    loop->post([done = std::move(done), failure] { done(failure); });
    return;
  }
  // The words are copied into a shared Secret so the worker can wipe its copy once the slot key is
  // derived.
  auto words = std::make_shared<e2e::Secret>(key.secretPart.copy());
  // The loop waits for the answer as for a connection in flight: a caller
  // that runs it until the answer comes is not told it has nothing to do.
  auto inFlight = std::make_shared<platform::RunLoop::Source>(loop->attachSource());
  platform::DispatchQueue::global()->async(
      [loop, inFlight, done = std::move(done), words, channel = std::move(*channel), slot = std::move(slot)]() mutable {
        // When the key derivation fails, FERRO_TRY returns that error from the lambda and openSlot
        // is skipped.
        auto opened = [&]() -> platform::Result<e2e::Secret> {
          e2e::Secret slotKey = FERRO_TRY(e2e::slotKey(*words, channel.origin, channel.lookedUp));
          return e2e::openSlot(slotKey, slot, channel.origin, channel.lookedUp);
        }();
        *words = e2e::Secret();
        // The result is held in a shared_ptr so the posted lambda, which captures by copy, can
        // move it into `done`.
        auto result = std::make_shared<platform::Result<e2e::Secret>>(std::move(opened));
        // The source goes with the answer, on the loop: let go here, on the
        // worker, it could end after the loop last looked, and a loop run
        // on a test's manual clock would wait for it for ever.
        loop->post([done, result, inFlight = std::move(inFlight)] { done(std::move(*result)); });
      });
}

}  // namespace fv
