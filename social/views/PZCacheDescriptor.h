#pragma once
// PZCacheDescriptor describes data an application may fetch ahead of time
// so that a screen opening later finds it in the response cache (the friend
// list, places near a position, the frictionless recipients). Each kind
// fetches its own way; there is no generic fetch.

#include <memory>

namespace fv {

class PZSession;

class PZCacheDescriptor {
 public:
  virtual ~PZCacheDescriptor() = default;
  // Starts the fetch for `session` and returns; the descriptor keeps itself
  // alive until the fetch has ended.
  virtual void prefetchAndCacheForSession(const std::shared_ptr<PZSession>& session) = 0;
};

}  // namespace fv
