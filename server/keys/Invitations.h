#pragma once
// Invitations let an operator keep a server to a team: with
// "invitations_required" set, only a device registered with an invitation
// may make keys (send, park, the home page's send); any device may still
// receive by key. `ferrovane-server invite` makes one and prints its code
// once; the store keeps its selector (which finds it, and is no secret), a
// digest of its secret, the registrations it has left and when it ends.
//
// Easy to get wrong: the code is a secret. It is printed once and never
// logged, kept only as a digest, and the secret a client gives is compared
// with that digest in constant time (the look-up is by the selector alone,
// so its timing says nothing of the secret).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Result.h"
#include "server/base/ServerSettings.h"
#include "server/store/Store.h"

namespace fvserver {

// How many registrations a new invitation allows, and for how long, unless
// the operator says otherwise.
inline constexpr int64_t kDefaultInvitationUses = 10;
inline constexpr int64_t kDefaultInvitationDays = 30;

struct NewInvitation {
  std::string code;  // what the operator hands out: "<selector>-<secret>"
  InvitationRecord record;
};
// A fresh invitation from the system's random generator (an error when the
// generator fails).
platform::Result<NewInvitation> makeInvitation(int64_t uses, int64_t expiresTime);

struct InvitationCode {
  std::string selector;
  std::string secret;
};
// The parts of a code as a person pastes it (spaces around it and upper
// case allowed); none when it is not shaped as one.
std::optional<InvitationCode> parseInvitationCode(std::string_view text);
// Whether `secret` is the secret whose digest `record` keeps (constant time).
bool invitationMatches(const InvitationRecord& record, std::string_view secret);

// `ferrovane-server invite [--config FILE] [--data DIR] [--database URL]
// [--uses N] [--days D]`: makes an invitation in the server's store and
// answers its code, or an error in words. `now`: seconds since 1970.
// `openStore` opens the store the settings name as the server does (the
// program passes ServerInstance's, which sits above this layer); it throws
// std::runtime_error when the store cannot be opened.
using StoreOpener = std::function<std::unique_ptr<Store>(const ServerSettings&)>;
platform::Result<std::string> runInviteCommand(const std::vector<std::string>& arguments, int64_t now,
                                               const StoreOpener& openStore);

inline constexpr const char* kInviteUsage =
    "usage: ferrovane-server invite [--config FILE] [--data DIR] [--database URL]\n"
    "                               [--uses N] [--days D]\n";

}  // namespace fvserver
