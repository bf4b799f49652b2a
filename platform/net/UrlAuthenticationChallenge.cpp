#include "platform/net/UrlAuthenticationChallenge.h"

#include "platform/core/Data.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/security/Encoding.h"

namespace platform {

namespace {

bool isTokenChar(char c) {
  return c > ' ' && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Reads the challenges of one "WWW-Authenticate" (or "Proxy-Authenticate")
// value: `scheme [token68 | name=value, ...]`, challenges separated by
// commas as well. Answers the realm of the first Basic challenge (empty when
// it names none); nullopt when there is no Basic challenge.
class ChallengeReader {
 public:
  explicit ChallengeReader(std::string_view text) : text_(text) {}

  std::optional<std::string> basicRealm() {
    while (skipSeparators(), pos_ < text_.size()) {
      std::string scheme = token();
      if (scheme.empty()) return std::nullopt;  // not a challenge list we can read
      std::string realm;
      readParameters(realm);
      if (equalsIgnoringCase(scheme, "basic")) return realm;
    }
    return std::nullopt;
  }

 private:
  void skipSpaces() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  void skipSeparators() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == ',')) ++pos_;
  }
  std::string token() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && isTokenChar(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }
  std::string quotedOrToken() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return token();
    std::string value;
    for (++pos_; pos_ < text_.size() && text_[pos_] != '"'; ++pos_) {
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
      value += text_[pos_];
    }
    if (pos_ < text_.size()) ++pos_;  // the closing quote
    return value;
  }
  // The parameters after a scheme, up to the next challenge (a token that
  // is not followed by '=') or the end.
  void readParameters(std::string& realm) {
    for (;;) {
      skipSeparators();
      const std::size_t start = pos_;
      std::string name = token();
      skipSpaces();
      if (name.empty() || pos_ >= text_.size() || text_[pos_] != '=') {
        pos_ = start;  // the next challenge's scheme, or the end
        if (name.empty() && pos_ < text_.size()) ++pos_;  // never stall on a stray character
        return;
      }
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] == '=') ++pos_;  // token68 padding
      skipSpaces();
      std::string value = quotedOrToken();
      if (equalsIgnoringCase(name, "realm") && realm.empty()) realm = std::move(value);
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string UrlCredential::description() const { return "<UrlCredential " + std::string(kRedactedMask) + ">"; }

std::string UrlCredential::basicAuthorization() const {
  return "Basic " + base64Encode(byteView(user + ':' + password));
}

std::optional<UrlProtectionSpace> UrlProtectionSpace::challengedBy(const HttpResponse& response) {
  const int status = response.statusCode();
  if (status != 401 && status != 407) return std::nullopt;
  const bool proxy = status == 407;
  for (const auto& value : response.headers().values(proxy ? "Proxy-Authenticate" : "WWW-Authenticate")) {
    if (auto realm = ChallengeReader(value).basicRealm()) {
      const Url& url = response.url();
      UrlProtectionSpace space;
      space.scheme = toLowerAscii(url.scheme());
      space.host = toLowerAscii(url.host());
      space.port = url.effectivePort();
      space.realm = std::move(*realm);
      space.isProxy = proxy;
      return space;
    }
  }
  return std::nullopt;
}

UrlAuthenticationChallenge::UrlAuthenticationChallenge(UrlProtectionSpace protectionSpace, int previousFailureCount,
                                                       HttpResponse failureResponse)
    : protectionSpace_(std::move(protectionSpace)),
      previousFailureCount_(previousFailureCount),
      failureResponse_(std::move(failureResponse)) {}

std::string UrlAuthenticationChallenge::description() const {
  const auto& s = protectionSpace_;
  return format("<UrlAuthenticationChallenge %@%@://%@:%d realm \"%@\" previous failures %d status %d>",
                s.isProxy ? "proxy " : "", s.scheme, s.host, s.port, s.realm, previousFailureCount_,
                failureResponse_.statusCode());
}

}  // namespace platform
