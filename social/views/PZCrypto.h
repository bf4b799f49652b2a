#pragma once
// PZCrypto seals and opens the envelopes in which the social network's
// application sends its replies back through a URL any application could
// open: AES-256-CBC for secrecy and HMAC-SHA256 over IV, cipher text and
// unsent "additional data" for integrity (encrypt-then-MAC). Both subkeys
// come from one master key that this application makes at run time and
// hands to the other application with each call.
//
// Envelope bytes, then standard Base64 for transport:
//   [0] version 1 | [1..33) tag | [33..49) IV | [49..) cipher text, 16*k, k >= 1
// The plaintext is padded with 1 to 16 bytes: p-1 random ones, then p.
//
// Easy to get wrong: every malformed envelope answers nothing, and nothing
// is decrypted before its tag has been checked (in constant time). Random
// bytes come from the Security framework through the dynamic loader; when
// that source fails there is no key and no envelope, never zero bytes. The
// subkeys are wiped when the object goes. Safe from any thread (an object
// is immutable once made).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/Value.h"

namespace fv {

// Standard alphabet, "=" padding, no line breaks; empty data gives "".
std::string Base64EncodeData(platform::ByteView data);

// The lenient reading the bridge needs: white space (tab, line feed, form
// feed, carriage return, space) is skipped, "=" is skipped wherever it
// stands except alone right after the first character of a group of four
// (and at the very end after that first character), and an unfinished last
// byte is dropped. Nothing for text that is not ASCII or holds any other
// character.
std::optional<platform::Bytes> Base64DecodeString(std::string_view text);

class PZCrypto {
 public:
  static constexpr std::size_t kSubkeyLength = 32;
  static constexpr std::size_t kMasterKeySecretLength = 16;

  // A new master key: Base64 of a version byte 1 and 16 secure random
  // bytes. Nothing when the random source fails.
  static std::optional<std::string> makeMasterKey();
  // `count` bytes from the Security framework's random source; nothing when
  // it reports failure or is not there.
  static std::optional<platform::Bytes> randomBytes(std::size_t count);

  // From a master key: nothing unless it decodes to version 1 followed by
  // exactly 16 bytes.
  static std::unique_ptr<PZCrypto> withMasterKey(std::string_view masterKey);
  // From both subkeys, each in Base64: nothing unless each is 32 bytes.
  static std::unique_ptr<PZCrypto> withKeys(std::string_view encryptionKey, std::string_view macKey);

  ~PZCrypto();
  PZCrypto(const PZCrypto&) = delete;
  PZCrypto& operator=(const PZCrypto&) = delete;

  // The envelope's text; nothing when random bytes or the cipher fail.
  std::optional<std::string> encrypt(platform::ByteView plaintext, platform::ByteView additionalDataToSign) const;
  // The plaintext; nothing for any envelope that is malformed, was sealed
  // under other keys or over other additional data.
  std::optional<platform::Bytes> decrypt(std::string_view envelope, platform::ByteView additionalSignedData) const;
  // HMAC-SHA256 under the MAC key of IV | be32(len) | cipher | be32(len) | additional.
  platform::Bytes macForIV(platform::ByteView iv, platform::ByteView cipherData,
                           platform::ByteView additionalDataToSign) const;

 private:
  PZCrypto(platform::Bytes encryptionKey, platform::Bytes macKey);

  platform::Bytes encryptionKeyData_;
  platform::Bytes macKeyData_;
};

}  // namespace fv
