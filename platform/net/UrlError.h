#pragma once
// The errors of URL loading: the platform's domain "NSURLErrorDomain" with
// its codes and texts. A connection fails with one of these; callers compare
// `error.domain() == kUrlErrorDomain && error.code() == UrlErrorCode::TimedOut`.

#include <string>

#include "platform/core/Error.h"

namespace platform {

inline constexpr const char* kUrlErrorDomain = "NSURLErrorDomain";
// User-info keys naming the URL that failed.
inline constexpr const char* kUrlErrorFailingUrlStringKey = "NSErrorFailingURLStringKey";
// User-info key, true on a failure that came before any byte of the request
// was handed to a connection: the connection was refused, the name not
// found, the TLS handshake failed, or the request was refused before it
// left. The server cannot have acted on such a request. Absent wherever
// bytes may have gone, whether or not they arrived.
inline constexpr const char* kUrlErrorRequestNotSentKey = "FVRequestNotSent";

// Codes as plain constants so that they compare with Error::code().
namespace UrlErrorCode {
inline constexpr long Unknown = -1;
inline constexpr long Cancelled = -999;
inline constexpr long BadUrl = -1000;
inline constexpr long TimedOut = -1001;
inline constexpr long UnsupportedUrl = -1002;
inline constexpr long CannotFindHost = -1003;
inline constexpr long CannotConnectToHost = -1004;
inline constexpr long NetworkConnectionLost = -1005;
inline constexpr long HttpTooManyRedirects = -1007;
inline constexpr long NotConnectedToInternet = -1009;
inline constexpr long BadServerResponse = -1011;
inline constexpr long CannotDecodeContentData = -1016;
inline constexpr long CannotParseResponse = -1017;
inline constexpr long RequestBodyStreamExhausted = -1021;
inline constexpr long FileDoesNotExist = -1100;
inline constexpr long DataLengthExceedsMaximum = -1103;
inline constexpr long SecureConnectionFailed = -1200;
inline constexpr long ServerCertificateHasBadDate = -1201;
inline constexpr long ServerCertificateUntrusted = -1202;
inline constexpr long ServerCertificateNotYetValid = -1204;
}  // namespace UrlErrorCode

// The platform's text for a code ("The request timed out."); a generic text
// for codes it does not know.
std::string urlErrorDescription(long code);

// An error of kUrlErrorDomain with the code's description and, when given,
// the failing URL and a developer-facing detail (kDebugDescriptionKey).
Error makeUrlError(long code, const std::string& failingUrl = {}, const std::string& detail = {});

// Whether `error` says that no byte of its request left (see
// kUrlErrorRequestNotSentKey): what a caller needs to know before it sends
// again a request that must not be applied twice.
bool requestNeverSent(const Error& error);

}  // namespace platform
