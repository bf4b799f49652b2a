#pragma once
// The hand-over of a transfer's link secret at the end of a device-to-device
// key exchange: the transfer's content is keyed by its link secret F, so
// once the exchange has checked both ways the sender hands F to the
// receiver in message 3, sealed under a key from the exchange's transfer
// secret (docs/e2e.md, "Handing over the link secret").
//
//   sender:   handOverMessage(sender, message 2, F) -> message 3 with F sealed in it
//   receiver: takeHandedLink(receiver, message 3)   -> F
//
// Easy to get wrong: the receiver takes F only after the sender's tag has
// checked, and any failure (the tag, a missing or damaged "link") is the
// exchange's failure, KeyMismatch, final as every other.

#include <string>
#include <string_view>

#include "e2e/Cpace.h"
#include "e2e/Secret.h"
#include "platform/core/Result.h"

namespace fv::e2e {

inline constexpr std::size_t kHandedLinkSize = 12 + 16 + 16;

// The sealed link secret (nonce, ciphertext, tag) under `pakeSecret`, the
// transfer secret the exchange reached.
platform::Result<platform::Bytes> sealHandedLink(const Secret& pakeSecret, const Secret& linkSecret,
                                                 const CpaceChannel& channel);
// With a given nonce (the test vectors).
platform::Bytes sealHandedLinkWithNonce(const Secret& pakeSecret, const Secret& linkSecret,
                                        const CpaceChannel& channel, platform::ByteView nonce);
// F; KeyMismatch when it does not open.
platform::Result<Secret> openHandedLink(const Secret& pakeSecret, platform::ByteView sealed,
                                        const CpaceChannel& channel);

// Message 3 as CPace writes it, with the sealed link secret added ("link").
std::string withHandedLink(std::string_view thirdMessage, platform::ByteView sealed);

// The sender's side: checks message 2 and answers message 3 carrying F.
platform::Result<std::string> handOverMessage(CpaceSender& sender, std::string_view secondMessage,
                                              const Secret& linkSecret, const CpaceChannel& channel);
// The receiver's side: checks the sender's tag, then opens F.
platform::Result<Secret> takeHandedLink(CpaceReceiver& receiver, std::string_view thirdMessage,
                                        const CpaceChannel& channel);

}  // namespace fv::e2e
