/*
 * Reads what a person enters as a key: a link whose fragment carries the link secret, a key typed
 * with its secret words, or a plain key to search. TypedKeyOpener turns typed words into the link
 * secret by asking the key server, either through a live exchange with the sending device or by
 * fetching a parked slot and opening it on a worker. TypedKeyGiver is the sending side: it draws
 * words, then either runs the exchange or seals a parked slot off the loop and stores it. Both
 * keep their state in a shared State that callbacks reach only through weak pointers, and a
 * cancelled or destroyed object drops every later answer.
 */
#include "transfer/session/SessionKeys.h"

#include <cctype>
#include <utility>
#include <vector>

#include "data/prefs/PrefValue.h"
#include "e2e/E2eError.h"
#include "e2e/KeySchedule.h"
#include "engine/BaseTask.h"
#include "engine/KeyExchangeTask.h"
#include "engine/KeySlotTask.h"
#include "engine/KeyText.h"
#include "engine/TaskDelegate.h"
#include "engine/TypedKeys.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Try.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/security/SecureMemory.h"

namespace fv {

namespace {

// Its mere presence in the text marks a key as typed, whatever the tokens.
constexpr std::string_view kMiddleDot = "\xC2\xB7";
constexpr std::string_view kKeyScheme = "ferrovanekey:";
// One text for both ways a fragment can fail: undecodable, or decoded to the wrong length.
constexpr const char* kDamagedLinkSecret = "The link's secret part (after '#') is damaged: copy the whole link again.";

// Every reading and conversation failure here is reported as a MalformedKey e2e error with a text
// for the person.
platform::Error keyError(std::string text) {
  return e2e::e2eError(e2e::E2eErrorCode::MalformedKey, std::move(text));
}

// Empty is false, so an empty token never passes; each char goes to the ctype test as unsigned,
// since a negative value is undefined for those functions.
bool allOf(std::string_view token, int (*test)(int)) {
  if (token.empty()) return false;
  for (unsigned char c : token)
    if (!test(c)) return false;
  return true;
}

// Whether `text` is a key typed with its words rather than a key alone:
// it has the middle dot, or digits come first and a word last. A plain key
// of digits and letters is one token ("ab12cd"), never digits then a word.
bool looksTyped(std::string_view text) {
  // Example without the dot: "482 913 apple river" splits into "482", "913", "apple", "river",
  // first all digits and last all letters, so typed; "123456" and "ab12cd" are single tokens, so
  // plain.
  if (text.find(kMiddleDot) != std::string_view::npos) return true;
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  // Runs of whitespace, hyphens, commas and periods all split tokens and never become tokens
  // themselves.
  auto separator = [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '-' || c == ',' || c == '.'; };
  while (at < text.size()) {
    while (at < text.size() && separator(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !separator(text[at])) ++at;
    if (at > start) tokens.push_back(text.substr(start, at - start));
  }
  return tokens.size() >= 2 && allOf(tokens.front(), std::isdigit) && allOf(tokens.back(), std::isalpha);
}

// A text of only whitespace comes back empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Only the text is lowercased, so `prefix` must already be lowercase, as kKeyScheme is.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// A link whose fragment holds the link secret.
platform::Result<EnteredKey> readLink(std::string_view text) {
  // Called only when readEnteredKey found a '#', so `hash` is never npos here.
  const std::size_t hash = text.find('#');
  EnteredKey entered;
  // The secret is read first: a damaged fragment fails before the key part is looked at.
  entered.linkSecret = FERRO_TRY(readLinkSecret(text.substr(hash + 1)));
  std::string_view rest = text.substr(0, hash);
  // The scheme is optional and matched in any case; example: kKeyScheme followed by "//ab12/"
  // leaves "ab12" once the slashes on both ends are gone.
  if (startsWithNoCase(rest, kKeyScheme)) {
    rest.remove_prefix(kKeyScheme.size());
    while (rest.starts_with("/")) rest.remove_prefix(1);
    while (rest.ends_with("/")) rest.remove_suffix(1);
  }
  entered.searched = normalizedKey(rest);
  // Also hit by a link with nothing before the '#'.
  if (entered.searched.empty()) return keyError("The link names no key: copy the whole link again.");
  return entered;
}

// Hears how a task ended: the last error report, then the end.
class EndReport : public TaskDelegate {
 public:
  explicit EndReport(std::function<void(DetailedState finished, std::optional<DetailedState> error)> ended)
      : ended_(std::move(ended)) {}
  // Keeps only the last Error before Finished; `ended_` is taken on the first Finished, so the
  // callback runs at most once, with no error when none was reported.
  void onNotify(TaskState state, DetailedState detailedState, const platform::Value&) override {
    if (state == TaskState::Error) error_ = detailedState;
    if (state == TaskState::Finished && ended_) std::exchange(ended_, nullptr)(detailedState, error_);
  }

 private:
  std::function<void(DetailedState, std::optional<DetailedState>)> ended_;
  std::optional<DetailedState> error_;
};

std::string noSuchKey(const std::string& digits) {
  return platform::format("No such key: %@.", e2e::formatLookedUp(digits));
}

// Why a server conversation about a key's words ended without them.
platform::Error conversationFailure(const std::string& digits, std::optional<DetailedState> error) {
  // Only a missing key gets its own text; any other error, or none, gets the generic retry text.
  if (error == DetailedState::ErrorNoExistKey) return keyError(noSuchKey(digits));
  return keyError("The key's words could not be checked with the server: try again.");
}

}  // namespace

platform::Result<e2e::Secret> readLinkSecret(std::string_view fragment) {
  std::optional<platform::Bytes> decoded = e2e::fromB64u(fragment);
  if (!decoded) return keyError(kDamagedLinkSecret);
  // The decoded bytes are zeroed once copied into the Secret, on the length failure path as well.
  e2e::Secret secret(platform::ByteView(decoded->data(), decoded->size()));
  platform::secureZero(*decoded);
  if (secret.size() != e2e::kLinkSecretSize)
    return keyError(kDamagedLinkSecret);
  return secret;
}

// Order: empty text fails, any '#' makes a link (even if the rest looks typed), then typed words,
// else a plain key to search.
platform::Result<EnteredKey> readEnteredKey(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return keyError("No key given.");
  if (text.find('#') != std::string_view::npos) return readLink(text);
  EnteredKey entered;
  if (looksTyped(text)) {
    auto typed = e2e::parseTypedKey(text);
    // The parser's own text is kept but reported as a MalformedKey error.
    if (!typed.ok()) return keyError(typed.error().localizedDescription());
    entered.searched = typed->lookedUp;
    entered.typed.emplace(std::move(*typed));
    return entered;
  }
  entered.searched = normalizedKey(text);
  return entered;
}

// --- The receiver's side -------------------------------------------------------------

struct TypedKeyOpener::State : std::enable_shared_from_this<TypedKeyOpener::State> {
  std::shared_ptr<KeyServerTask> task;
  std::shared_ptr<EndReport> report;
  Done done;
  bool cancelled = false;

  // Dropped after cancel or after a first answer: `done` is taken by std::exchange, so it runs at
  // most once.
  void answer(platform::Result<e2e::Secret> result) {
    if (cancelled || !done) return;
    std::exchange(done, nullptr)(std::move(result));
  }
};

TypedKeyOpener::TypedKeyOpener() : state_(std::make_shared<State>()) {}
// Cancelling on destruction sets the flag the callbacks check, so no answer reaches a caller that
// is gone.
TypedKeyOpener::~TypedKeyOpener() { cancel(); }

// The flag is set first, so a report arriving during the task's cancel is already dropped.
void TypedKeyOpener::cancel() {
  state_->cancelled = true;
  if (state_->task && !state_->task->isFinished()) (void)state_->task->cancel();
}

// `done` is stored before any task exists; every callback reaches State through `weak`, so it does
// nothing once the opener is gone.
void TypedKeyOpener::start(const std::string& serverUrl, const e2e::TypedKey& key, Done done) {
  state_->done = std::move(done);
  std::weak_ptr<State> weak = state_;
  const std::string digits = key.lookedUp;
  if (key.kind == e2e::KeyKind::DeviceToDevice) {
    // An empty slot shared with the report, because the report must exist before the exchange that
    // fills the slot.
    auto handed = std::make_shared<std::shared_ptr<HandedLinkSecret>>();
    state_->report = std::make_shared<EndReport>([weak, digits, handed](DetailedState, std::optional<DetailedState> error) {
      auto state = weak.lock();
      if (!state) return;
      // A secret handed over wins over any error reported; next comes the exchange's own failure,
      // then the server's refusal, then the generic failure.
      if (*handed)
        if (auto secret = (*handed)->take()) return state->answer(std::move(*secret));
      auto* exchange = dynamic_cast<KeyExchangeTask*>(state->task.get());
      if (exchange && exchange->failure()) return state->answer(*exchange->failure());
      // The server takes no exchange for a parked key, nor a second one
      // beside the one under way.
      if (error == DetailedState::ErrorSendKeyFailed)
        return state->answer(keyError(platform::format(
            "The key %@ is not open to two words now (a parked key has six; another device may be trying it): "
            "open its link instead.",
            e2e::formatLookedUp(digits))));
      state->answer(conversationFailure(digits, error));
    });
    auto exchange = receivingExchange(state_->report, serverUrl, key);
    if (!exchange.ok()) {
      // Posted rather than answered here, so `done` never runs inside start().
      platform::RunLoop::main()->post([weak, failure = exchange.error()] {
        if (auto state = weak.lock()) state->answer(failure);
      });
      return;
    }
    *handed = exchange->linkSecret;
    state_->task = exchange->task;
  } else {
    // A private copy of the words for the closure, which runs after start() returns; it is wiped
    // once openTypedParkedKey has been called.
    auto words = std::make_shared<e2e::TypedKey>(e2e::TypedKey{key.lookedUp, key.secretPart.copy(), key.kind});
    state_->report = std::make_shared<EndReport>(
        [weak, digits, serverUrl, words](DetailedState finished, std::optional<DetailedState> error) {
          auto state = weak.lock();
          if (!state) return;
          auto* slot = dynamic_cast<KeySlotTask*>(state->task.get());
          // Any end other than success, or a task that is not a KeySlotTask, ends without
          // fetching; a wrong key gets its own text.
          if (finished != DetailedState::FinishedSuccess || !slot) {
            if (error == DetailedState::ErrorWrongKey)
              return state->answer(keyError(platform::format(
                  "The key %@ has no words that open it: open its link instead.", e2e::formatLookedUp(digits))));
            return state->answer(conversationFailure(digits, error));
          }
          // Argon2id on a worker; the answer comes back on this loop.
          openTypedParkedKey(serverUrl, *words, slot->slot(), [weak](platform::Result<e2e::Secret> opened) {
            if (auto state = weak.lock()) state->answer(std::move(opened));
          });
          words->secretPart = e2e::Secret();
        });
    // Built with the digits only: this KeySlotTask fetches the parked slot.
    state_->task = BaseTask::create<KeySlotTask>(state_->report, digits);
  }
  // Both branches set the options before run().
  state_->task->setOptionValues(std::make_shared<PrefValue>());
  state_->task->run();
}

// --- The sender's side ----------------------------------------------------------------

struct TypedKeyGiver::State {
  std::shared_ptr<KeyServerTask> task;
  std::shared_ptr<EndReport> report;
  std::optional<std::string> typed;
  std::optional<platform::Error> failure;
  std::function<void()> changed;
  bool stopped = false;

  // Changes are told only while not stopped and only when a callback was given.
  void tell() {
    if (!stopped && changed) changed();
  }
};

TypedKeyGiver::TypedKeyGiver() : state_(std::make_shared<State>()) {}
TypedKeyGiver::~TypedKeyGiver() { cancel(); }

// Stays empty until the typed key can be used: right after the exchange starts, or after the
// server has kept a parked slot.
const std::optional<std::string>& TypedKeyGiver::typedKey() const { return state_->typed; }
const std::optional<platform::Error>& TypedKeyGiver::failure() const { return state_->failure; }

void TypedKeyGiver::cancel() {
  state_->stopped = true;
  if (state_->task && !state_->task->isFinished()) (void)state_->task->cancel();
}

// Failures here are only logged: typedKey() stays empty and `changed` is not called.
void TypedKeyGiver::start(const std::string& serverUrl, const std::string& digits, const e2e::Secret& linkSecret,
                          Kind kind, std::function<void()> changed) {
  state_->changed = std::move(changed);
  const e2e::KeyKind keyKind = kind == Kind::Parked ? e2e::KeyKind::TypedParked : e2e::KeyKind::DeviceToDevice;
  auto words = e2e::newSecretPart(keyKind);
  if (!words.ok()) {
    platform::log("no typed key for this send: its words could not be drawn");
    return;
  }
  auto key = std::make_shared<e2e::TypedKey>(e2e::TypedKey{digits, std::move(*words), keyKind});
  // Formatted now, while the words are intact; the parked path wipes them after sealing.
  const std::string typed = e2e::formatTypedKey(key->lookedUp, key->secretPart.view());
  std::weak_ptr<State> weak = state_;
  if (kind == Kind::DeviceToDevice) {
    // Only an exchange failure is told; an exchange that ends well changes nothing that the giver
    // reports.
    state_->report = std::make_shared<EndReport>([weak](DetailedState, std::optional<DetailedState>) {
      auto state = weak.lock();
      if (!state) return;
      auto* exchange = dynamic_cast<KeyExchangeTask*>(state->task.get());
      if (!exchange || !exchange->failure()) return;
      state->failure = exchange->failure();
      state->tell();
    });
    auto exchange = sendingExchange(state_->report, serverUrl, *key, linkSecret);
    if (!exchange.ok()) {
      platform::log("no typed key for this send: " + exchange.error().localizedDescription());
      return;
    }
    state_->task = std::move(*exchange);
    state_->task->setOptionValues(std::make_shared<PrefValue>());
    state_->task->run();
    // Set after run() without calling `changed`.
    state_->typed = typed;
    return;
  }
  // The seal takes a fraction of a second and 64 MiB: never on the loop.
  auto loop = platform::RunLoop::main();
  // Copied so the worker holds the secret after the caller's reference is gone; the copy and the
  // words are wiped as soon as the seal returns.
  auto secret = std::make_shared<e2e::Secret>(linkSecret.copy());
  // The loop counts the seal as in flight, as a connection: a run until the
  // typed key is kept is not told it has nothing to wait for.
  auto inFlight = std::make_shared<platform::RunLoop::Source>(loop->attachSource());
  platform::DispatchQueue::global()->async([loop, inFlight, weak, key, secret, serverUrl, typed]() mutable {
    auto sealed = std::make_shared<platform::Result<platform::Bytes>>(sealTypedParkedKey(serverUrl, *key, *secret));
    *secret = e2e::Secret();
    key->secretPart = e2e::Secret();
    // The source ends with the answer, on the loop (see openTypedParkedKey).
    loop->post([weak, sealed, inFlight = std::move(inFlight), digits = key->lookedUp, typed] {
      auto state = weak.lock();
      // A giver stopped or destroyed during the seal drops the result.
      if (!state || state->stopped) return;
      if (!sealed->ok()) {
        platform::log("no typed key for this send: " + sealed->error().localizedDescription());
        return;
      }
      // Only a slot the server kept makes the typed key visible; any other end is logged.
      state->report = std::make_shared<EndReport>([weak, typed](DetailedState finished, std::optional<DetailedState>) {
        auto state = weak.lock();
        if (!state) return;
        if (finished != DetailedState::FinishedSuccess) {
          platform::log("no typed key for this send: the server did not keep its slot");
          return;
        }
        state->typed = typed;
        state->tell();
      });
      // Built with the digits and the sealed bytes, so this KeySlotTask stores the slot; the
      // report is passed as a weak pointer and is kept alive by State.
      state->task = BaseTask::create<KeySlotTask>(std::weak_ptr<TaskDelegate>(state->report), digits,
                                                  std::move(**sealed));
      state->task->setOptionValues(std::make_shared<PrefValue>());
      state->task->run();
    });
  });
}

}  // namespace fv
