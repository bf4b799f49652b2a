#pragma once
// ShorUrlGenerator is how the application shortens a key's link (or
// expands a short one): one object serves one request and reports its
// answer, the link or none, with ShorUrlGeneratorOnNotify.
//
// start() returns at once and shortens on the next turn of the run loop;
// shorten() and extract() send the request and wait for it by running the
// run loop, so the report arrives before they return, on the thread that
// called them. A second request on the same object is ignored.
//
// Easy to get wrong: the owner may let go while the request runs (a screen
// closes during the wait). The generator keeps itself alive until the
// request is over and holds its delegate weakly: a delegate that went away,
// or one that cancel() dropped, hears nothing. A request that ends with an
// empty reply reports no link either; isRunning() tells when it is over, and
// ShorUrlGeneratorOnEnd tells the delegate.
// Main thread (or the one thread that uses it) only.

#include <memory>
#include <string>

#include "transfer/sharing/GooglURLGenerator.h"

namespace fv {

class ShorUrlGeneratorDelegate {
 public:
  virtual ~ShorUrlGeneratorDelegate() = default;
  // The short (or long) link, or none when the service gave none.
  virtual void ShorUrlGeneratorOnNotify(const OptionalText& url) = 0;
  // The request is over, after its answer when it gave one: the one report
  // also of a request that ended without any (an empty reply).
  virtual void ShorUrlGeneratorOnEnd() {}
};

class ShorUrlGenerator : public URLGeneratorDelegate, public std::enable_shared_from_this<ShorUrlGenerator> {
 public:
  // initWithDelegate.
  static std::shared_ptr<ShorUrlGenerator> create(std::weak_ptr<ShorUrlGeneratorDelegate> delegate);

  ShorUrlGenerator(const ShorUrlGenerator&) = delete;
  ShorUrlGenerator& operator=(const ShorUrlGenerator&) = delete;

  // Shortens `longUrl` on the next turn of the current run loop.
  void start(std::string longUrl);
  // Each sends its request and waits for it; nothing once this object has
  // sent one.
  void shorten(const std::string& longUrl);
  void extract(const std::string& shortUrl);
  // Forwards the answer to the delegate.
  void onResult(const OptionalText& url) override;
  // Drops the delegate: the request runs on and reports nothing.
  void cancel() { delegate_.reset(); }
  // Ends the request under way as one that gave no link: the delegate is
  // told so (and of the end) at once. Nothing before the request is sent.
  void giveUp();

  // From start() (or the request) until the request is over.
  bool isRunning() const { return running_; }
  std::shared_ptr<ShorUrlGeneratorDelegate> delegate() const { return delegate_.lock(); }
  // Made by the first request and never replaced.
  std::shared_ptr<GooglURLGenerator> googlURLGenerator() const { return googlURLGenerator_; }

 private:
  ShorUrlGenerator() = default;
  enum class Operation { Shorten, Extract };
  void request(Operation operation, const std::string& url);

  std::weak_ptr<ShorUrlGeneratorDelegate> delegate_;
  std::shared_ptr<GooglURLGenerator> googlURLGenerator_;
  // The fragment of the link being shortened, which never goes to the service.
  std::string fragment_;
  bool running_ = false;
};

}  // namespace fv
