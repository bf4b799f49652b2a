#pragma once
// The one road by which the settings fetch and the install ping reach the
// graph API: a single graph request without a session, started at once,
// whose handler is called once with the reply or an error.
//
// By default a request goes out on a request connection of its own, started
// on the main queue (the handler is called there): requests/ installs that
// road with setDefaultSessionlessGraphRequestFunction when it is linked
// (social/requests/PZSessionlessRequestConnection.h), so that these settings
// stand below the requests that carry them. Tests install a scripted
// function with setSessionlessGraphRequestFunction, which goes first.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "social/graph/PZGraphObject.h"

namespace fv {

struct PZSessionlessGraphRequest {
  std::string graphPath;
  // "GET", or "POST" with the graph object's members as the form fields.
  std::string httpMethod = "GET";
  std::shared_ptr<PZGraphObject> graphObject;
  // Whether an invalid-session error may close the request's session.
  bool canCloseSessionOnError = true;
};

// The reply (a graph object, a dictionary or null) or the error.
using PZGraphRequestHandler = std::function<void(const platform::Value& result,
                                                 const std::optional<platform::Error>& error)>;
using PZSessionlessGraphRequestFunction =
    std::function<void(const PZSessionlessGraphRequest& request, PZGraphRequestHandler handler)>;

// Starts the request through the function in place. Safe from any thread.
void startSessionlessGraphRequest(const PZSessionlessGraphRequest& request, PZGraphRequestHandler handler);

// Installs the function (an empty one puts back the request connection) and
// answers the one it replaces.
PZSessionlessGraphRequestFunction setSessionlessGraphRequestFunction(PZSessionlessGraphRequestFunction function);

// Installs the road used when no function is installed (the request
// connection's, from requests/). Without one a request fails at once.
void setDefaultSessionlessGraphRequestFunction(PZSessionlessGraphRequestFunction function);

}  // namespace fv
