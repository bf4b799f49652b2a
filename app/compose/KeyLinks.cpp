#include "app/compose/KeyLinks.h"

#include <algorithm>

#include "engine/KeyText.h"
#include "platform/core/Format.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/ui/alerts/AlertView.h"
#include "transfer/push/PushKeyReceive.h"
#include "transfer/session/SessionKeys.h"

namespace fv {
namespace {

constexpr std::string_view kKeyScheme = "ferrovanekey";
// How much of a refused link its refusal quotes.
constexpr std::size_t kQuotedBytes = 100;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The link as a refusal quotes it: escaped for a terminal, and cut; its
// fragment, which may be a secret (a key link's is), only as "#...".
std::string quoted(std::string_view link) {
  const std::size_t hash = link.find('#');
  const std::string_view quotable = link.substr(0, hash);
  const std::string_view shown = platform::utf8Prefix(quotable, kQuotedBytes);
  return platform::escapeForTerminal(shown) + (shown.size() < quotable.size() ? "..." : "") +
         (hash != std::string_view::npos ? "#..." : "");
}

HandedIn refused(std::string reason) { return {HandedIn::Kind::Refused, {}, std::nullopt, std::move(reason)}; }

// The scheme a link starts with ("ferrovanekey" of "ferrovanekey:1"), lower
// case; empty when the text starts with none, as a path does.
std::string schemeOf(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = text.substr(0, colon);
  if (!isAsciiLetter(scheme.front())) return {};
  for (const char c : scheme)
    if (!isAsciiLetter(c) && !platform::isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return {};
  return platform::toLowerAscii(scheme);
}

// C0 controls, DEL and the C1 range (U+0080-U+009F), which some terminals
// obey as escapes.
bool hasControlCharacters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// The schemes the application registers to be opened with.
bool isRegisteredScheme(const std::string& scheme) {
  const platform::Value types = platform::Bundle::main().objectForInfoDictionaryKey(platform::kBundleUrlTypesKey);
  for (const auto& type : types.asArray())
    for (const auto& registered : type[platform::kBundleUrlSchemesKey].asArray())
      if (registered.isString() && platform::toLowerAscii(registered.asString()) == scheme) return true;
  return false;
}

HandedIn readKeyLink(std::string_view link) {
  const std::size_t hash = link.find('#');
  std::string_view key = link.substr(0, hash).substr(kKeyScheme.size() + 1);
  if (key.starts_with("//")) key.remove_prefix(2);
  if (key.ends_with("/")) key.remove_suffix(1);
  if (key.empty()) return refused("the link names no key: " + quoted(link));
  if (key.size() > kMaxLinkKeyLength)
    return refused(platform::format("the key in the link is too long (%u characters; keys have at most %u): %@",
                                    key.size(), kMaxLinkKeyLength, quoted(link)));
  const bool keyCharacters = std::all_of(key.begin(), key.end(), [](char c) {
    return isAsciiLetter(c) || platform::isAsciiDigit(c) || c == '-';
  });
  const std::string normalized = keyCharacters ? normalizedKey(key) : std::string();
  if (normalized.empty()) return refused("the key in the link has characters no key has: " + quoted(link));
  if (hash == std::string_view::npos) return {HandedIn::Kind::KeyOffer, normalized, std::nullopt, {}};
  // Read as the receive screen reads a pasted link's, so that a damaged one
  // is said in the same words.
  auto secret = readLinkSecret(link.substr(hash + 1));
  if (!secret.ok()) return {HandedIn::Kind::DamagedSecret, normalized, std::nullopt, secret.error().localizedDescription()};
  return {HandedIn::Kind::KeyOffer, normalized, std::move(*secret), {}};
}

// Said as the receive screen says a pasted link's damaged secret.
void showDamagedSecretAlert(const std::string& why) {
  auto alert = std::make_shared<platform::AlertView>(platform::localized("altdlg_wrong_key_by_main_title"), why,
                                                     std::weak_ptr<platform::AlertViewDelegate>(),
                                                     platform::localized("btn_confirm"));
  // The window holds the alert while it is shown.
  alert->show();
}

}  // namespace

HandedIn readHandedIn(std::string_view fileOrLink) {
  const std::string scheme = schemeOf(fileOrLink);
  if (scheme.empty() || scheme == "file") return {HandedIn::Kind::Document, {}, std::nullopt, {}};
  if (hasControlCharacters(fileOrLink)) return refused("a link with control characters is not opened: " + quoted(fileOrLink));
  if (fileOrLink.size() > kMaxLinkBytes)
    return refused(platform::format("a link of %u bytes is not opened (at most %u): %@", fileOrLink.size(),
                                    kMaxLinkBytes, quoted(fileOrLink)));
  if (scheme == kKeyScheme) return readKeyLink(fileOrLink);
  if (isRegisteredScheme(scheme)) return {HandedIn::Kind::Link, {}, std::nullopt, {}};
  return refused("not a link this application opens (it opens files and ferrovanekey: links): " + quoted(fileOrLink));
}

void showKeyOffer(const std::string& key, std::optional<e2e::Secret> linkSecret) {
  if (linkSecret)
    PushKeyReceive::sharedInstance()->onReceiveKey(key, std::move(*linkSecret));
  else
    PushKeyReceive::sharedInstance()->onReceiveKey(OptionalText(key));
}

bool takeLinkFromOutside(const std::string& link, std::ostream& err) {
  HandedIn handed = readHandedIn(link);
  switch (handed.kind) {
    case HandedIn::Kind::KeyOffer: showKeyOffer(handed.key, std::move(handed.linkSecret)); return true;
    case HandedIn::Kind::DamagedSecret:
      err << "window: " << handed.refusal << std::endl;
      showDamagedSecretAlert(handed.refusal);
      return true;
    case HandedIn::Kind::Refused: err << "window: " << handed.refusal << std::endl; return true;
    case HandedIn::Kind::Document:
    case HandedIn::Kind::Link: return false;
  }
  return false;
}

}  // namespace fv
