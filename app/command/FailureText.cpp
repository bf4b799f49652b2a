#include "app/command/FailureText.h"

#include "app/command/CommandOutput.h"
#include "data/prefs/PrefManager.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/net/UrlError.h"
#include "transfer/base/RequestFailure.h"

namespace fv::command {
namespace {

// Why a server could not be reached, in words.
std::string unreachableText(const platform::Error& failure) {
  switch (failure.code()) {
    case platform::UrlErrorCode::CannotConnectToHost: return "connection refused";
    case platform::UrlErrorCode::CannotFindHost: return "no such host";
    case platform::UrlErrorCode::TimedOut: return "no answer in time";
    case platform::UrlErrorCode::NotConnectedToInternet: return "the network is unreachable";
    case platform::UrlErrorCode::NetworkConnectionLost: return "the connection was lost";
    case platform::UrlErrorCode::ServerCertificateUntrusted: return "its certificate is not trusted (see --trust-ca)";
    case platform::UrlErrorCode::ServerCertificateHasBadDate: return "its certificate has expired";
    default: return platform::toLowerAscii(failure.localizedDescription());
  }
}

// What a server meant by refusing with `status`, in words that follow its
// name ("the server at ... is out of storage").
std::string refusalWords(int status) {
  switch (status) {
    case 400: return "could not use this program's request";
    case 401: return "refused this device's credentials";
    case 403: return "refused this device";
    case 404: return "does not have what was asked for";
    case 408: return "gave up waiting for the request";
    case 409: return "refused the request as conflicting with what it has";
    case 410: return "has ended this transfer";
    case 413: return "refused the files as too large";
    case 416: return "could not resume the file where it stopped";
    case 429: return "is limiting this device's requests: try again later";
    case 500: return "failed while handling the request";
    case 502: return "is behind a gateway that got no usable answer from it";
    case 503: return "is busy: try again later";
    case 504: return "is behind a gateway that got no answer from it in time";
    case 507: return "is out of storage";
    default: return status >= 500 ? "failed" : "refused the request";
  }
}

// Why a server could not be used, in words: what the request that failed
// the task got (not whatever came after it), and the server's own reason
// when its reply gave one. The file server is named for the requests that
// went to it.
std::string serverFailure(const BaseTask& task, std::string_view fileServer) {
  const RequestOutcome failed = task.failedRequest().value_or(RequestOutcome{});
  const RequestFailure read = readRequestFailure(task.failedRequest());
  const std::string server = !fileServer.empty() && read.atFileServer
                                 ? "the file server at " + printable(std::string(fileServer))
                                 : "the server at " + PrefManager::getApiServer();
  switch (read.kind) {
    case RequestFailureKind::Refused: {
      std::string text = platform::format("%@ %@ (HTTP %d)", server, refusalWords(read.status), read.status);
      if (!failed.reason.empty()) text += "; it says: " + printable(failed.reason);
      // A server kept to those its operator invited: how to give this
      // program the invitation.
      if (read.invitation != InvitationRefusal::None) {
        text += " (give this program an invitation from the server's operator with --invite CODE)";
      }
      return text;
    }
    case RequestFailureKind::Unreachable:
      return "cannot reach " + server + ": " + unreachableText(*failed.networkFailure);
    case RequestFailureKind::UnusableReply: return server + " sent a reply this program cannot use";
    case RequestFailureKind::Unknown: break;
  }
  return "cannot reach " + server;
}

// A request that acts anew each time (a registration, a key, a push) whose
// answer never came, or that the server failed on, is not sent again: the
// person is told it may be done.
std::string withoutRepeat(std::string text, const BaseTask& task) {
  if (task.failedRequest() && task.failedRequest()->notRepeated)
    text += " (it was not sent again: the server may have acted on it already)";
  return text;
}

}  // namespace

std::string failureText(DetailedState reason, const BaseTask& task, std::string_view fileServer) {
  switch (reason) {
    case DetailedState::ErrorServerNetwork:
    case DetailedState::ErrorServerWrongProtocol: return withoutRepeat(serverFailure(task, fileServer), task);
    case DetailedState::ErrorServerAuthentication: return "the server refused this device's credentials";
    case DetailedState::ErrorNeedUpdate: return "the server asks for a newer version of this program";
    case DetailedState::ErrorFileNetwork:
    case DetailedState::ErrorFileWrongProtocol: return "the file server could not be used";
    case DetailedState::ErrorWrongFileList: return "the file server's list of files could not be used";
    case DetailedState::ErrorFileReadFailed: return "a file could not be read";
    case DetailedState::ErrorFileNoDiskSpace: return "no space left on device";
    case DetailedState::ErrorFileWriteFailed: return "a file could not be written";
    case DetailedState::ErrorWrongKey: return "the server gave no key that can be used";
    case DetailedState::ErrorNoExistKey: return "the server does not know this key";
    case DetailedState::ErrorNoRequest: return "nobody asked for the files";
    case DetailedState::ErrorSendKeyFailed: return "the key could not be sent";
    case DetailedState::ErrorFileDiskNotMounted: return "the storage to receive into is not there";
    case DetailedState::ErrorFileNoDownloadPath: return "there is no folder to receive into";
    default: return "the transfer failed";
  }
}

ExitCode sayTransferFailed(DetailedState reason, const BaseTask& task, std::string_view fileServer,
                           ServerChoice& server, std::ostream& err) {
  if (reason == DetailedState::ErrorServerAuthentication || reason == DetailedState::ErrorNeedUpdate)
    server.answered();
  err << failureText(reason, task, fileServer) << std::endl;
  return ExitCode::Failed;
}

}  // namespace fv::command
