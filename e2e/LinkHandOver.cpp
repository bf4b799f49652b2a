/*
 * Seals a transfer's link secret under a key derived from the PAKE's transfer secret and carries
 * it in the exchange's third message as a Base64 "link" field. The sealed bytes are the nonce,
 * then the ciphertext and tag. The origin and looked-up digits are bound in as associated data, so
 * a seal made for other digits or under another exchange's key does not open. The sender's
 * handOverMessage seals only after its CPace side accepts message 2, and the receiver's
 * takeHandedLink opens only after confirm accepts message 3. Every refusal after those checks is
 * the same KeyMismatch error.
 */
#include "e2e/LinkHandOver.h"

#include "e2e/AesGcm.h"
#include "e2e/E2eError.h"
#include "e2e/KeySchedule.h"
#include "platform/core/Json.h"
#include "platform/core/Try.h"
#include "platform/security/Random.h"

namespace fv::e2e {

namespace {

using platform::ByteView;
using platform::Bytes;

constexpr std::string_view kHandOverLabel = "ferrovane-e2e v1 pake link";

// label || 0x00 || lv_cat(origin, looked_up): what the sealed secret is bound to.
Bytes boundTo(const CpaceChannel& channel) {
  // Both sides must build these bytes identically; a different origin or looked-up value makes
  // open fail even under the right key.
  Bytes aad;
  platform::append(aad, kHandOverLabel);
  aad.push_back(0);
  platform::append(aad, lvCat({platform::byteView(channel.origin), platform::byteView(channel.lookedUp)}));
  return aad;
}

// Uses an empty salt, the transfer secret as input and the hand-over label as info; the 32-byte
// result keys AesGcm for both seal and open.
Secret handOverKey(const Secret& pakeSecret) { return hkdfSha256({}, pakeSecret.view(), platform::byteView(kHandOverLabel), 32); }

platform::Error handOverRefused() { return e2eError(E2eErrorCode::KeyMismatch, kKeyMismatchText); }

}  // namespace

Bytes sealHandedLinkWithNonce(const Secret& pakeSecret, const Secret& linkSecret, const CpaceChannel& channel,
                              ByteView nonce) {
  // The nonce is copied first and the buffer is sized for kGcmNonceSize, so the given nonce must
  // be that long; seal then writes the ciphertext and tag after it.
  Bytes sealed(nonce.begin(), nonce.end());
  sealed.resize(kGcmNonceSize + linkSecret.size() + kGcmTagSize);
  AesGcm(handOverKey(pakeSecret).view()).seal(nonce, linkSecret.view(), {}, boundTo(channel),
                                              sealed.data() + kGcmNonceSize);
  return sealed;
}

platform::Result<Bytes> sealHandedLink(const Secret& pakeSecret, const Secret& linkSecret,
                                       const CpaceChannel& channel) {
  std::optional<Bytes> nonce = platform::randomBytes(kGcmNonceSize);
  if (!nonce) return e2eError(E2eErrorCode::RandomFailed, "No random bytes.");
  return sealHandedLinkWithNonce(pakeSecret, linkSecret, channel, *nonce);
}

platform::Result<Secret> openHandedLink(const Secret& pakeSecret, ByteView sealed, const CpaceChannel& channel) {
  // The length is checked first: 12 + 16 + 16 = 44 bytes, which leaves a 16-byte link secret once
  // the nonce and tag are taken off.
  if (sealed.size() != kHandedLinkSize) return handOverRefused();
  Secret linkSecret(sealed.size() - kGcmNonceSize - kGcmTagSize);
  if (!AesGcm(handOverKey(pakeSecret).view())
           .open(ByteView(sealed.data(), kGcmNonceSize), ByteView(sealed.data() + kGcmNonceSize, sealed.size() - kGcmNonceSize),
                 boundTo(channel), linkSecret.data())) {
    return handOverRefused();
  }
  return linkSecret;
}

std::string withHandedLink(std::string_view thirdMessage, ByteView sealed) {
  platform::Dictionary object;
  // If message 3 does not decode to an object, an empty object is used, so the result still
  // carries "link"; an existing "link" is overwritten.
  if (auto parsed = platform::jsonDecode(thirdMessage, platform::JsonReadOptions({}, 2));
      parsed.ok() && parsed->isDictionary()) {
    object = parsed->asDictionary();
  }
  object.set("link", platform::Value(b64u(sealed)));
  return platform::jsonEncode(platform::Value(std::move(object))).value();
}

platform::Result<std::string> handOverMessage(CpaceSender& sender, std::string_view secondMessage,
                                              const Secret& linkSecret, const CpaceChannel& channel) {
  // receive fails first on a bad message 2, and FERRO_TRY returns its error, so nothing is sealed
  // unless the exchange has checked.
  std::string third = FERRO_TRY(sender.receive(secondMessage));
  std::optional<Secret> pakeSecret = sender.transferSecret();
  if (!pakeSecret) return handOverRefused();
  Bytes sealed = FERRO_TRY(sealHandedLink(*pakeSecret, linkSecret, channel));
  return withHandedLink(third, sealed);
}

platform::Result<Secret> takeHandedLink(CpaceReceiver& receiver, std::string_view thirdMessage,
                                        const CpaceChannel& channel) {
  // confirm's own error is returned as it is. The "link" field is read only after confirm passes,
  // and every failure after that becomes KeyMismatch.
  FERRO_TRY(receiver.confirm(thirdMessage));
  std::optional<Secret> pakeSecret = receiver.transferSecret();
  if (!pakeSecret) return handOverRefused();
  auto parsed = platform::jsonDecode(thirdMessage, platform::JsonReadOptions({}, 2));
  if (!parsed.ok() || !parsed->isDictionary()) return handOverRefused();
  const platform::Value* link = parsed->asDictionary().find("link");
  if (!link || !link->isString()) return handOverRefused();
  std::optional<Bytes> sealed = fromB64u(link->asString().view());
  if (!sealed) return handOverRefused();
  return openHandedLink(*pakeSecret, *sealed, channel);
}

}  // namespace fv::e2e
