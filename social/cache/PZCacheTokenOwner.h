#pragma once
// What the data disk cache needs to know of a session when it forgets the
// session's entries: the access token it holds now. PZSession implements
// it, so that the cache stands below the session.
//
// Threads: called from the thread that asks the cache to forget; an
// implementation answers from state it guards itself.

#include <string>

namespace fv {

class PZCacheTokenOwner {
 public:
  virtual ~PZCacheTokenOwner() = default;
  // The access token the owner holds now; empty when it holds none.
  virtual std::string accessTokenForCache() const = 0;
};

}  // namespace fv
