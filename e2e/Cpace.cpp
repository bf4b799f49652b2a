/*
 * Runs the three-message CPace exchange on libsodium: SHA-512 and ristretto255 for the generator,
 * shares and intermediate key, HMAC-SHA-512 for the confirmation tags, and JSON messages. The
 * sender draws sid and scalar and sends sid and Ya. The receiver derives the same generator from
 * password, channel and sid, answers with Yb and its tag, and keeps the tag it expects back; the
 * sender checks that tag and answers with its own. Both sides put Ya with "sender" before Yb with
 * "receiver" in the intermediate key, so their keys agree, and each side's done_ flag allows one
 * attempt.
 */
#include "e2e/Cpace.h"

#include <sodium.h>

#include "e2e/E2eError.h"
#include "e2e/KeySchedule.h"
#include "e2e/Sodium.h"
#include "platform/core/Json.h"
#include "platform/core/Try.h"
#include "platform/security/Random.h"

namespace fv::e2e {

using platform::ByteView;
using platform::Bytes;
using platform::Result;
using platform::Value;

namespace {

constexpr std::string_view kDsi = "CPaceRistretto255";
constexpr std::string_view kDsiIsk = "CPaceRistretto255_ISK";
constexpr std::string_view kMacLabel = "CPaceMac";
constexpr std::string_view kChannelLabel = "ferrovane-e2e v1 cpace";
constexpr std::string_view kSenderData = "sender";
constexpr std::string_view kReceiverData = "receiver";
constexpr std::size_t kHashBlock = 128;

// Every failure below returns this one error, whatever check failed.
platform::Error mismatch() { return e2eError(E2eErrorCode::KeyMismatch, kKeyMismatchText); }

// The members of a message, each decoded and of its length; nothing for
// anything else.
std::optional<std::vector<Bytes>> readMessage(std::string_view text,
                                              std::initializer_list<std::pair<const char*, std::size_t>> members) {
  // The message must be a JSON object with "cpace" set to 1. Members come back in the order asked,
  // each decoded with fromB64u to exactly its size. One member that is missing, or of the wrong
  // type or length, rejects the whole message.
  Result<Value> parsed = platform::jsonDecode(text, platform::JsonReadOptions({}, 2));
  if (!parsed.ok() || !parsed->isDictionary()) return std::nullopt;
  const platform::Dictionary& object = parsed->asDictionary();
  const Value* version = object.find("cpace");
  if (!version || !version->isInt() || version->asInt() != 1) return std::nullopt;
  std::vector<Bytes> out;
  for (auto [name, size] : members) {
    const Value* member = object.find(name);
    if (!member || !member->isString()) return std::nullopt;
    std::optional<Bytes> bytes = fromB64u(member->asString().view());
    if (!bytes || bytes->size() != size) return std::nullopt;
    out.push_back(std::move(*bytes));
  }
  return out;
}

std::string writeMessage(std::initializer_list<std::pair<const char*, ByteView>> members) {
  platform::Dictionary object;
  object.set("cpace", Value(1));
  for (auto [name, bytes] : members) object.set(name, Value(b64u(bytes)));
  return platform::jsonEncode(Value(std::move(object))).value();
}

Secret sha512Of(std::initializer_list<ByteView> parts) {
  Secret out(crypto_hash_sha512_BYTES);
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  for (ByteView part : parts) crypto_hash_sha512_update(&state, part.data(), part.size());
  crypto_hash_sha512_final(&state, out.data());
  // The hash state is wiped, since it held the secret input.
  sodium_memzero(&state, sizeof state);
  return out;
}

Secret hmacSha512(const Secret& key, ByteView data) {
  Secret out(crypto_auth_hmacsha512_BYTES);
  crypto_auth_hmacsha512_state state;
  crypto_auth_hmacsha512_init(&state, key.view().data(), key.size());
  crypto_auth_hmacsha512_update(&state, data.data(), data.size());
  crypto_auth_hmacsha512_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

struct Keys {
  Secret macKey;
  Secret transferSecret;
};

Keys keysOf(ByteView sid, const Secret& k, ByteView ya, ByteView yb) {
  Secret isk = cpace::intermediateKey(sid, k, ya, kSenderData, yb, kReceiverData);
  // The MAC key is SHA-512 over the label, sid and ISK; the transfer secret comes from the same
  // sid and ISK.
  return {sha512Of({kMacLabel, sid, isk.view()}), transferSecretFromPake(sid, isk)};
}

Bytes share(const Secret& scalar, ByteView generator) {
  Bytes point(crypto_core_ristretto255_BYTES);
  // The generator is a valid element and the scalar is below the order and
  // not zero (randomScalar), so this cannot fail but for a zero scalar.
  if (crypto_scalarmult_ristretto255(point.data(), scalar.view().data(), generator.data()) != 0) {
    throw std::invalid_argument("CPace: the scalar is zero");
  }
  return point;
}

}  // namespace

namespace cpace {

Bytes channelIdentifier(const CpaceChannel& channel) {
  return lvCat({kChannelLabel, channel.origin, channel.lookedUp});
}

Bytes generatorString(ByteView prs, ByteView ci, ByteView sid) {
  Bytes lengthOfPrs;
  appendWithLength(lengthOfPrs, prs);
  Bytes lengthOfDsi;
  appendWithLength(lengthOfDsi, kDsi);
  // used counts one byte plus the length-prefixed prs and DSI, and zpad fills the rest of a
  // 128-byte SHA-512 block. For example, a used of 60 gives 68 zeros, and a used of 128 or more
  // gives none.
  std::size_t used = 1 + lengthOfPrs.size() + lengthOfDsi.size();
  std::size_t zpad = used < kHashBlock ? kHashBlock - used : 0;
  platform::secureZero(lengthOfPrs);
  Bytes zeros(zpad, 0);
  return lvCat({kDsi, prs, zeros, ci, sid});
}

Bytes generator(ByteView prs, ByteView ci, ByteView sid) {
  ensureSodium();
  Bytes text = generatorString(prs, ci, sid);
  // The string holds the password (prs), so it is wiped once hashed.
  Secret hash = sha512Of({text});
  platform::secureZero(text);
  Bytes point(crypto_core_ristretto255_BYTES);
  crypto_core_ristretto255_from_hash(point.data(), hash.view().data());
  return point;
}

std::optional<Secret> multiply(const Secret& scalar, ByteView point) {
  ensureSodium();
  // Wrong sizes give nothing, rather than reading past the inputs.
  if (scalar.size() != kCpaceScalarSize || point.size() != kCpacePointSize) return std::nullopt;
  Secret out(crypto_scalarmult_ristretto255_BYTES);
  // Fails for an encoding that is not a canonical element, and for the
  // identity as the result.
  if (crypto_scalarmult_ristretto255(out.data(), scalar.view().data(), point.data()) != 0) return std::nullopt;
  return out;
}

Secret intermediateKey(ByteView sid, const Secret& k, ByteView ya, ByteView ada, ByteView yb, ByteView adb) {
  Bytes prefix = lvCat({kDsiIsk, sid, k.view()});
  // The transcript has Ya with its data, then Yb with its data, so both sides must pass them in
  // this order to reach the same ISK.
  Bytes transcript = lvCat({ya, ada, yb, adb});
  Secret isk = sha512Of({prefix, transcript});
  platform::secureZero(prefix);
  return isk;
}

Result<Secret> randomScalar() {
  Secret scalar(kCpaceScalarSize);
  do {
    if (!platform::fillRandom(scalar.span())) return e2eError(E2eErrorCode::RandomFailed, "No random bytes.");
    // Clearing the top four bits keeps the scalar below 2^252, under the group order; an all-zero
    // draw is retried.
    scalar.data()[kCpaceScalarSize - 1] &= 0x0f;
  } while (sodium_is_zero(scalar.data(), scalar.size()));
  return scalar;
}

}  // namespace cpace

// --- sender -------------------------------------------------------------------

Result<CpaceSender> CpaceSender::start(const Secret& secretPart, const CpaceChannel& channel) {
  // Draws a fresh 16-byte sid and a scalar; failing to draw either gives RandomFailed.
  std::optional<Bytes> sid = platform::randomBytes(kCpaceSidSize);
  if (!sid) return e2eError(E2eErrorCode::RandomFailed, "No random bytes.");
  Secret scalar = FERRO_TRY(cpace::randomScalar());
  return startWith(secretPart, channel, *sid, scalar);
}

CpaceSender CpaceSender::startWith(const Secret& secretPart, const CpaceChannel& channel, ByteView sid,
                                   const Secret& scalar) {
  CpaceSender sender;
  sender.ci_ = cpace::channelIdentifier(channel);
  sender.sid_ = sid.toBytes();
  sender.scalar_ = scalar.copy();
  // The share is the scalar times the generator derived from the password, the channel identifier
  // and this sid.
  sender.share_ = share(scalar, cpace::generator(secretPart.view(), sender.ci_, sid));
  return sender;
}

std::string CpaceSender::firstMessage() const { return writeMessage({{"sid", sid_}, {"Ya", share_}}); }

Result<std::string> CpaceSender::receive(std::string_view secondMessage) {
  if (done_) return mismatch();
  // done_ is set before any check, so a second call fails even when the first one failed.
  done_ = true;
  std::optional<std::vector<Bytes>> members =
      readMessage(secondMessage, {{"Yb", kCpacePointSize}, {"Tb", kCpaceTagSize}});
  if (!members) return mismatch();
  const Bytes& yb = (*members)[0];
  const Bytes& tb = (*members)[1];
  std::optional<Secret> k = cpace::multiply(scalar_, yb);
  // The scalar is cleared right after its only use, whether or not the multiplication worked.
  scalar_ = Secret();
  if (!k) return mismatch();
  Keys keys = keysOf(sid_, *k, share_, yb);
  // Tb must equal the HMAC, under the MAC key, of Yb with "receiver"; only then is Ta made and the
  // transfer secret kept.
  if (!hmacSha512(keys.macKey, lvCat({yb, kReceiverData})).equals(tb)) return mismatch();
  Secret ta = hmacSha512(keys.macKey, lvCat({share_, kSenderData}));
  transferSecret_ = std::move(keys.transferSecret);
  return writeMessage({{"Ta", ta.view()}});
}

std::optional<Secret> CpaceSender::transferSecret() const {
  if (!transferSecret_) return std::nullopt;
  return transferSecret_->copy();
}

// --- receiver -----------------------------------------------------------------

Result<CpaceReceiver> CpaceReceiver::answer(const Secret& secretPart, const CpaceChannel& channel,
                                            std::string_view firstMessage) {
  // Only the scalar is drawn here; the sid comes from message 1.
  Secret scalar = FERRO_TRY(cpace::randomScalar());
  return answerWith(secretPart, channel, firstMessage, scalar);
}

Result<CpaceReceiver> CpaceReceiver::answerWith(const Secret& secretPart, const CpaceChannel& channel,
                                                std::string_view firstMessage, const Secret& scalar) {
  std::optional<std::vector<Bytes>> members =
      readMessage(firstMessage, {{"sid", kCpaceSidSize}, {"Ya", kCpacePointSize}});
  if (!members) return mismatch();
  const Bytes& sid = (*members)[0];
  const Bytes& ya = (*members)[1];
  // This uses the sid taken from message 1, so the generator matches the sender's only when
  // password and channel match as well.
  Bytes yb = share(scalar, cpace::generator(secretPart.view(), cpace::channelIdentifier(channel), sid));
  // An invalid Ya, or an identity result, ends here with KeyMismatch.
  std::optional<Secret> k = cpace::multiply(scalar, ya);
  if (!k) return mismatch();
  Keys keys = keysOf(sid, *k, ya, yb);
  CpaceReceiver receiver;
  Secret tb = hmacSha512(keys.macKey, lvCat({yb, kReceiverData}));
  receiver.message_ = platform::toBytes(writeMessage({{"Yb", yb}, {"Tb", tb.view()}}));
  // Kept to compare with Ta in message 3: the HMAC of Ya with "sender".
  receiver.expectedTag_ = hmacSha512(keys.macKey, lvCat({ya, kSenderData}));
  receiver.pendingSecret_ = std::move(keys.transferSecret);
  return receiver;
}

std::string CpaceReceiver::secondMessage() const { return platform::toString(message_); }

platform::Status CpaceReceiver::confirm(std::string_view thirdMessage) {
  if (done_) return mismatch();
  done_ = true;
  std::optional<std::vector<Bytes>> members = readMessage(thirdMessage, {{"Ta", kCpaceTagSize}});
  // The pending secret is moved out before the check, so a failed confirm leaves no secret in the
  // receiver.
  Secret pending = std::move(pendingSecret_);
  if (!members || !expectedTag_.equals((*members)[0])) return mismatch();
  transferSecret_ = std::move(pending);
  return {};
}

std::optional<Secret> CpaceReceiver::transferSecret() const {
  if (!transferSecret_) return std::nullopt;
  return transferSecret_->copy();
}

}  // namespace fv::e2e
