#pragma once
// The device-to-device key exchange: CPace over ristretto255 with SHA-512,
// the sender as initiator, the key's secret part as password, the server's
// origin and the looked-up digits as channel identifier, and explicit key
// confirmation both ways. Three messages, all through the server:
//
//   sender:   start()              -> message 1
//   receiver: answer(message 1)    -> message 2
//   sender:   receive(message 2)   -> message 3, and the transfer secret
//   receiver: confirm(message 3)   -> the transfer secret
//
// Easy to get wrong: a failure is final and says KeyMismatch; the caller
// ends the transfer, writes nothing and never runs the exchange again with
// the same key (a second run would be a second guess). Neither side has a
// transfer secret before its peer's tag has checked.

#include <optional>
#include <string>
#include <string_view>

#include "e2e/Secret.h"
#include "platform/core/Result.h"

namespace fv::e2e {

inline constexpr std::size_t kCpaceSidSize = 16;
inline constexpr std::size_t kCpaceScalarSize = 32;
inline constexpr std::size_t kCpacePointSize = 32;
inline constexpr std::size_t kCpaceTagSize = 64;

struct CpaceChannel {
  std::string origin;    // canonicalOrigin() of the server
  std::string lookedUp;  // the 6 digits
};

// The pieces of the exchange, exposed so that tests can hold them to the
// published vectors.
namespace cpace {
platform::Bytes channelIdentifier(const CpaceChannel& channel);
platform::Bytes generatorString(platform::ByteView prs, platform::ByteView ci, platform::ByteView sid);
// The encoded generator; its derivation cannot fail.
platform::Bytes generator(platform::ByteView prs, platform::ByteView ci, platform::ByteView sid);
// encode(scalar * decode(point)); nothing when the point does not decode or
// the result is the identity.
std::optional<Secret> multiply(const Secret& scalar, platform::ByteView point);
Secret intermediateKey(platform::ByteView sid, const Secret& k, platform::ByteView ya, platform::ByteView ada,
                       platform::ByteView yb, platform::ByteView adb);
// A random scalar below 2^252.
platform::Result<Secret> randomScalar();
}  // namespace cpace

class CpaceSender {
 public:
  static platform::Result<CpaceSender> start(const Secret& secretPart, const CpaceChannel& channel);
  // With a given session id and scalar (the test vectors).
  static CpaceSender startWith(const Secret& secretPart, const CpaceChannel& channel, platform::ByteView sid,
                               const Secret& scalar);

  std::string firstMessage() const;
  // Message 3 when the receiver's share and tag check; KeyMismatch (final)
  // otherwise.
  platform::Result<std::string> receive(std::string_view secondMessage);
  // Only after receive() succeeded.
  std::optional<Secret> transferSecret() const;

 private:
  CpaceSender() = default;
  Secret scalar_;
  platform::Bytes sid_;
  platform::Bytes share_;
  platform::Bytes ci_;
  std::optional<Secret> transferSecret_;
  bool done_ = false;
};

class CpaceReceiver {
 public:
  static platform::Result<CpaceReceiver> answer(const Secret& secretPart, const CpaceChannel& channel,
                                                std::string_view firstMessage);
  static platform::Result<CpaceReceiver> answerWith(const Secret& secretPart, const CpaceChannel& channel,
                                                    std::string_view firstMessage, const Secret& scalar);

  std::string secondMessage() const;
  // Checks the sender's tag; KeyMismatch (final) when it does not match.
  platform::Status confirm(std::string_view thirdMessage);
  // Only after confirm() succeeded.
  std::optional<Secret> transferSecret() const;

 private:
  CpaceReceiver() = default;
  platform::Bytes message_;
  Secret expectedTag_;
  Secret pendingSecret_;
  std::optional<Secret> transferSecret_;
  bool done_ = false;
};

}  // namespace fv::e2e
