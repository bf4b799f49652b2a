// The mobile-web host's feed and request dialogs. A dialog page either
// shows links a person taps (the answers as "pzconnect:" links, a help page
// on another site, a telephone number) or redirects at once, as scripted.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Html.h"
#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "testing/plaza/GraphService.h"

namespace fvtest {

namespace {

// Returns a pointer into `params`, or null when the name is absent, so callers can tell a missing
// parameter from an empty one; the pointer lives only as long as `params`.
const std::string* dialogParam(const GraphService::Params& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}


// The ids of a "to" parameter: a comma-separated list.
std::vector<std::string> dialogRecipients(const GraphService::Params& params) {
  std::vector<std::string> ids;
  if (const std::string* to = dialogParam(params, "to")) {
    for (const auto& id : platform::split(*to, ",")) {
      // Empty pieces are dropped, so "5,,6," yields ["5", "6"].
      if (!id.empty()) ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace

// Outcomes queue up; answerDialog takes them from the front, so they are used in the order
// scripted.
void GraphService::scriptDialogOutcome(DialogOutcome outcome) {
  std::lock_guard lock(mutex_);
  dialogOutcomes_.push_back(std::move(outcome));
}

// A copy taken under the lock, so the caller gets a snapshot that the server threads cannot
// change.
std::vector<GraphService::DialogRequest> GraphService::dialogRequests() const { return copyLocked(dialogRequests_); }

GraphService::Reply GraphService::answerFeedDialog(const Call& call) {
  std::string userId;
  if (const std::string* token = dialogParam(call.params, "access_token")) {
    // The token's user is found whatever its state; an absent or unknown token leaves the user
    // empty.
    if (auto it = tokens_.find(*token); it != tokens_.end()) userId = it->second.userId;
  }
  // With user "7" the answer reads "post_id=7_<id>", and with no user known it reads "0_<id>". The
  // id is taken even if answerDialog then refuses the request.
  const std::string postId = (userId.empty() ? std::string("0") : userId) + "_" + nextId();
  return answerDialog(call, "feed", "pzconnect://success?post_id=" + postId);
}

GraphService::Reply GraphService::answerRequestsDialog(const Call& call) {
  std::string userId;
  if (const std::string* token = dialogParam(call.params, "access_token")) {
    if (auto it = tokens_.find(*token); it != tokens_.end()) userId = it->second.userId;
  }
  const auto to = dialogRecipients(call.params);
  std::vector<platform::QueryItem> items{{"request", nextId()}};
  // With "to" = "5,6" the items are request=<id>, to[0]=5 and to[1]=6, in that order.
  for (std::size_t i = 0; i < to.size(); ++i) items.push_back({platform::format("to[%zu]", i), to[i]});
  const std::string* wanted = dialogParam(call.params, "get_frictionless_recipients");
  if (wanted != nullptr && *wanted == "1") {
    // Whoever got a request once may get the next one without a prompt.
    auto& former = formerRecipients_[userId];
    for (const auto& id : to) {
      // New recipients are added once, in order: former [5] plus to [5, 6] gives [5, 6].
      if (std::find(former.begin(), former.end(), id) == former.end()) former.push_back(id);
    }
    platform::Array ids;
    for (const auto& id : former) ids.push_back(id);
    // If encoding fails, an empty JSON list is sent instead.
    items.push_back({"frictionless_recipients", platform::jsonEncode(platform::Value(ids)).value_or("[]")});
  }
  // The service writes the brackets of "to[0]" and of the recipients' list
  // as they are, not escaped: clients must follow such a redirect.
  const std::string query = platform::replaceAll(
      platform::replaceAll(platform::buildQuery(items, platform::QueryEncoding::Plain), "%5B", "["), "%5D", "]");
  return answerDialog(call, "apprequests", "pzconnect://success?" + query);
}

GraphService::Reply GraphService::answerDialog(const Call& call, const std::string& dialog, const std::string& answer) {
  // Recorded before the check below, so refused requests also show up in dialogRequests().
  dialogRequests_.push_back({dialog, call.params});
  const std::string* appId = dialogParam(call.params, "app_id");
  const std::string* redirect = dialogParam(call.params, "redirect_uri");
  // A refused request takes no scripted outcome; that outcome stays queued for the next dialog
  // request.
  if (appId == nullptr || appId->empty() || redirect == nullptr || redirect->empty()) {
    return Reply{400, "<html><head><title>Error</title></head><body>Invalid dialog request</body></html>",
                 "text/html"};
  }
  // With nothing scripted, the default kind, Page, is used.
  DialogOutcome outcome;
  if (!dialogOutcomes_.empty()) {
    outcome = dialogOutcomes_.front();
    dialogOutcomes_.erase(dialogOutcomes_.begin());
  }
  const std::string cancelled = "pzconnect://cancel";
  // Built from the outcome's code and message; with the defaults this is error_code 4201.
  const std::string failed =
      cancelled + "?" +
      platform::buildQuery({{"error_code", std::to_string(outcome.errorCode)}, {"error_msg", outcome.errorMessage}},
                           platform::QueryEncoding::Plain);
  using Kind = DialogOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Succeed: return Reply{302, "", "text/html", answer};
    case Kind::Cancel: return Reply{302, "", "text/html", cancelled};
    case Kind::Error: return Reply{302, "", "text/html", failed};
    case Kind::MoveToHttp: {
      std::vector<platform::QueryItem> query;
      // Params is a std::map, so the parameters come out sorted by name. Query and form parameters
      // are both included.
      for (const auto& [name, value] : call.params) query.push_back({name, value});
      return Reply{302, "", "text/html",
                   platform::format("http://m.%@:%d/dialog/%@?%@", domain_, port(), dialog,
                                    platform::buildQuery(query, platform::QueryEncoding::Plain))};
    }
    case Kind::Page: break;
  }
  const auto link = [](const std::string& href, const char* text) {
    // Only the href is escaped; the link text is written as given.
    return platform::format("<p><a href=\"%@\">%@</a></p>", platform::htmlEscaped(href), text);
  };
  const std::string body =
      platform::format("<html><head><title>%@</title></head><body>", dialog == "feed" ? "Post to Wall" : "Send Requests") +
      link(answer, kDialogSendLink) + link(cancelled, kDialogCancelLink) +
      link(platform::format("https://www.%@/help/dialogs", domain_), kDialogHelpLink) +
      link("tel:+15550100", kDialogPhoneLink) + "</body></html>";
  return Reply{200, body, "text/html; charset=UTF-8"};
}

}  // namespace fvtest
