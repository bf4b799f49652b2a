/*
 * Offers a typed key beside a send's link, and on a receive gets the link secret back from typed
 * words. On a send, `TypedKeyOffer::start` draws the words. Device to device, it starts the
 * exchange task and prints the key at once. Parked, it seals the link secret on a global worker
 * and posts the result to the run loop, where a `KeySlotTask` stores it; `poll` and `finishParked`
 * then print the key or say why there is none. A shared `State` lets the posted work run after the
 * offer is gone, and `stop` marks it stopped. On a receive, `linkSecretByWords` runs one
 * `WordsTrial` path chosen by key kind.
 */
#include "app/command/TypedKeyWords.h"

#include <cctype>
#include <utility>

#include "app/command/CommandOutput.h"
#include "app/command/FailureText.h"
#include "app/command/RunTask.h"
#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefValue.h"
#include "e2e/KeySchedule.h"
#include "engine/KeySlotTask.h"
#include "engine/TypedKeys.h"
#include "platform/core/Strings.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/security/SecureMemory.h"

namespace fv::command {

// The fragment must decode as base64url or there is no secret; the decoded buffer is zeroed once
// the `Secret` is built from it, so the raw bytes do not stay in the heap.
std::optional<e2e::Secret> linkSecretOf(const EncryptedSend& encrypted) {
  std::optional<platform::Bytes> decoded = e2e::fromB64u(encrypted.fragment());
  if (!decoded) return std::nullopt;
  e2e::Secret secret(platform::ByteView(decoded->data(), decoded->size()));
  platform::secureZero(std::span<std::uint8_t>(*decoded));
  return secret;
}

void TypedKeyOffer::start(const std::string& digits, const EncryptedSend& encrypted) {
  // `started_` makes start run once per offer; any later call does nothing.
  if (started_) return;
  started_ = true;
  const e2e::KeyKind kind = parked_ ? e2e::KeyKind::TypedParked : e2e::KeyKind::DeviceToDevice;
  auto words = e2e::newSecretPart(kind);
  auto linkSecret = linkSecretOf(encrypted);
  // A failure to draw words or to read the link secret starts nothing and leaves the receiver only
  // the link.
  if (!words.ok() || !linkSecret) return notOffered("its words could not be drawn");
  e2e::TypedKey key{digits, std::move(*words), kind};
  const std::string serverUrl = PrefManager::getApiServer();
  // Device to device, the key is said as soon as the exchange starts, without waiting for a
  // receiver.
  if (!parked_) {
    auto exchange = sendingExchange(state_->report, serverUrl, key, *linkSecret);
    if (!exchange.ok()) return notOffered(platform::toLowerAscii(exchange.error().localizedDescription()));
    state_->task = std::move(*exchange);
    state_->task->setOptionValues(std::make_shared<PrefValue>());
    state_->task->run();
    say(key);
    return;
  }
  // The seal takes a fraction of a second and 64 MiB: never on the loop.
  state_->typed = formatTypedKey(key);
  auto loop = platform::RunLoop::current();
  // Shared so both lambdas can hold it; the posted answer is what lets it go.
  auto inFlight = std::make_shared<platform::RunLoop::Source>(loop->attachSource());
  // Key and secret go into a shared pair because the worker runs after this call returns.
  auto sealing = std::make_shared<std::pair<e2e::TypedKey, e2e::Secret>>(std::move(key), std::move(*linkSecret));
  platform::DispatchQueue::global()->async([loop, inFlight, sealing, serverUrl, state = state_]() mutable {
    auto sealed = std::make_shared<platform::Result<platform::Bytes>>(
        sealTypedParkedKey(serverUrl, sealing->first, sealing->second));
    // The link secret is emptied as soon as the seal is done, so the worker's copy does not
    // outlive its use.
    sealing->second = e2e::Secret();
    // The source ends with the answer, on the loop (see openTypedParkedKey).
    loop->post([state, sealed, inFlight = std::move(inFlight), digits = sealing->first.lookedUp] {
      // A stopped offer drops the result: no slot task is started.
      if (state->stopped) return;
      if (!sealed->ok()) {
        // Kept lowercased for `poll`, which says it in the not-offered message.
        state->sealFailure = platform::toLowerAscii(sealed->error().localizedDescription());
        return;
      }
      // The shared report is what `poll` reads to know whether the slot was stored.
      state->task = BaseTask::create<KeySlotTask>(state->report, digits, std::move(**sealed));
      state->task->setOptionValues(std::make_shared<PrefValue>());
      state->task->run();
    });
  });
}

bool TypedKeyOffer::refused() const {
  // A task that is not a `KeyExchangeTask` gives a null cast, so `refused` is false.
  auto* exchange = dynamic_cast<KeyExchangeTask*>(state_->task.get());
  return exchange && exchange->isFinished() && exchange->failure();
}

bool TypedKeyOffer::settleExchange(const CommandOptions& options) {
  // Parked, or never started: nothing to wait for.
  if (parked_ || !state_->task) return refused();
  // Waits at most `kExchangeGrace`, or less if the exchange finishes or the command is
  // interrupted.
  platform::RunLoop::current()->runUntil(
      [&] { return state_->task->isFinished() || (options.interrupted && *options.interrupted); },
      kExchangeGrace);
  return refused();
}

void TypedKeyOffer::poll() {
  // `said_` keeps the outcome to one message, however often `poll` is called.
  if (!parked_ || !started_ || said_) return;
  if (!state_->sealFailure.empty()) {
    said_ = true;
    return notOffered(state_->sealFailure);
  }
  // No failure and no finished task yet: a later `poll` tries again.
  if (!state_->task || !state_->task->isFinished()) return;
  said_ = true;
  // Any other result, including a report with no finish, counts as not kept.
  if (state_->report->finished == DetailedState::FinishedSuccess) {
    out_ << "typed key: " << state_->typed << std::endl;
  } else {
    notOffered("the server did not keep it");
  }
}

void TypedKeyOffer::finishParked(const CommandOptions& options) {
  if (!parked_ || !started_) return;
  // No time limit here: only a seal failure, a finished task or an interrupt ends the wait.
  platform::RunLoop::current()->runUntil([&] {
    return !state_->sealFailure.empty() || (state_->task && state_->task->isFinished()) ||
           (options.interrupted && *options.interrupted);
  });
  poll();
}

void TypedKeyOffer::stop() {
  state_->stopped = true;
  // `stopped` is set first so an answer posted later starts no task.
  if (state_->task && !state_->task->isFinished()) (void)state_->task->cancel();
}

std::string TypedKeyOffer::formatTypedKey(const e2e::TypedKey& key) {
  return e2e::formatTypedKey(key.lookedUp, key.secretPart.view());
}

void TypedKeyOffer::say(const e2e::TypedKey& key) {
  out_ << "typed key: " << formatTypedKey(key) << std::endl;
}

void TypedKeyOffer::notOffered(const std::string& why) {
  err_ << "no typed key for this send (" << why << "): give the receiver the link" << std::endl;
}

bool looksTyped(std::string_view text) {
  // The UTF-8 middle dot alone marks typed text.
  if (text.find("\xC2\xB7") != std::string_view::npos) return true;  // the middle dot
  std::size_t digits = 0;
  std::size_t i = 0;
  // Walks the leading run of digits and spaces, counting only the digits.
  for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ' '); ++i)
    if (text[i] != ' ') ++digits;
  // For "964 126 plum orbit" the walk stops at 'p' with i = 8 and six digits counted, so it is
  // typed when `kLookedUpDigits` is six. "964 126" alone fails because nothing follows.
  return digits == e2e::kLookedUpDigits && i > 0 && text[i - 1] == ' ' && i < text.size() &&
         std::isalpha(static_cast<unsigned char>(text[i]));
}

namespace {

// One try of a typed key's words for its link secret, and what is said of
// it: a failure on `err`, the exit code in `ended`.
class WordsTrial {
 public:
  // Holds references to key, options, server, err and ended, so it must not outlive the call that
  // builds it; the server URL is read once.
  WordsTrial(const e2e::TypedKey& key, const CommandOptions& options, ServerChoice& server, std::ostream& out,
             std::ostream& err, ExitCode& ended)
      : key_(key),
        options_(options),
        server_(server),
        err_(err),
        ended_(ended),
        serverUrl_(PrefManager::getApiServer()),
        shown_(e2e::formatLookedUp(key.lookedUp)),
        printer_(std::make_shared<ProgressPrinter>(out, false)) {}

  // Device to device: the exchange with the sender (run once: a failed one
  // kills the key).
  std::optional<e2e::Secret> byExchange() {
    // An exchange that cannot even be built is a usage error.
    auto exchange = receivingExchange(printer_, serverUrl_, key_);
    if (!exchange.ok()) {
      err_ << exchange.error().localizedDescription() << std::endl;
      ended_ = ExitCode::Usage;
      return std::nullopt;
    }
    // The secret is taken if the exchange handed one over, even when the run was interrupted.
    const Outcome outcome = runTask(*exchange->task, *printer_, options_, std::make_shared<PrefValue>());
    if (auto secret = exchange->linkSecret->take()) {
      server_.answered();
      return secret;
    }
    // A failure during an interrupted run is not reported here; `failed` says "cancelled" instead.
    if (const auto& failure = exchange->task->failure(); failure && !outcome.interrupted) {
      server_.answered();
      err_ << failure->localizedDescription() << std::endl;
      return std::nullopt;
    }
    // The server takes no exchange for a parked key, nor a second one
    // beside the one under way.
    if (!outcome.interrupted && outcome.error == DetailedState::ErrorSendKeyFailed) {
      server_.answered();
      err_ << "the key " << shown_
           << " is not open to two words now (a parked key has six; another device may be trying it): "
              "open its link instead"
           << std::endl;
      return std::nullopt;
    }
    // Anything else is worded by `failed` from the task's outcome.
    return failed(outcome, *exchange->task);
  }

  // Parked: the slot its sender stored, opened by the words.
  std::optional<e2e::Secret> bySlot() {
    // The slot is looked up by the digits alone; the words never go with it.
    auto fetching = BaseTask::create<KeySlotTask>(printer_, key_.lookedUp);
    const Outcome outcome = runTask(*fetching, *printer_, options_, std::make_shared<PrefValue>());
    if (outcome.finished != DetailedState::FinishedSuccess) {
      // The server refusing the key gets its own advice, since opening by link still works.
      if (outcome.error == DetailedState::ErrorWrongKey) {
        server_.answered();
        err_ << "the key " << shown_ << " has no words that open it: open its link instead" << std::endl;
        return std::nullopt;
      }
      return failed(outcome, *fetching);
    }
    server_.answered();
    // Argon2id on a worker; the answer comes back on this loop.
    std::optional<platform::Result<e2e::Secret>> opened;
    // The callback writes into a local, which stays alive because the wait below has no limit and
    // returns only once it is set.
    openTypedParkedKey(serverUrl_, key_, fetching->slot(),
                       [&opened](platform::Result<e2e::Secret> result) { opened.emplace(std::move(result)); });
    platform::RunLoop::current()->runUntil([&] { return opened.has_value(); });
    if (!opened->ok()) {
      err_ << opened->error().localizedDescription() << std::endl;
      return std::nullopt;
    }
    return std::move(**opened);
  }

 private:
  // The task that was to give the secret ended without it, or was
  // interrupted.
  std::optional<e2e::Secret> failed(const Outcome& outcome, const BaseTask& task) {
    // Only an interrupt sets its own exit code; every other failure keeps the one the caller
    // preset.
    if (outcome.interrupted) {
      err_ << "cancelled" << std::endl;
      ended_ = ExitCode::Interrupted;
      return std::nullopt;
    }
    // A detailed error, when present, is preferred over the finish state.
    const DetailedState reason = outcome.error.value_or(outcome.finished);
    // A missing key still counts as the server answering.
    if (reason == DetailedState::ErrorNoExistKey) {
      server_.answered();
      err_ << "no such key: " << shown_ << std::endl;
    } else {
      err_ << failureText(reason, task) << std::endl;
    }
    return std::nullopt;
  }

  const e2e::TypedKey& key_;
  const CommandOptions& options_;
  ServerChoice& server_;
  std::ostream& err_;
  ExitCode& ended_;
  const std::string serverUrl_;
  const std::string shown_;
  std::shared_ptr<ProgressPrinter> printer_;
};

}  // namespace

std::optional<e2e::Secret> linkSecretByWords(const e2e::TypedKey& key, const CommandOptions& options,
                                             ServerChoice& server, std::ostream& out, std::ostream& err,
                                             ExitCode& ended) {
  // Preset so that every path returning none without its own code ends as `Failed`.
  ended = ExitCode::Failed;
  WordsTrial trial(key, options, server, out, err, ended);
  // Every kind other than `DeviceToDevice` is opened from its stored slot.
  return key.kind == e2e::KeyKind::DeviceToDevice ? trial.byExchange() : trial.bySlot();
}

}  // namespace fv::command
