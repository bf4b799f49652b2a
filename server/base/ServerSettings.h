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
#include "server/objects/ObjectStore.h"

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
  // A body that carries a key's file list (key/create, key/update, the
  // file-list messages): a folder of many small files.
  uint64_t maxFileListBytes = 8 * 1024 * 1024;
  double headerTimeoutSeconds = 10;
  double idleTimeoutSeconds = 60;
  size_t maxConnectionsPerAddress = 64;
  size_t maxConnections = 20'000;

  // Work per client. A device's budgets are tight; an address's (an IPv4
  // address, or an IPv6 /64) are looser, since many people may share one
  // behind a NAT. Past its address's or the server's wrong keys, a look-up
  // is answered only for a device in good standing (fewer wrong keys in the
  // last hour than goodStandingWrongKeysPerHour), or for a page from an
  // address with wrong keys of its own left, and each wrong key then costs
  // its address one registration (see KeyBudgets).
  int lookupsPerMinute = 60;
  int wrongKeysPerMinute = 10;
  int addressLookupsPerMinute = 600;
  int addressWrongKeysPerMinute = 30;
  int serverWrongKeysPerMinute = 300;
  int goodStandingWrongKeysPerHour = 3;
  int registrationsPerHour = 30;
  int loginsPerHour = 120;
  int keyCreationsPerMinute = 30;
  int addressKeyCreationsPerMinute = 300;
  // Nearby searches of one device and of one address: far above what a
  // person's application asks, low enough that a scraper is slowed.
  int nearbySearchesPerMinute = 60;
  int addressNearbySearchesPerMinute = 600;
  // A token lives this long, then its device logs in again (the clients do
  // so by themselves on 401).
  int64_t tokenLifetimeSeconds = 30 * 24 * 3600;

  // Keys and stored files.
  int64_t maxLifetimeSeconds = 48 * 3600;
  size_t maxFilesPerKey = 100000;
  // Files the live keys of one device list together: each listed file
  // holds memory on the server for its key's life.
  uint64_t maxListedFilesPerDevice = 200000;
  int64_t maxKeysPerDevice = 100;
  uint64_t maxKeyBytes = 64ull << 30;
  uint64_t deviceQuotaBytes = 20ull << 30;
  uint64_t freeDiskReserveBytes = 1ull << 30;
  // Bytes parked keys announced and have not sent yet hold the disk for
  // them: at most this much for one device and for one address, and only
  // while they come (past this long without a byte of its key, the rest of
  // an announcement lapses and holds nothing).
  uint64_t maxAnnouncedBytesPerDevice = 20ull << 30;
  uint64_t maxAnnouncedBytesPerAddress = 20ull << 30;
  int64_t announcedBytesLapseSeconds = 600;

  // Transfers.
  double pairingWaitSeconds = 5;
  double relayStallSeconds = 30;
  uint64_t relayWindowBytes = 64ull << 20;
  double shutdownGraceSeconds = 30;
  double sweepIntervalSeconds = 60;

  // Pushes of keys to devices: the channels one device may hold open (a
  // new one past them closes its oldest), the pushes waiting for one device
  // to acknowledge them (a push past them is refused, 429), of those the
  // ones from any one sender and the ones from senders the device's own
  // searches have not named (strangers to it) together, the pushes one
  // device may send a minute (429), and how long a long-poll waits.
  size_t maxPushChannelsPerDevice = 4;
  int64_t maxQueuedPushesPerDevice = 50;
  int64_t maxQueuedPushesPerSender = 10;
  int64_t maxQueuedStrangerPushes = 20;
  int pushesPerMinute = 30;
  double pushPollSeconds = 30;

  // Work the server takes on at once: the workers that call the store and
  // the disk, how many requests may wait for one (then 503 at once), and
  // how long a request may wait for a store worker (then 503).
  size_t storeWorkers = 8;
  size_t storeQueueLength = 64;
  double longestQueueWaitSeconds = 5;
  size_t diskWorkers = 2;
  size_t diskQueueLength = 64;

  // What one request may make the server keep or read.
  size_t maxDeviceRecordBytes = 8 * 1024;  // what a device tells of itself
  size_t maxSearchedIds = 100;             // ids or phone digests one search names
  size_t maxFileNameBytes = 1024;          // a file name a key announces
  size_t maxPresenceTextBytes = 64;        // a presence's device_ip, network type
  // How long a published presence counts: twice the clients' re-publishing
  // period.
  int64_t presenceSeconds = 600;
  // Keys devices found or made lately, remembered for an hour (see the
  // budgets): at most this many at once.
  size_t maxFoundKeys = 200'000;
  // Expired keys one store call of the sweep removes.
  size_t sweepSliceKeys = 100;
  // The most the ballast file holds (at most half the reserve).
  uint64_t maxBallastBytes = 64ull << 20;
  // What a relay keeps behind its slowest receiver, for a receiver that
  // resumes after a broken connection.
  uint64_t relayResumeMarginBytes = 8ull << 20;
  // Checksums of files ZIP downloads sent whole, remembered for ZIPs resumed
  // in the middle.
  size_t maxRememberedCrcs = 100'000;


  // When set, a device whose "app_version" is older is told to update
  // ("device/update" answers "need_update": true), with the message.
  std::string requiredAppVersion;
  std::string updateMessage;

  // Tests only: moves the server's wall clock forward (token and key
  // lifetimes) across a restart. 0, off, unless a test sets it.
  int64_t testClockOffsetSeconds = 0;


  // A body or a reply must move at least this fast on average, after a
  // grace (0: only the idle time-out applies).
  uint64_t minBodyBytesPerSecond = 1024;
  double minBodyRateGraceSeconds = 20;
  // Only devices registered with an invitation the operator handed out
  // (`ferrovane-server invite`) may make keys; any device may receive.
  bool invitationsRequired = false;
  // Only end-to-end encrypted keys ("e2e": 1) are made: a key/create or a
  // wished key without the mark is refused.
  bool plainKeysRefused = false;
  // Parked keys' bytes in an S3-compatible bucket (object_store_*): read and
  // checked; the file server does not use them yet, and unset (the
  // default) the parked files stay on the local disk. The credentials come
  // from the file named here, else from the environment
  // (kObjectStoreAccessKeyVariable, kObjectStoreSecretKeyVariable), never
  // from a line of the configuration; describe(objectStore) prints them as
  // set or unset only.
  ObjectStoreSettings objectStore;
  std::string objectStoreCredentialsFile;

  // When set, /metrics answers only "Authorization: Bearer <token>";
  // unset, only loopback clients. A secret: never logged.
  std::string metricsToken;
};

// A download hands the kernel up to 1 MiB of a relay file at once: the
// resume margin stays above that, so that bytes handed out but not yet sent
// are never punched out.
inline constexpr uint64_t kLeastRelayResumeMarginBytes = 2ull << 20;

// Where the object store's credentials are taken from when no credentials
// file is named.
inline constexpr const char* kObjectStoreAccessKeyVariable = "FERROVANE_OBJECT_STORE_ACCESS_KEY_ID";
inline constexpr const char* kObjectStoreSecretKeyVariable = "FERROVANE_OBJECT_STORE_SECRET_ACCESS_KEY";

// Reads the arguments after the program's name; an error text (for the
// usage message) when they do not make a working set.
platform::Result<ServerSettings> parseServerArguments(const std::vector<std::string>& arguments);

// Applies the lines of a configuration file's text to `settings`.
platform::Status applyConfiguration(const std::string& text, ServerSettings& settings);

inline constexpr const char* kServerUsage =
    "usage: ferrovane-server --listen ADDR:PORT --public-url URL --data DIR\n"
    "                        [--tls CERT KEY] [--config FILE] [--database URL]\n"
    "       ferrovane-server invite [--config FILE] [--data DIR] [--database URL] [--uses N] [--days D]\n"
    "       ferrovane-server --version\n"
    "       ferrovane-server --help\n";

}  // namespace fvserver
