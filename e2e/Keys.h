#pragma once
// The text forms of a key: the typed form (the looked-up digits and the
// secret words, "964 126 · plum orbit"), the link with its secret in the
// fragment, and the server's origin that the derivations bind.
//
// Easy to get wrong: the secret part never goes to the server. A caller
// sends lookedUp only; the words and the link secret stay on the device (the
// fragment of a link is cut off before any request is made with it).

#include <cstddef>
#include <string>
#include <string_view>

#include "e2e/Secret.h"
#include "platform/core/Result.h"

namespace fv::e2e {

inline constexpr std::size_t kLookedUpDigits = 6;
inline constexpr std::size_t kDeviceKeyWords = 2;   // 16 bits, for the PAKE
inline constexpr std::size_t kParkedKeyWords = 6;   // 48 bits, behind Argon2id
inline constexpr std::size_t kLinkSecretSize = 16;  // 128 bits, in a link's fragment

enum class KeyKind { DeviceToDevice, TypedParked };

struct TypedKey {
  std::string lookedUp;  // the 6 digits, without the space
  Secret secretPart;     // one byte per word: its position in the list
  KeyKind kind = KeyKind::DeviceToDevice;
};

struct LinkKey {
  std::string lookedUp;
  Secret linkSecret;  // kLinkSecretSize bytes
};

// Reads a typed key as a person may type it (case, separators and the space
// in the digits are forgiven); the error names the token it could not read.
platform::Result<TypedKey> parseTypedKey(std::string_view text);
// "964 126 · plum orbit": the form shown and read out.
std::string formatTypedKey(std::string_view lookedUp, platform::ByteView secretPart);
// "964 126" alone.
std::string formatLookedUp(std::string_view lookedUp);
// A new secret part of the kind's number of words, drawn at random.
platform::Result<Secret> newSecretPart(KeyKind kind);

// The key in a link "https://server/r/964126#<secret>".
platform::Result<LinkKey> parseLink(std::string_view link);
std::string formatLink(std::string_view origin, std::string_view lookedUp, const Secret& linkSecret);
platform::Result<Secret> newLinkSecret();

// "https://files.example.org" for "HTTPS://Files.Example.org:443/any/path".
platform::Result<std::string> canonicalOrigin(std::string_view serverUrl);

}  // namespace fv::e2e
