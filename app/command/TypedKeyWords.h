#pragma once
// A key's typed form, its digits and a secret part of words
// ("964 126 · plum orbit"): offered by a send beside its link, and read by a
// receive, which gets the link secret by them.
//
// Easy to get wrong: the words are a secret; they never go to the server in
// clear, and a device-to-device exchange is run once (a wrong guess kills
// the key).

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/TransferCommand.h"
#include "app/command/ServerChoice.h"
#include "e2e/Keys.h"
#include "e2e/Secret.h"
#include "engine/EncryptedContent.h"
#include "engine/KeyServerTask.h"
#include "engine/TaskDelegate.h"
#include "platform/core/Clock.h"

namespace fv::command {

// How a task the command runs beside its main one ended.
class FinishReport : public TaskDelegate {
 public:
  void onNotify(TaskState state, DetailedState detailedState, const platform::Value&) override {
    if (state == TaskState::Finished) finished = detailedState;
  }
  std::optional<DetailedState> finished;
};

// The link secret of an encrypted send, as the typed key hands it over.
std::optional<e2e::Secret> linkSecretOf(const EncryptedSend& encrypted);

// The typed form of a sent key ("964 126 · plum orbit"), offered beside
// its link: words drawn once the server gave the digits, and what hands the
// link secret to whoever types them. Device to device, the exchange through
// the server's mailbox, which only completes if a receiver types the key (a
// receiver who opens the link never takes part in it). Parked, the link
// secret sealed under six words (Argon2id, on a worker) and stored with the
// key before the typed key is shown: a typed key that is shown opens.
class TypedKeyOffer {
 public:
  TypedKeyOffer(std::ostream& out, std::ostream& err, bool parked)
      : out_(out), err_(err), parked_(parked), state_(std::make_shared<State>()) {}
  TypedKeyOffer(const TypedKeyOffer&) = delete;
  TypedKeyOffer& operator=(const TypedKeyOffer&) = delete;
  ~TypedKeyOffer() { stop(); }

  void start(const std::string& digits, const EncryptedSend& encrypted);

  // Whether the exchange refused the other side's key (or heard that the
  // other side refused this one's): the send ends.
  bool refused() const;
  // A device-to-device send that ended otherwise waits a little for its
  // exchange's end: a refused key kills the key on the server, which the
  // transfer may hear of before the exchange does.
  bool settleExchange(const CommandOptions& options);
  // Parked: the typed key is said once its slot is stored, or why there is
  // none; called as the send goes on.
  void poll();
  // A parked send that ended before its slot was stored waits for it (the
  // worker and the one request end by themselves).
  void finishParked(const CommandOptions& options);
  void stop();

 private:
  // What the posted work shares with the command; the command may be gone
  // when it runs.
  struct State {
    std::shared_ptr<FinishReport> report = std::make_shared<FinishReport>();
    std::shared_ptr<KeyServerTask> task;
    std::string typed;
    std::string sealFailure;
    bool stopped = false;
  };
  static constexpr platform::Duration kExchangeGrace{10.0};

  static std::string formatTypedKey(const e2e::TypedKey& key);
  void say(const e2e::TypedKey& key);
  void notOffered(const std::string& why);

  std::ostream& out_;
  std::ostream& err_;
  const bool parked_;
  bool started_ = false;
  bool said_ = false;
  std::shared_ptr<State> state_;
};

// Whether `text` is a key typed with its words ("964 126 · plum orbit", or
// the words after the digits with spaces) rather than a key alone.
bool looksTyped(std::string_view text);

// The link secret the words of a typed key get: by the exchange with its
// sender (device to device; a failed exchange kills the key, so it is run
// once), or by opening the slot its sender stored (parked). None, with the
// reason said on `err` and the exit code in `ended`, when they get none.
std::optional<e2e::Secret> linkSecretByWords(const e2e::TypedKey& key, const CommandOptions& options,
                                             ServerChoice& server, std::ostream& out, std::ostream& err,
                                             ExitCode& ended);

}  // namespace fv::command
