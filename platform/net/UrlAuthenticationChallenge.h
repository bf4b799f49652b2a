#pragma once
// What a connection asks its delegate when a server answers 401 with
// "WWW-Authenticate: Basic", or a proxy answers 407 with
// "Proxy-Authenticate: Basic": the protection space that wants a login, how
// often a credential for it has already been refused in this load, and the
// response that asked. The delegate answers with a credential (the request
// goes out again with "Authorization" or "Proxy-Authorization"), without one
// (the 401 or 407 is the response), or by cancelling (the load fails with
// UrlErrorCode::Cancelled).
//
// Easy to get wrong: a UrlCredential holds a secret. Its description names
// neither the user nor the password, and a challenge never carries the
// credential that answered it, so errors holding a challenge can be logged.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "platform/net/UrlRequest.h"

namespace platform {

struct UrlCredential {
  std::string user;
  std::string password;

  // "<UrlCredential ********>": never the user or the password.
  std::string description() const;
  // The value of an "Authorization" (or "Proxy-Authorization") field that
  // presents this credential: "Basic " and the Base64 of "user:password".
  std::string basicAuthorization() const;

  friend bool operator==(const UrlCredential&, const UrlCredential&) = default;
};

// The platform's name of HTTP Basic authentication.
inline constexpr const char* kUrlAuthenticationMethodHttpBasic = "NSURLAuthenticationMethodHTTPBasic";

struct UrlProtectionSpace {
  // Of the URL that was challenged: "http" or "https", lower case.
  std::string scheme;
  // Lower case.
  std::string host;
  // The port connected to (the scheme's default when the URL names none).
  int port = 0;
  // As the challenge named it; empty when it named none.
  std::string realm;
  std::string authenticationMethod = kUrlAuthenticationMethodHttpBasic;
  // A proxy's challenge (407), not the server's (401).
  bool isProxy = false;

  // The space a response asks credentials for: a 401 with a Basic
  // "WWW-Authenticate" challenge or a 407 with a Basic "Proxy-Authenticate"
  // one; nullopt for every other response.
  static std::optional<UrlProtectionSpace> challengedBy(const HttpResponse& response);

  friend bool operator==(const UrlProtectionSpace&, const UrlProtectionSpace&) = default;
};

class UrlAuthenticationChallenge final : public Object {
 public:
  UrlAuthenticationChallenge(UrlProtectionSpace protectionSpace, int previousFailureCount,
                             HttpResponse failureResponse);

  const UrlProtectionSpace& protectionSpace() const { return protectionSpace_; }
  // Credentials for this space already sent in this load and refused again.
  int previousFailureCount() const { return previousFailureCount_; }
  // The 401 or 407 that asked.
  const HttpResponse& failureResponse() const { return failureResponse_; }

  std::string description() const override;

 private:
  UrlProtectionSpace protectionSpace_;
  int previousFailureCount_;
  HttpResponse failureResponse_;
};

enum class UrlChallengeDisposition { UseCredential, ContinueWithoutCredential, Cancel };

struct UrlChallengeAnswer {
  UrlChallengeDisposition disposition = UrlChallengeDisposition::ContinueWithoutCredential;
  // Set with UseCredential.
  std::optional<UrlCredential> credential;

  static UrlChallengeAnswer useCredential(UrlCredential credential) {
    return {UrlChallengeDisposition::UseCredential, std::move(credential)};
  }
  static UrlChallengeAnswer continueWithoutCredential() { return {}; }
  static UrlChallengeAnswer cancel() { return {UrlChallengeDisposition::Cancel, std::nullopt}; }
};

}  // namespace platform
