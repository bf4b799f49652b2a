/*
 * Tests how the server picks a client's address, escapes text for its log and spaces out uses with
 * a rate limiter. Each case of the address table runs under its own trace, so a failure names the
 * case.
 */
#include "server/HttpServer.h"

#include <gtest/gtest.h>

#include "server/RateLimiter.h"

namespace fvserver {
namespace {

// The forwarded header counts only when the peer is a listed proxy; its entries are read from the
// right, trusted proxies are skipped, and an empty entry falls back to the peer.
TEST(HttpServer, AForwardedAddressIsBelievedOnlyFromATrustedProxy) {
  const std::vector<std::string> proxies = {"10.0.0.1", "10.0.0.2"};
  struct Case {
    const char* what;
    std::string peer;
    std::string forwardedFor;
    std::string client;
  } cases[] = {
      {"no proxy", "203.0.113.5", "", "203.0.113.5"},
      {"a client claiming another address", "203.0.113.5", "198.51.100.1", "203.0.113.5"},
      {"through a trusted proxy", "10.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"a claim before the proxy's entry", "10.0.0.1", "1.2.3.4, 198.51.100.1", "198.51.100.1"},
      {"two trusted proxies", "10.0.0.1", "198.51.100.1, 10.0.0.2", "198.51.100.1"},
      {"a trusted proxy with no header", "10.0.0.1", "", "10.0.0.1"},
      {"an empty entry", "10.0.0.1", "198.51.100.1, ", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clientAddress(c.peer, c.forwardedFor, proxies), c.client);
  }
}

TEST(HttpServer, LogTextHasNoControlCharactersAndAnEnd) {
  EXPECT_EQ(printable("GET"), "GET");
  // Escape, newline and backslash become \xNN, so no logged line can be split or coloured.
  EXPECT_EQ(printable("a\x1b[31m\nb\\"), "a\\x1b[31m\\x0ab\\x5c");
  EXPECT_EQ(printable(std::string("\0\xff", 2)), "\\x00\\xff");
  // A limit of 10 keeps ten characters and marks the cut with "...".
  EXPECT_EQ(printable(std::string(300, 'a'), 10), std::string(10, 'a') + "...");
}

TEST(RateLimiter, ABudgetIsSpentThenRefillsEvenly) {
  RateLimiter limiter(3, std::chrono::seconds(60));
  const auto start = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limiter.retryAfter("a", start), 0);
    limiter.spend("a", start);
  }
  // Three uses per 60 s refill one every 20 s, so at 19 s one second remains.
  EXPECT_EQ(limiter.retryAfter("a", start), 20) << "one use every 20 s";
  EXPECT_EQ(limiter.retryAfter("b", start), 0) << "each client has its own";
  EXPECT_EQ(limiter.retryAfter("a", start + std::chrono::seconds(19)), 1);
  EXPECT_EQ(limiter.retryAfter("a", start + std::chrono::seconds(20)), 0);
  // At 60 s the budget is full again, so forgetting it leaves the answer unchanged.
  limiter.forgetFull(start + std::chrono::seconds(60));
  EXPECT_EQ(limiter.retryAfter("a", start + std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace fvserver
