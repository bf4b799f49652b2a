#pragma once

// QREncoder is the one-call facade over QRSymbolEncoder: it encodes a string
// into a DataMatrix (automatic mask, the requested version or the smallest
// larger one that fits) and renders a DataMatrix into an RGBA image.
//
// The image has no quiet zone of its own: the pixels left over when the
// image size is not a multiple of the matrix size become a transparent
// margin, so a caller that needs a quiet zone draws the image on a light
// background with room around it.
//
// The AES helpers protect a text with a passphrase; they are not used by the
// application. Their output is salt, IV, ciphertext and an HMAC tag over
// those three, in one byte string.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"
#include "qrcode/DataMatrix.h"
#include "qrcode/QRImage.h"
#include "qrcode/QRSymbolEncoder.h"

namespace fv {

class QREncoder {
 public:
  // Encodes the bytes of `string` (UTF-8 text or any bytes; zero bytes
  // included) at level 0..3 (L, M, Q, H) and version 1..40 or 0 / -1 for the
  // smallest that fits. Nothing when the string is empty, too long for
  // version 40 at the level, or an argument is out of range.
  static std::optional<DataMatrix> encodeWithECLevel(int level, int version, std::string_view string);

  // The same for a zero-terminated text; Kanji mode is used only when the
  // caller declares the text Shift JIS.
  static std::optional<DataMatrix> encodeCStringWithECLevel(int level, int version, const char* cstring,
                                                            QRCharset charset = QRCharset::utf8);

  // The largest image side renderDataMatrix() draws: 8192 pixels square is
  // 256 MiB of pixels already.
  static constexpr int kMaxImageDimension = 8192;

  // Renders the matrix into an imageDimension x imageDimension image: each
  // module is imageDimension / dimension pixels square, the leftover pixels
  // form a transparent margin (the extra one of an odd leftover at the bottom
  // and right). Nothing when imageDimension is smaller than the matrix or
  // larger than kMaxImageDimension.
  static std::optional<QRImage> renderDataMatrix(const DataMatrix& matrix, int imageDimension);

  // AES-256-CBC with a key derived from the passphrase (PBKDF2) and a random
  // salt and IV carried in front of the ciphertext, and an HMAC tag after it
  // that decryption checks first. A passphrase longer than 32 characters
  // raises "invalid passphrase exception". Nothing when the cipher fails
  // (decryption: wrong passphrase, damaged data, or a plaintext that is not
  // UTF-8).
  static std::optional<platform::Bytes> AESEncryptString(std::string_view plaintext,
                                                         std::string_view passphrase);
  static std::optional<std::string> AESDecryptString(const platform::Bytes& ciphertext,
                                                     std::string_view passphrase);

  // PBKDF2 rounds of the AES helpers. The output does not carry the count,
  // so text sealed with one count opens only with the same one. Tests lower
  // it: each derivation at the real count takes most of a second under the
  // sanitizers. Nothing else may change it.
  static constexpr std::uint32_t kKeyDerivationIterations = 600000;
  static void setKeyDerivationIterationsForTesting(std::uint32_t iterations);

  // Encrypts `string` and encodes the whole ciphertext as bytes.
  static std::optional<DataMatrix> encodeWithECLevel(int level, int version, std::string_view string,
                                                     std::string_view AESPassphrase);
};

}  // namespace fv
