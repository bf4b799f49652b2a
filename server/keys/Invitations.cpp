/*
 * Makes, parses and checks invitation codes, and runs the invite command. makeInvitation draws a
 * hex selector and secret, joins them as "selector-secret", and keeps only a SHA-256 hex digest of
 * the secret in the record. parseInvitationCode splits a pasted code back into those parts, and
 * invitationMatches hashes a given secret and compares it with the kept digest. runInviteCommand
 * reads its arguments into settings, opens the store through the caller's opener and inserts
 * invitations until one is taken. Errors carry code 2 for a command line that cannot work and 1
 * for a store or generator failure.
 */
#include "server/keys/Invitations.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/security/Digest.h"
#include "platform/security/SecureMemory.h"
#include "server/base/ServerSettings.h"
#include "server/keys/RandomTexts.h"

namespace fvserver {
namespace {

// Hex digits: 4 random bytes of selector, 16 (128 bits) of secret.
constexpr size_t kSelectorBytes = 4;
// The code is 8 hex digits, a dash, then 32: 41 characters in all.
constexpr size_t kSecretBytes = 16;

// A command line that cannot work (code 2), or a store that failed (code 1).
platform::Error inviteProblem(std::string text, long code = 2) {
  return platform::Error("ferrovane-server", code, {{platform::kLocalizedDescriptionKey, std::move(text)}});
}

std::string invitationDigest(std::string_view secret) {
  return platform::hexEncode(platform::sha256(platform::byteView(secret)));
}

bool isHexOfLength(std::string_view text, size_t length) {
  // Only lower-case digits pass, so callers must lower the case first, as parseInvitationCode
  // does.
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

platform::Result<NewInvitation> makeInvitation(int64_t uses, int64_t expiresTime) {
  NewInvitation made;
  FERRO_TRY(const std::string selector, drawHex(kSelectorBytes));
  FERRO_TRY(std::string secret, drawHex(kSecretBytes));
  made.code = selector + "-" + secret;
  made.record = InvitationRecord{selector, invitationDigest(secret), uses, expiresTime};
  // The secret's own copy is wiped once digested; the one in made.code stays for the operator.
  platform::secureZero(secret);
  return made;
}

std::optional<InvitationCode> parseInvitationCode(std::string_view text) {
  // Trimmed and lowered first, so " AB12CD34-…" pasted with spaces and capitals still parses.
  std::string code = platform::toLowerAscii(platform::trim(text));
  const size_t dash = code.find('-');
  std::optional<InvitationCode> parts;
  if (dash != std::string::npos && isHexOfLength(std::string_view(code).substr(0, dash), kSelectorBytes * 2) &&
      isHexOfLength(std::string_view(code).substr(dash + 1), kSecretBytes * 2)) {
    parts = InvitationCode{code.substr(0, dash), code.substr(dash + 1)};
  }
  // Wipes the normalized copy; on success the secret lives on in `parts`.
  platform::secureZero(code);
  return parts;
}

bool invitationMatches(const InvitationRecord& record, std::string_view secret) {
  const auto kept = platform::hexDecode(record.digest);
  // A digest that does not decode as hex never matches.
  if (!kept) return false;
  return platform::constantTimeEquals(platform::sha256(platform::byteView(secret)), *kept);
}

platform::Result<std::string> runInviteCommand(const std::vector<std::string>& arguments, int64_t now,
                                               const StoreOpener& openStore) {
  ServerSettings settings;
  int64_t uses = kDefaultInvitationUses;
  int64_t days = kDefaultInvitationDays;
  // Every option takes a value: a final option with none, as in ["--uses"], is reported as
  // "unknown argument: --uses".
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (i + 1 >= arguments.size()) return inviteProblem("unknown argument: " + argument);
    const std::string& value = arguments[++i];
    if (argument == "--config") {
      std::ifstream file(value);
      if (!file) return inviteProblem("cannot read " + value);
      std::stringstream text;
      text << file.rdbuf();
      if (auto applied = applyConfiguration(text.str(), settings); !applied) {
        return inviteProblem(value + ": " + applied.error().localizedDescription());
      }
    } else if (argument == "--data") {
      settings.dataDirectory = value;
    } else if (argument == "--database") {
      settings.databaseUrl = value;
    } else if (argument == "--uses" || argument == "--days") {
      const auto number = platform::parseInt64(value);
      // Both --uses and --days accept only 1 to 100000.
      if (!number || *number < 1 || *number > 100000) return inviteProblem(argument + " wants a number from 1 to 100000");
      (argument == "--uses" ? uses : days) = *number;
    } else {
      return inviteProblem("unknown argument: " + argument);
    }
  }
  // A --config file may supply either of these instead of the options.
  if (settings.dataDirectory.empty() && settings.databaseUrl.empty()) return inviteProblem("--data or --database is missing");
  std::unique_ptr<Store> store;
  // The stores throw std::runtime_error when they cannot be opened (a file
  // that is no database, a database that cannot be reached).
  try {
    store = openStore(settings);
  } catch (const std::runtime_error& failure) {
    return inviteProblem(std::string("cannot open the store: ") + failure.what(), 1);
  }
  // An insert answering false draws a fresh invitation; after 10 such answers the command gives
  // up.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The end is counted from `now` in seconds: the default 30 days add 2,592,000.
    auto made = makeInvitation(uses, now + days * 86400);
    if (!made) return inviteProblem("no invitation made: " + made.error().localizedDescription(), 1);
    auto inserted = store->insertInvitation(made->record);
    if (!inserted) return inviteProblem("the store failed: " + inserted.error().localizedDescription(), 1);
    if (*inserted) return std::move(made->code);
  }
  return inviteProblem("no free invitation selector", 1);
}

}  // namespace fvserver
