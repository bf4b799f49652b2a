/*
 * Runs one download of a container's resource: loadResourceAsync builds the URL, checks its
 * scheme, holds the loader alive through self_ and starts a connection whose delegate methods
 * collect the reply, while a timer on the same loop enforces the idle time-out. Every running load
 * ends in finish(), which drops the timer, connection, buffer and self-hold, and the outcome is
 * reported after that, so the loader holds no running load when the callback runs. A 200 reply is
 * parsed as a TAGPSupplementedResource; other statuses, an oversize body, a refused http redirect,
 * a parse error or a connection failure each become one TAGLoadFailure.
 */
#include "tagmanager/container/TAGResourceLoader.h"

#include "analytics/TAGLog.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/Weak.h"
#include "tagmanager/container/TAGPreviewManager.h"
#include "tagmanager/dispatch/TAGExceptionDescription.h"
#include "tagmanager/macros/TAGEnvironmentMacros.h"

namespace fv {

namespace {

// A text placed as one query value: everything but letters, digits and
// "-._~" is escaped, so a value cannot add parameters or end the query.
std::string escapedQueryValue(std::string_view value) {
  return platform::percentEscape(value, platform::kAllReservedCharacters);
}

}  // namespace

std::string TAGResourceLoader::sdkVersion() { return std::string("i").append(std::to_string(TAGRuntimeVersion::versionNumber())); }

std::shared_ptr<TAGResourceLoader> TAGResourceLoader::create(std::string containerId) {
  return std::shared_ptr<TAGResourceLoader>(new TAGResourceLoader(std::move(containerId)));
}

// Members initialise in declaration order, so containerId_ is set before the default path is built
// from it, and the default before ctfeUrlPathAndQuery_ copies it.
TAGResourceLoader::TAGResourceLoader(std::string containerId)
    : containerId_(std::move(containerId)),
      defaultCtfeUrlPathAndQuery_("/r?id=" + escapedQueryValue(containerId_)),
      ctfeUrlPathAndQuery_(defaultCtfeUrlPathAndQuery_) {}

void TAGResourceLoader::setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery) {
  ctfeUrlPathAndQuery_ = pathAndQuery ? std::move(*pathAndQuery) : defaultCtfeUrlPathAndQuery_;
}

std::string TAGResourceLoader::ctfeUrl() const {
  std::string url = ctfeServerAddress_ + ctfeUrlPathAndQuery_ + "&v=" + sdkVersion();
  if (previousVersion_ && !platform::trimView(*previousVersion_).empty())
    url += "&pv=" + escapedQueryValue(*previousVersion_);
  return url;
}

std::string TAGResourceLoader::maskedUrl() const { return TAGPreviewManager::redactPreviewAuth(ctfeUrl()); }

void TAGResourceLoader::loadResourceAsync(std::shared_ptr<platform::RunLoop> loop) {
  auto url = platform::Url::parse(ctfeUrl());
  // A URL that does not parse or is neither http nor https fails at once, so the callback gets
  // onFailure without a startLoad before it.
  if (!url || (url->scheme() != "https" && url->scheme() != "http")) {
    TAGLog::warning("Error when loading resources from url: " + maskedUrl() + " not a valid URL");
    if (callback_) callback_->onFailure(TAGLoadFailure::NotAvailable);
    return;
  }
  platform::UrlRequest request(std::move(*url), platform::UrlCachePolicy::UseProtocolCachePolicy, kRequestTimeout);
  // The connection holds this delegate weakly, so the self-hold keeps the loader alive until
  // finish(); the reply state is reset for this run.
  self_ = shared_from_this();
  responseData_.clear();
  statusCode_ = 0;
  refusedDowngrade_ = false;
  if (!loop) loop = platform::RunLoop::current();
  loop_ = loop;
  connection_ = platform::UrlConnection::start(std::move(request), weak_from_this(), std::move(loop));
  // If the connection cannot start, the self-hold and loop are dropped, no timer is armed, and the
  // loader can be freed.
  if (!connection_) {
    self_.reset();
    loop_.reset();
    if (callback_) callback_->onFailure(TAGLoadFailure::NotAvailable);
    return;
  }
  lastActivity_ = platform::Clock::current()->monotonicNow();
  armTimeout(kRequestTimeout);
  if (callback_) callback_->startLoad();
}

void TAGResourceLoader::cancel() {
  if (connection_) connection_->cancel();
  finish();
}

void TAGResourceLoader::armTimeout(platform::Duration delay) {
  if (timeout_) timeout_->invalidate();
  // The timer holds the loader weakly through bindWeak, and any earlier timer is invalidated
  // first, so only one can fire.
  timeout_ = loop_->schedule(delay, platform::bindWeak(shared_from_this(), [](TAGResourceLoader& loader) {
                               loader.timeoutFired();
                             }));
}

void TAGResourceLoader::timeoutFired() {
  // self_ is set only while a load runs, so a timer firing after finish does nothing.
  if (!self_) return;
  // Bytes that arrived meanwhile count as progress: the wait starts again
  // from the last of them.
  const auto idle = platform::Clock::current()->monotonicNow() - lastActivity_;
  // Example: armed at 0 for 60 s with the last byte at 45 s, the timer fires at 60 with 15 s idle
  // and re-arms for 45 s, so the next check falls 60 s after that byte.
  if (idle < kRequestTimeout) {
    armTimeout(kRequestTimeout - idle);
    return;
  }
  if (connection_) connection_->cancel();
  TAGLog::warning("Error when loading resources from url: " + maskedUrl() + " " +
                  platform::urlErrorDescription(platform::UrlErrorCode::TimedOut));
  finishWithFailure(TAGLoadFailure::NotAvailable);
}

std::optional<platform::UrlRequest> TAGResourceLoader::willSendRequest(platform::UrlConnection& connection,
                                                                       platform::UrlRequest request,
                                                                       const platform::HttpResponse&) {
  // The rules must not come over plain http once the request went out
  // over https.
  if (connection.originalRequest().url().scheme() == "https" && request.url().scheme() != "https") {
    // The refusal is only remembered here and reported when the connection ends.
    refusedDowngrade_ = true;
    return std::nullopt;
  }
  return request;
}

void TAGResourceLoader::didReceiveResponse(platform::UrlConnection&, const platform::HttpResponse& response) {
  lastActivity_ = platform::Clock::current()->monotonicNow();
  // A new response discards any bytes kept from an earlier one.
  responseData_.clear();
  statusCode_ = response.statusCode();
}

void TAGResourceLoader::didReceiveData(platform::UrlConnection& connection, platform::ByteView data) {
  if (!self_) return;
  lastActivity_ = platform::Clock::current()->monotonicNow();
  // The limit, 16 << 20 = 16,777,216 bytes, is checked before appending, so the buffer never
  // exceeds it; the load then fails as ServerError.
  if (responseData_.size() + data.size() > kMaxReplyBytes) {
    connection.cancel();
    TAGLog::warning("Error when loading resources from url: " + maskedUrl() + " reply larger than " +
                    std::to_string(kMaxReplyBytes) + " bytes");
    finishWithFailure(TAGLoadFailure::ServerError);
    return;
  }
  responseData_.insert(responseData_.end(), data.begin(), data.end());
}

void TAGResourceLoader::didFail(platform::UrlConnection&, const platform::Error& error) {
  if (!self_) return;
  TAGLog::warning("Error when loading resources from url: " + maskedUrl() + " " + error.description());
  finishWithFailure(TAGLoadFailure::NotAvailable);
}

void TAGResourceLoader::didFinishLoading(platform::UrlConnection&) {
  if (!self_) return;
  // A refused redirect is reported ahead of any status check.
  if (refusedDowngrade_) {
    TAGLog::warning("Error when loading resources from url: " + maskedUrl() + " redirected to plain http");
    finishWithFailure(TAGLoadFailure::NotAvailable);
    return;
  }
  if (statusCode_ != 200) {
    if (statusCode_ == 404) {
      TAGLog::warning("No data was retrieved from the given url:" + maskedUrl() + ". Make sure container_id:" +
                      containerId_ + " is correct.");
      finishWithFailure(TAGLoadFailure::ServerError);
    } else {
      TAGLog::warning("Error when loading resources from url: " + maskedUrl() +
                      " status code = " + std::to_string(statusCode_));
      finishWithFailure(TAGLoadFailure::IoError);
    }
    return;
  }
  // Keeps this loader alive to the end of the call, whatever the callback does.
  auto keepAlive = self_;
  // The body is moved out first because finish() clears responseData_, and finish() runs before
  // the callback so the loader holds no running load while it runs.
  const platform::Bytes data = std::move(responseData_);
  finish();
  try {
    auto resource = TAGPSupplementedResource::parseFromData(data, TAGPServingRoot::extensionRegistry());
    TAGLog::verbose("Successfully loaded supplemented resource: " + resource->description());
    auto supplementals = resource->supplementalArray();
    // A reply with neither resource nor supplementals is still reported as a success; it is only
    // logged as no change.
    if (!resource->hasResource() && (!supplementals || supplementals->count() == 0))
      TAGLog::verbose("No change for container: " + containerId_);
    if (callback_) callback_->onSuccess(resource);
  } catch (...) {
    TAGLog::warning("Error when parsing downloaded resources from url: " + maskedUrl());
    if (callback_) callback_->onFailure(TAGLoadFailure::ServerError);
  }
  TAGLog::verbose("Load resource from network finished");
}

// self_ is reset last because it may hold the only reference, and nothing of this object may be
// touched after it goes.
void TAGResourceLoader::finish() {
  if (timeout_) timeout_->invalidate();
  timeout_.reset();
  loop_.reset();
  connection_.reset();
  responseData_.clear();
  self_.reset();
}

void TAGResourceLoader::finishWithFailure(TAGLoadFailure failure) {
  // The local copy keeps this object alive through the callback after finish() drops the
  // self-hold.
  auto keepAlive = self_;
  finish();
  if (callback_) callback_->onFailure(failure);
}

}  // namespace fv
