#pragma once
// ServerSettings is everything ferrovane-server is told at start: where it
// listens, the public URL every URL it hands out is built from, where it
// keeps its state, and its limits. The command line names the essentials;
// a configuration file (one "name = value" a line, '#' starts a comment)
// sets the rest, and the command line wins where both speak.
//
// Easy to get wrong: the public URL is what clients reach (a domain behind
// a proxy, or this machine's address), never the listening socket's address.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Result.h"

namespace fvserver {

struct ServerSettings {
  std::string listenAddress = "127.0.0.1";
  int listenPort = 0;
  // "https://files.example.org/" or "http://192.0.2.7:8080/": ends in '/'.
  std::string publicUrl;
  std::string dataDirectory;
  std::string certificateFile;
  std::string keyFile;
  // Empty: SQLite in the data directory.
  std::string databaseUrl;
  std::vector<std::string> trustedProxies;

  // Connections and requests.
  size_t maxHeaderBytes = 16 * 1024;
  uint64_t maxApiBodyBytes = 1024 * 1024;
  double headerTimeoutSeconds = 10;
  double idleTimeoutSeconds = 60;
  size_t maxConnectionsPerAddress = 64;
  size_t maxConnections = 20'000;

  // Work per client. A device's budgets are tight; an address's (an IPv4
  // address, or an IPv6 /64) are looser, since many people may share one
  // behind a NAT. Past its address's or the server's wrong keys, a look-up
  // is answered only for a device in good standing (no wrong key in the
  // last hour), and each wrong key it makes then costs its address one
  // registration.
  int lookupsPerMinute = 60;
  int wrongKeysPerMinute = 10;
  int addressLookupsPerMinute = 600;
  int addressWrongKeysPerMinute = 30;
  int serverWrongKeysPerMinute = 300;
  int registrationsPerHour = 30;
  int loginsPerHour = 120;
  int keyCreationsPerMinute = 30;
  int addressKeyCreationsPerMinute = 300;
  // A token lives this long, then its device logs in again (the clients do
  // so by themselves on 401).
  int64_t tokenLifetimeSeconds = 30 * 24 * 3600;

  // Keys and stored files.
  int64_t maxLifetimeSeconds = 48 * 3600;
  size_t maxFilesPerKey = 1000;
  int64_t maxKeysPerDevice = 100;
  uint64_t maxKeyBytes = 64ull << 30;
  uint64_t deviceQuotaBytes = 20ull << 30;
  uint64_t freeDiskReserveBytes = 1ull << 30;

  // Transfers.
  double pairingWaitSeconds = 5;
  double relayStallSeconds = 30;
  uint64_t relayWindowBytes = 64ull << 20;
  double shutdownGraceSeconds = 30;
  double sweepIntervalSeconds = 60;

  // Pushes of keys to devices: the channels one device may hold open (a
  // new one past them closes its oldest), the pushes waiting for one device
  // to acknowledge them (a push past them is refused, 429), the pushes one
  // device may send a minute (429), and how long a long-poll waits.
  size_t maxPushChannelsPerDevice = 4;
  int64_t maxQueuedPushesPerDevice = 50;
  int pushesPerMinute = 30;
  double pushPollSeconds = 30;

  // Nearby search: how far apart two devices that both know their position
  // may be and still see each other.
  double nearbyDistanceMeters = 1000;

  // Tests only: moves the server's wall clock forward (token and key
  // lifetimes) across a restart. 0, off, unless a test sets it.
  int64_t testClockOffsetSeconds = 0;


  // A body or a reply must move at least this fast on average, after a
  // grace (0: only the idle time-out applies).
  uint64_t minBodyBytesPerSecond = 1024;
  double minBodyRateGraceSeconds = 20;
  // When set, /metrics answers only "Authorization: Bearer <token>";
  // unset, only loopback clients. A secret: never logged.
  std::string metricsToken;
};

// Reads the arguments after the program's name; an error text (for the
// usage message) when they do not make a working set.
platform::Result<ServerSettings> parseServerArguments(const std::vector<std::string>& arguments);

// Applies the lines of a configuration file's text to `settings`.
platform::Status applyConfiguration(const std::string& text, ServerSettings& settings);

inline constexpr const char* kServerUsage =
    "usage: ferrovane-server --listen ADDR:PORT --public-url URL --data DIR\n"
    "                        [--tls CERT KEY] [--config FILE] [--database URL]\n"
    "       ferrovane-server --version\n";

}  // namespace fvserver
