/*
 * Turns a URL-loading error code into its text, builds an Error of kUrlErrorDomain that carries
 * that text plus an optional failing URL and detail in its user info, and reads the
 * request-not-sent flag back from such an Error. makeUrlError takes its description from
 * urlErrorDescription. requestNeverSent looks only at errors of that domain, so the same key in
 * another domain's error is ignored.
 */
#include "platform/net/UrlError.h"

namespace platform {

std::string urlErrorDescription(long code) {
  namespace C = UrlErrorCode;
  switch (code) {
    case C::Cancelled: return "cancelled";
    case C::BadUrl: return "bad URL";
    case C::TimedOut: return "The request timed out.";
    case C::UnsupportedUrl: return "unsupported URL";
    case C::CannotFindHost: return "A server with the specified hostname could not be found.";
    case C::CannotConnectToHost: return "Could not connect to the server.";
    case C::NetworkConnectionLost: return "The network connection was lost.";
    case C::HttpTooManyRedirects: return "too many HTTP redirects";
    case C::NotConnectedToInternet: return "The Internet connection appears to be offline.";
    case C::BadServerResponse: return "bad server response";
    case C::CannotDecodeContentData: return "cannot decode content data";
    case C::CannotParseResponse: return "cannot parse response";
    case C::RequestBodyStreamExhausted: return "request body stream exhausted";
    case C::FileDoesNotExist: return "The requested URL was not found on this server.";
    case C::DataLengthExceedsMaximum: return "resource exceeds maximum size";
    case C::SecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case C::ServerCertificateHasBadDate: return "The certificate for this server has expired.";
    case C::ServerCertificateUntrusted: return "The certificate for this server is invalid.";
    case C::ServerCertificateNotYetValid: return "The certificate for this server is not yet valid.";
    // Unknown (-1) falls here, as does any code not listed such as -1006, and all of them share
    // this one generic text.
    default: return "unknown error";
  }
}

Error makeUrlError(long code, const std::string& failingUrl, const std::string& detail) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey, urlErrorDescription(code));
  // An empty string means "not given", so an empty URL or detail leaves its key absent rather than
  // set to nothing.
  if (!failingUrl.empty()) info.set(kUrlErrorFailingUrlStringKey, failingUrl);
  if (!detail.empty()) info.set(kDebugDescriptionKey, detail);
  return Error(kUrlErrorDomain, code, std::move(info));
}

bool requestNeverSent(const Error& error) {
  if (error.domain() != kUrlErrorDomain) return false;
  // Anything other than a bool holding true answers false, so only an explicit flag tells a caller
  // that the request may be sent again.
  const Value& flag = error.userInfo().get(kUrlErrorRequestNotSentKey);
  return flag.isBool() && flag.asBool();
}

}  // namespace platform
