/*
 * Hex-encodes the MD5 of a text, returning nullopt for empty input before hashing.
 */
#include "engine/MD5Addition.h"

#include "platform/security/Digest.h"

namespace fv {

std::optional<std::string> stringFromMD5(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return platform::hexEncode(platform::md5(text));
}

}  // namespace fv
