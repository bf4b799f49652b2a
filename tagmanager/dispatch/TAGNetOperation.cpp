#include "tagmanager/dispatch/TAGNetOperation.h"

#include "platform/core/Strings.h"
#include "tagmanager/dispatch/TAGDispatchUtil.h"

namespace fv {

std::shared_ptr<TAGNetOperation> TAGNetOperation::operationWithRequest(platform::UrlRequest request,
                                                                       Completion completion) {
  return std::shared_ptr<TAGNetOperation>(new TAGNetOperation(std::move(request), std::move(completion)));
}

TAGNetOperation::TAGNetOperation(platform::UrlRequest request, Completion completion)
    : request_(std::move(request)), completion_(std::move(completion)) {}

TAGNetOperation::~TAGNetOperation() {
  if (connection_) connection_->cancel();
}

void TAGNetOperation::start() {
  TAGDispatchUtil::background([self = shared_from_this()] { self->startNow(); }, platform::Wait::No);
}

void TAGNetOperation::cancel() {
  TAGDispatchUtil::background([self = shared_from_this()] { self->cancelNow(); }, platform::Wait::No);
}

void TAGNetOperation::startNow() {
  if (finished_ || executing_) return;
  executing_ = true;
  // Delegate messages come to this thread's run loop; the connection holds
  // the operation weakly, and whoever queued it holds it until it finishes.
  connection_ = platform::UrlConnection::start(request_, weak_from_this(), TAGDispatchUtil::thread().runLoop());
}

void TAGNetOperation::cancelNow() {
  if (finished_) return;
  if (connection_) connection_->cancel();
  response_.reset();
  cancelled_ = true;
  finish();
}

void TAGNetOperation::finish() {
  if (finished_.exchange(true)) return;
  if (connection_) connection_->cancel();
  connection_.reset();
  executing_ = false;
  // Kept alive through the completion even if its caller lets go of it.
  auto self = shared_from_this();
  if (auto completion = std::exchange(completion_, nullptr)) completion(self);
  if (auto onFinished = std::exchange(onFinished_, nullptr)) onFinished();
}

std::optional<platform::UrlRequest> TAGNetOperation::willSendRequest(platform::UrlConnection&,
                                                                     platform::UrlRequest request,
                                                                     const platform::HttpResponse& redirectResponse) {
  // A hit sent over https does not go on in the clear. Other schemes the
  // connection itself refuses.
  if (platform::equalsIgnoringCase(redirectResponse.url().scheme(), "https") &&
      !platform::equalsIgnoringCase(request.url().scheme(), "https")) {
    return std::nullopt;
  }
  return request;
}

void TAGNetOperation::didReceiveResponse(platform::UrlConnection&, const platform::HttpResponse& response) {
  response_ = response;
  finish();
}

void TAGNetOperation::didFinishLoading(platform::UrlConnection&) { finish(); }

void TAGNetOperation::didFail(platform::UrlConnection&, const platform::Error& error) {
  error_ = error;
  finish();
}

}  // namespace fv
