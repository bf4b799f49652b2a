#include "transfer/sharing/ShorUrlGenerator.h"

#include "platform/runtime/RunLoop.h"

namespace fv {

std::shared_ptr<ShorUrlGenerator> ShorUrlGenerator::create(std::weak_ptr<ShorUrlGeneratorDelegate> delegate) {
  std::shared_ptr<ShorUrlGenerator> generator(new ShorUrlGenerator());
  generator->delegate_ = std::move(delegate);
  return generator;
}

void ShorUrlGenerator::start(std::string longUrl) {
  if (googlURLGenerator_) return;
  running_ = true;
  // The timer keeps this object until the request has run.
  platform::RunLoop::current()->schedule(platform::Duration(0),
                                         [self = shared_from_this(), url = std::move(longUrl)] { self->shorten(url); });
}

void ShorUrlGenerator::shorten(const std::string& longUrl) { request(Operation::Shorten, longUrl); }

void ShorUrlGenerator::extract(const std::string& shortUrl) { request(Operation::Extract, shortUrl); }

void ShorUrlGenerator::request(Operation operation, const std::string& url) {
  if (googlURLGenerator_) return;
  const auto keepAlive = shared_from_this();
  running_ = true;
  googlURLGenerator_ = std::make_shared<GooglURLGenerator>();
  googlURLGenerator_->initWithDelegate(weak_from_this());
  // An end-to-end encrypted key's link holds its secret in the fragment:
  // the service shortens the link without it, and the short link gets it
  // back here (a browser keeps the fragment across the service's redirect).
  if (const auto hash = url.find('#'); operation == Operation::Shorten && hash != std::string::npos) {
    fragment_ = url.substr(hash);
    googlURLGenerator_->shorten(url.substr(0, hash));
  } else if (operation == Operation::Shorten) {
    googlURLGenerator_->shorten(url);
  } else {
    googlURLGenerator_->extract(url);
  }
  googlURLGenerator_->wait();
  running_ = false;
  if (auto delegate = delegate_.lock()) delegate->ShorUrlGeneratorOnEnd();
}

void ShorUrlGenerator::giveUp() {
  if (googlURLGenerator_) googlURLGenerator_->abandon();
}

void ShorUrlGenerator::onResult(const OptionalText& url) {
  if (url && !fragment_.empty() && url->find('#') == std::string::npos) {
    if (auto delegate = delegate_.lock()) delegate->ShorUrlGeneratorOnNotify(*url + fragment_);
    return;
  }
  if (auto delegate = delegate_.lock()) delegate->ShorUrlGeneratorOnNotify(url);
}

}  // namespace fv
