/*
 * Table-driven tests run readRequestFailure over recorded outcomes and check the kind, refusal,
 * status and file-server flag each yields. They then check that an invitation refusal is read only
 * from a 403 whose reason holds "invitation", and only on the key request or the registration.
 * Enum values are compared through their names, and SCOPED_TRACE tags each case with its
 * description, so a failing row says which case failed and what it read.
 */
#include "transfer/base/RequestFailure.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/net/UrlError.h"

namespace fv {
namespace {

// Gives each kind its own name so a failing EXPECT_EQ prints a word rather than a number; "?" is
// returned only for a value outside the enum.
std::string kindName(RequestFailureKind kind) {
  switch (kind) {
    case RequestFailureKind::Unknown: return "Unknown";
    case RequestFailureKind::Unreachable: return "Unreachable";
    case RequestFailureKind::Refused: return "Refused";
    case RequestFailureKind::UnusableReply: return "UnusableReply";
  }
  return "?";
}

// Names each refusal for the same reason as kindName.
std::string refusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::None: return "None";
    case Refusal::OutOfStorage: return "OutOfStorage";
    case Refusal::TryLater: return "TryLater";
    case Refusal::TooLarge: return "TooLarge";
    case Refusal::Denied: return "Denied";
    case Refusal::ServerFault: return "ServerFault";
    case Refusal::Other: return "Other";
  }
  return "?";
}

// "nothing sent" is a default outcome: status 0 and no network failure leave the kind Unknown. 101
// is not 2xx and below 500, so refusalOf reads Other and the kind is Refused. "a refusal cut
// short" carries both 507 and a network error, and reads Refused because the refusal is checked
// before the network failure.
TEST(RequestFailureTest, EachOutcomeReadsAsWhatAPersonIsTold) {
  // Serves as the network failure of the outcomes whose connection failed, with or without a
  // status.
  const platform::Error refused = platform::makeUrlError(platform::UrlErrorCode::CannotConnectToHost);
  const struct {
    std::string what;
    std::optional<RequestOutcome> outcome;
    std::string kind;
    std::string refusal;
    bool atFileServer;
  } cases[] = {
      {"nothing recorded", std::nullopt, "Unknown", "None", false},
      {"nothing sent", RequestOutcome{}, "Unknown", "None", false},
      {"a refused connection", RequestOutcome{RequestStep::OwnRequest, 0, refused, ""}, "Unreachable", "None", false},
      {"storage full", RequestOutcome{RequestStep::OwnRequest, 507, std::nullopt, "full"}, "Refused", "OutOfStorage",
       false},
      {"rate limited", RequestOutcome{RequestStep::Negotiation, 429, std::nullopt, ""}, "Refused", "TryLater", true},
      {"busy", RequestOutcome{RequestStep::Data, 503, std::nullopt, ""}, "Refused", "TryLater", true},
      {"too large", RequestOutcome{RequestStep::Data, 413, std::nullopt, ""}, "Refused", "TooLarge", true},
      {"forbidden", RequestOutcome{RequestStep::OwnRequest, 403, std::nullopt, ""}, "Refused", "Denied", false},
      {"unauthorized", RequestOutcome{RequestStep::LoginDevice, 401, std::nullopt, ""}, "Refused", "Denied", false},
      {"a server fault", RequestOutcome{RequestStep::FinalMessage, 502, std::nullopt, ""}, "Refused", "ServerFault",
       true},
      {"another status", RequestOutcome{RequestStep::OwnRequest, 418, std::nullopt, ""}, "Refused", "Other", false},
      {"an informational status", RequestOutcome{RequestStep::OwnRequest, 101, std::nullopt, ""}, "Refused", "Other",
       false},
      // The status is what the server meant, even when the connection
      // went after it.
      {"a refusal cut short", RequestOutcome{RequestStep::Data, 507, refused, ""}, "Refused", "OutOfStorage", true},
      {"a reply of no use", RequestOutcome{RequestStep::OwnRequest, 200, std::nullopt, ""}, "UnusableReply", "None",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RequestFailure read = readRequestFailure(c.outcome);
    EXPECT_EQ(kindName(read.kind), c.kind);
    EXPECT_EQ(refusalName(read.refusal), c.refusal);
    EXPECT_EQ(read.atFileServer, c.atFileServer);
    // The status is copied from the outcome as it stands, 0 when nothing was recorded.
    EXPECT_EQ(read.status, c.outcome ? c.outcome->status : 0);
  }
}

// A server kept to invited devices: its key request refused asks for an
// invitation, its registration refused says the one given does not work;
// any other 403, or the word elsewhere, is no invitation's business.
TEST(RequestFailureTest, OnlyTheInvitationRefusalsOfTheKeyAndTheRegistrationReadAsSuch) {
  // Both reason texts contain "invitation", which is all the reading looks for, so the cases below
  // vary only the status and the step.
  const std::string needed = "this server takes files only from devices registered with an invitation from its operator";
  const std::string notWorking = "this invitation does not work: it is mistyped, used up or expired";
  const struct {
    std::string what;
    RequestOutcome outcome;
    InvitationRefusal expected;
  } cases[] = {
      {"a key refused for want of one", {RequestStep::OwnRequest, 403, std::nullopt, needed}, InvitationRefusal::Needed},
      {"a registration refused", {RequestStep::CreateDevice, 403, std::nullopt, notWorking},
       InvitationRefusal::NotWorking},
      {"a key refused for another reason", {RequestStep::OwnRequest, 403, std::nullopt, "forbidden"},
       InvitationRefusal::None},
      {"the word in another status", {RequestStep::OwnRequest, 429, std::nullopt, needed}, InvitationRefusal::None},
      {"the word at the file server", {RequestStep::Negotiation, 403, std::nullopt, needed}, InvitationRefusal::None},
      {"the word at a login", {RequestStep::LoginDevice, 403, std::nullopt, notWorking}, InvitationRefusal::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(static_cast<int>(readRequestFailure(c.outcome).invitation), static_cast<int>(c.expected));
    // Reading an invitation must not change the refusal: a 403 still reads Denied and a 429 still
    // reads TryLater.
    EXPECT_EQ(readRequestFailure(c.outcome).refusal, refusalOf(c.outcome.status)) << "the refusal reads as before";
  }
}

}  // namespace
}  // namespace fv
