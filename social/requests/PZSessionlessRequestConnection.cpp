#include "social/requests/PZSessionlessRequestConnection.h"

#include <mutex>

#include "platform/runtime/Dispatch.h"
#include "social/base/PZError.h"
#include "social/base/PZSessionlessRequest.h"
#include "social/requests/PZRequest.h"
#include "social/requests/PZRequestConnection.h"

namespace fv {

namespace {

// A graph request without a session on a request connection of its own,
// started on the main queue where connections live.
void startOnRequestConnection(const PZSessionlessGraphRequest& request, PZGraphRequestHandler handler) {
  platform::DispatchQueue::main()->async([request, handler = std::move(handler)] {
    auto graphRequest =
        std::make_shared<PZRequest>(nullptr, request.graphPath, platform::Dictionary{}, request.httpMethod);
    if (request.graphObject) graphRequest->setGraphObject(request.graphObject);
    graphRequest->setHTTPMethod(request.httpMethod);
    graphRequest->setCanCloseSessionOnError(request.canCloseSessionOnError);
    try {
      graphRequest->startWithCompletionHandler(
          [handler](const std::shared_ptr<PZRequestConnection>&, const platform::Value& result,
                    const std::optional<platform::Error>& error) {
            if (handler) handler(result, error);
          });
    } catch (const platform::Exception& e) {
      // Nothing may escape onto the queue: a request that cannot be built
      // is this request's failure.
      if (handler) {
        handler(platform::Value(), platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::HTTPError),
                                                   {{platform::kLocalizedDescriptionKey, e.reason()}}));
      }
    }
  });
}

}  // namespace

void installSessionlessRequestConnection() {
  static std::once_flag once;
  std::call_once(once, [] { setDefaultSessionlessGraphRequestFunction(startOnRequestConnection); });
}

namespace {

// The library's own start-up installs it too, for programs that send
// settings requests before any session or URL connection exists.
[[maybe_unused]] const bool installedAtStart = (installSessionlessRequestConnection(), true);

}  // namespace

}  // namespace fv
