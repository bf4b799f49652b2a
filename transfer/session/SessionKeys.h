#pragma once
// The key of an end-to-end encrypted session, both ways, for the
// application's one transfer session:
//
//   receiving: readEnteredKey() reads what a person typed, pasted or
//              scanned (a plain key's digits, a typed key with its words, a
//              link with its secret in the fragment); a typed key's words
//              become the link secret through a TypedKeyOpener (the
//              exchange with the sender, or the parked key's slot).
//   sending:   a TypedKeyGiver offers the typed form of a sent key beside
//              its link: device to device at once (the exchange through the
//              server's mailbox, which completes only for a receiver who
//              types the words right), parked once the link secret sealed
//              under six words is stored with the key.
//
// Easy to get wrong: the secret part never goes to the server. `searched`
// is what the key search may send; the words and the link secret stay here.
// A failed exchange is final: a new key is made, never the same one run
// again. Main thread only; the Argon2id work runs on a worker and answers
// on the main loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "e2e/Keys.h"
#include "e2e/Secret.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"

namespace fv {

class KeyServerTask;

struct EnteredKey {
  // What the key search sends: the digits, or a link without its fragment.
  std::string searched;
  // A key typed with its words; its link secret comes from a TypedKeyOpener.
  std::optional<e2e::TypedKey> typed;
  // A link's secret, from its fragment.
  std::optional<e2e::Secret> linkSecret;
};

// Reads a key as a person gives it: "964 126" (a plain key, or the digits
// alone of an encrypted one, which the download refuses in words), "964 126
// · plum orbit" in any case and spacing, a parked key's six words, or a
// link ("https://server/r/964126#...", "ferrovanekey://964126#...") whose
// fragment must be the 22 characters of a link secret. The error says, in
// words a person reads, what could not be read.
platform::Result<EnteredKey> readEnteredKey(std::string_view text);
// The link secret of a link's fragment (the text after its '#'): exactly
// the 22 characters of one, or the error a person reads for a link cut
// short or damaged.
platform::Result<e2e::Secret> readLinkSecret(std::string_view fragment);

// The link secret of a typed key: its exchange with the sender (device to
// device), or its slot fetched and opened with its words (parked). Cancel
// or going away ends the server conversation and drops the answer.
class TypedKeyOpener {
 public:
  using Done = std::function<void(platform::Result<e2e::Secret>)>;

  TypedKeyOpener();
  ~TypedKeyOpener();
  TypedKeyOpener(const TypedKeyOpener&) = delete;
  TypedKeyOpener& operator=(const TypedKeyOpener&) = delete;

  // `done` is called once on the main loop, unless cancelled first.
  void start(const std::string& serverUrl, const e2e::TypedKey& key, Done done);
  void cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The typed form of a sent key, offered beside its link.
class TypedKeyGiver {
 public:
  enum class Kind { DeviceToDevice, Parked };

  TypedKeyGiver();
  ~TypedKeyGiver();
  TypedKeyGiver(const TypedKeyGiver&) = delete;
  TypedKeyGiver& operator=(const TypedKeyGiver&) = delete;

  // Draws the words for `digits` and hands `linkSecret` to whoever types
  // them. `changed` is called on the main loop when typedKey() or failure()
  // changed (never from within start()).
  void start(const std::string& serverUrl, const std::string& digits, const e2e::Secret& linkSecret, Kind kind,
             std::function<void()> changed);
  void cancel();

  // "964 126 · plum orbit": at once device to device; parked, once the
  // server keeps the key's slot. None before, and when it cannot be offered.
  const std::optional<std::string>& typedKey() const;
  // Why the typed key failed: the exchange refused the other side's words
  // (or the other side refused these); the send ends. None otherwise.
  const std::optional<platform::Error>& failure() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace fv
