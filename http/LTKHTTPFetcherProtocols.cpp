#include "http/LTKHTTPFetcherProtocols.h"

namespace fv {

void LTKFetcherAuthorizationProtocol::authorizeRequestCompletionHandler(const LTKMutableRequest& request,
                                                                        CompletionHandler handler) {
  authorizeRequest(request, [handler = std::move(handler)](LTKFetcherAuthorizationProtocol&, const LTKMutableRequest&,
                                                           const std::optional<platform::Error>& error) {
    if (handler) handler(error);
  });
}

}  // namespace fv
