#pragma once
// PushChannels holds the long-polls devices keep open to hear of keys
// pushed to them ("GET /api/v1/push/poll"), each waiting up to
// push_poll_seconds for the next push: a plain request that every proxy
// passes, and the one way the clients listen. Pushes themselves wait in the
// store until the device acknowledges them (with its next poll), so that a
// poll whose answer is lost, a device that is offline and a restart lose
// nothing; a poll only tells the device what the store holds for it, and
// is told to look again when a push is queued here or announced by another
// instance (pushed()).
//
// Easy to get wrong: everything but pushed() runs on the server's loop; the
// store is read on the store's workers, and a poll may be gone by the
// time a read comes back (it is then dropped, its pushes left queued).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/core/Clock.h"
#include "server/http/HttpServer.h"
#include "server/base/ServerSettings.h"
#include "server/store/Store.h"
#include "server/work/BlockingWork.h"
#include "server/work/ServerEnv.h"

namespace fvserver {

// What the alert of a push ends with when its sender reached the target by
// a nearby search's handle alone (not as a friend). The server appends it
// to every such alert, so a name a sender gives itself can make a friend's
// push read as a stranger's, never a stranger's as a friend's.
inline constexpr std::string_view kNotAFriendAlert = ", a nearby device that is not a friend";

class PushChannels {
 public:
  // `env` gives the keys' wall time, which says whose pushes still live,
  // and the polls' waits (null: the system's).
  PushChannels(boost::asio::io_context& io, const ServerSettings& settings, Store& store, BlockingWork& storeWork,
               std::shared_ptr<ServerEnv> env = nullptr);
  ~PushChannels();
  PushChannels(const PushChannels&) = delete;
  PushChannels& operator=(const PushChannels&) = delete;

  // The loop's own. The device is authenticated already. A long-poll that
  // acknowledges `acknowledged` first, then waits at most `waitSeconds` for
  // a push. Past the device's channels, its oldest poll is answered (empty)
  // to make room: a device that lost its connection without a word comes
  // back at once.
  void poll(const std::shared_ptr<Exchange>& exchange, const std::string& deviceId, std::vector<int64_t> acknowledged,
            double waitSeconds);
  size_t openChannels() const;
  uint64_t pushesSent() const;
  // Once the loop has stopped: every waiting poll is dropped. A waiting
  // poll holds its connection, which holds what answers it, this among it:
  // kept, none of them would go.
  void closeAll();

  // Any thread: the device has a new push ("": any device may have, after
  // announcements may have been missed).
  void pushed(const std::string& deviceId);

  // What a poll answers: {"pushes": [{"id", "akey", "alert", "friend"}...]},
  // "friend" false for a push whose alert ends with kNotAFriendAlert.
  static std::string message(const std::vector<PushRecord>& pushes);
  // Acknowledgements one poll may carry (more are not taken).
  static constexpr size_t kMostAcknowledgements = 100;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fvserver
