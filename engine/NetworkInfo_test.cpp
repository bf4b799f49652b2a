/*
 * Tests NetworkInfo's port probe against ports the test holds open itself. It also checks the
 * network type and BSSID that NetworkInfo reads while a fake reachability source and a scripted
 * Wi-Fi provider stand in for the platform.
 */
#include "engine/NetworkInfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/device/WiFi.h"
#include "platform/net/Reachability.h"

namespace fv {
namespace {

namespace Flag = platform::ReachabilityFlag;
using platform::Value;

// A socket listening on a loopback port of the system's choosing.
class BusyPort {
 public:
  BusyPort() {
    // SOCK_CLOEXEC keeps the descriptor out of any child process, so the port is held only by this
    // object.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0 by the zero-initialised address, so bind picks a free port and
    // getsockname reads it back below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Listening keeps the port held for as long as the object lives, so getListenPort must pass
    // over it.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot hold a port";
    // getsockname has filled sin_port in network byte order, so it is converted back here.
    port_ = ntohs(address.sin_port);
  }
  ~BusyPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that no socket holds now, below the range the system hands out
// for outgoing connections, so that another process's connect cannot take
// it between this check and the test's (a released ephemeral port can).
int freePortBelowTheEphemeralRange() {
  // The scan covers 20000 to 29999 and stops at the first port the probe accepts.
  for (int port = 20000; port < 30000; ++port) {
    // With a one-element span, getListenPort answers for that port alone: the port itself when it
    // is free, 0 when it is not.
    if (NetworkInfo::getListenPort(std::span<const int>(&port, 1)) == port) return port;
  }
  ADD_FAILURE() << "no free port between 20000 and 30000";
  return 0;
}

TEST(NetworkInfo, ListenPortIsTheFirstCandidateThatIsFree) {
  BusyPort a, b;
  const int free = freePortBelowTheEphemeralRange();
  // Both busy ports come before the free one, so the probe has to skip two candidates: {a, b,
  // free} gives free.
  const int busyFirst[] = {a.port(), b.port(), free};
  EXPECT_EQ(NetworkInfo::getListenPort(busyFirst), free);
  const int allBusy[] = {a.port(), b.port()};
  // With no free candidate the probe returns 0.
  EXPECT_EQ(NetworkInfo::getListenPort(allBusy), 0);

  NetworkInfo none;
  // A port of 0 leaves "listen_port" out of the dictionary, while any other port is written as an
  // integer.
  EXPECT_FALSE(none.toDictionary().contains("listen_port"));
  none.port = free;
  EXPECT_EQ(none.toDictionary().get("listen_port"), Value(free));
}

TEST(NetworkInfo, NetworkTypeAndBssidComeFromThePlatform) {
  auto fake = std::make_shared<platform::FakeReachabilitySource>();
  // setSource returns the source that was installed before, and the test restores it at the end so
  // later tests see it.
  auto previous = platform::Reachability::setSource(fake);
  // Reachable alone gives "wifi" and Reachable with IsWWAN gives "mobile". Flags of 0 or none give
  // no type. en0 without a dictionary is passed over for en1, and a BSSID of 42, not being text,
  // counts as absent.
  struct Case {
    std::optional<platform::ReachabilityFlags> flags;
    std::vector<platform::WiFiInterface> wifi;
    Value networkType, bssid;
  } cases[] = {
      {Flag::Reachable, {{"en0", Value::dictionary({{"BSSID", "a:b:c:d:e:f"}})}}, "wifi", "a:b:c:d:e:f"},
      {Flag::Reachable | Flag::IsWWAN, {}, "mobile", Value()},
      {0, {{"en0", Value()}, {"en1", Value::dictionary({{"BSSID", "1:2:3:4:5:6"}})}}, Value(), "1:2:3:4:5:6"},
      {std::nullopt, {{"en0", Value::dictionary({{"BSSID", 42}})}}, Value(), Value()},
  };
  for (const auto& c : cases) {
    fake->setFlags(c.flags);
    // The Wi-Fi provider is replaced only for the current iteration, while the scoped object
    // lives.
    platform::ScopedProvider wifi(platform::wifiProvider(), [&] { return c.wifi; });
    const auto d = NetworkInfo::getInstance()->toDictionary();
    EXPECT_EQ(d.get("os_type"), Value("ios"));
    EXPECT_EQ(d.get("network_type"), c.networkType);
    EXPECT_EQ(d.get("bssid"), c.bssid);
  }
  platform::Reachability::setSource(previous);
}

}  // namespace
}  // namespace fv
