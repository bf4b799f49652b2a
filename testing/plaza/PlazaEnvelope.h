#pragma once
// The social network's application's side of the reply envelope, for the
// PlazaApp stand-in and the tests: seals a reply under the master key a
// call carried and opens an envelope sealed by the client. Written straight
// over libcrypto, apart from the client's own code, so that a mistake both
// ends shared could not pass unseen.
//
// Envelope: version 1 | HMAC-SHA256 tag (32) | IV (16) | AES-256-CBC of the
// plaintext padded with p-1 random bytes and then p (1 <= p <= 16); the tag
// covers IV | be32(cipher length) | cipher | be32(additional length) |
// additional data; standard Base64 with "=" padding. The subkeys are
// HMAC-SHA256 under the key's 16 secret bytes of be32(1) and be32(2).

#include <optional>
#include <string>
#include <string_view>

namespace fvtest {

class PlazaEnvelope {
 public:
  PlazaEnvelope() = delete;

  // The envelope's text; nothing when the master key is not version 1 and
  // 16 bytes.
  static std::optional<std::string> seal(std::string_view masterKey, std::string_view plaintext,
                                         std::string_view additionalData);
  // The plaintext; nothing for a malformed or forged envelope.
  static std::optional<std::string> open(std::string_view masterKey, std::string_view envelope,
                                         std::string_view additionalData);

  // Standard Base64 with padding, strict.
  static std::string encodeBase64(std::string_view bytes);
  static std::optional<std::string> decodeBase64(std::string_view text);
};

}  // namespace fvtest
