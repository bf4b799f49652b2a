/*
 * Turns the command line and configuration text into a ServerSettings and refuses a set that
 * cannot run. Each setting name maps, in a table built once, to a parser that checks its text and
 * writes one member only when the text passes, so a refused value leaves the earlier one in place.
 * forEachSettingLine splits text into names and values, and apply looks each one up.
 * parseServerArguments applies every --config file before the command-line flags so that the flags
 * win, then checked() tests the whole set, including the object store and its credentials.
 */
#include "server/base/ServerSettings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "platform/core/Error.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/core/Url.h"

namespace fvserver {
namespace {

// Every settings error has this one domain and code; only its text tells errors apart, and the
// callers prefix it with a line number or a file name.
platform::Error problem(std::string text) {
  return platform::Error("ferrovane-server", 1, {{platform::kLocalizedDescriptionKey, std::move(text)}});
}

// "ADDR:PORT", "[v6]:PORT".
bool parseListen(const std::string& text, ServerSettings& settings) {
  // The last ':' splits off the port, so the colons inside a bracketed IPv6 address stay in the
  // address: "[::1]:8443" gives address "::1" and port 8443. A text with no ':', or one that
  // starts with it (":80"), is refused; port 0 passes.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  auto port = platform::parseInt64(text.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return false;
  std::string address = text.substr(0, colon);
  // Brackets are removed only when something lies between them: "[]" is kept as it is.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  settings.listenAddress = address;
  settings.listenPort = static_cast<int>(*port);
  return true;
}

// A whole number of at least `least` that the member can hold.
template <class Number>
std::function<bool(const std::string&, ServerSettings&)> count(Number ServerSettings::*member, int64_t least = 0) {
  return [member, least](const std::string& text, ServerSettings& settings) {
    auto value = platform::parseInt64(text);
    if (!value || *value < least) return false;
    // `least` is never negative in the table, so a value that got this far is non-negative and the
    // uint64_t comparison cannot wrap. For an int member, "3000000000" is above INT_MAX and is
    // refused; "-5" has already failed against `least`.
    if (static_cast<uint64_t>(*value) > static_cast<uint64_t>(std::numeric_limits<Number>::max())) return false;
    settings.*member = static_cast<Number>(*value);
    return true;
  };
}

std::function<bool(const std::string&, ServerSettings&)> seconds(double ServerSettings::*member) {
  return [member](const std::string& text, ServerSettings& settings) {
    auto value = platform::parseDouble(text);
    // Written as a negation so that NaN, which compares false with everything, is refused along
    // with zero and negative values.
    if (!value || !(*value > 0)) return false;
    settings.*member = *value;
    return true;
  };
}

// "true" or "false" (also yes/no, on/off, 1/0).
std::function<bool(const std::string&, ServerSettings&)> flag(bool ServerSettings::*member) {
  return [member](const std::string& text, ServerSettings& settings) {
    // Case is ignored, so "Yes" and "ON" count as true; any other word is refused and the member
    // keeps its value.
    const std::string word = platform::toLowerAscii(text);
    if (word == "true" || word == "yes" || word == "on" || word == "1") {
      settings.*member = true;
    } else if (word == "false" || word == "no" || word == "off" || word == "0") {
      settings.*member = false;
    } else {
      return false;
    }
    return true;
  };
}

std::function<bool(const std::string&, ServerSettings&)> text(std::string ServerSettings::*member) {
  return [member](const std::string& value, ServerSettings& settings) {
    // Any text passes, even an empty one; an empty data directory or a half-set TLS pair is caught
    // only later, by checked().
    settings.*member = value;
    return true;
  };
}

// An object store setting: `member` of ServerSettings::objectStore, taken
// when `valid` says so.
std::function<bool(const std::string&, ServerSettings&)> objectStoreText(
    std::string ObjectStoreSettings::*member, bool (*valid)(std::string_view)) {
  return [member, valid](const std::string& value, ServerSettings& settings) {
    // The validator runs before the write, so a refused value leaves objectStore unchanged.
    if (!valid(value)) return false;
    settings.objectStore.*member = value;
    return true;
  };
}

std::function<bool(const std::string&, ServerSettings&)> objectStoreSeconds(double ObjectStoreSettings::*member) {
  return [member](const std::string& text, ServerSettings& settings) {
    auto value = platform::parseDouble(text);
    // Timeouts must lie above 0 and at most 24 * 3600 = 86400 seconds; NaN fails here as it does
    // in seconds().
    if (!value || !(*value > 0) || *value > 24 * 3600) return false;
    settings.objectStore.*member = *value;
    return true;
  };
}

bool isObjectStoreEndpoint(std::string_view text) {
  auto url = platform::Url::parse(std::string(text));
  // Only a bare http or https origin is accepted: a host, no user part, no query, and a path that
  // is empty or "/". An endpoint that carries a bucket path is refused.
  return url && !url->host().empty() && (url->scheme() == "http" || url->scheme() == "https") &&
         !url->user() && !url->query() && (url->path().empty() || url->path() == "/");
}

bool isRegion(std::string_view text) {
  // 1 to 32 characters, each a lowercase ASCII letter, a digit or '-'.
  return !text.empty() && text.size() <= 32 &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
}

bool isAnything(std::string_view) { return true; }

bool parseTrustedProxies(const std::string& value, ServerSettings& settings) {
  // Clearing first makes a later line or file replace the list rather than add to it. Entries are
  // trimmed and empty ones dropped, so "a, ,b" gives {"a", "b"} and an empty value leaves no
  // proxies.
  settings.trustedProxies.clear();
  for (const auto& proxy : platform::split(value, ",")) {
    if (!platform::trim(proxy).empty()) settings.trustedProxies.push_back(platform::trim(proxy));
  }
  return true;
}

// Dotted numbers ("2.4.1"), as the applications tell theirs.
bool parseRequiredAppVersion(const std::string& value, ServerSettings& settings) {
  // Digits and single dots only, at most 32 characters, with no dot at either end: "2.4.1" passes,
  // while "2..4", ".2" and "2." fail. An empty value is refused too.
  if (value.empty() || value.size() > 32 || value.front() == '.' || value.back() == '.' ||
      value.find("..") != std::string::npos || value.find_first_not_of("0123456789.") != std::string::npos) {
    return false;
  }
  settings.requiredAppVersion = value;
  return true;
}

// Nearby once meant within this many metres of a claimed place; it now
// means seen together, and the setting does nothing. A configuration
// written for an older server still starts this one.
bool acceptNearbyDistance(const std::string& value, ServerSettings&) {
  // Only 1 to 9 decimal digits are accepted, and the number is not stored anywhere.
  return !value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos;
}

const std::map<std::string, std::function<bool(const std::string&, ServerSettings&)>, std::less<>>& settingsByName() {
  // Built on first use and kept for the life of the process; std::less<> lets find take any
  // string-like key. The second argument of count is each setting's least value: the worker and
  // queue counts need at least 1, the device record at least 2 bytes, and the resume margin at
  // least kLeastRelayResumeMarginBytes.
  static const std::map<std::string, std::function<bool(const std::string&, ServerSettings&)>, std::less<>> table{
      {"listen", parseListen},
      {"public_url", text(&ServerSettings::publicUrl)},
      {"data", text(&ServerSettings::dataDirectory)},
      {"tls_certificate", text(&ServerSettings::certificateFile)},
      {"tls_key", text(&ServerSettings::keyFile)},
      {"database", text(&ServerSettings::databaseUrl)},
      {"trusted_proxies", parseTrustedProxies},
      {"max_header_bytes", count(&ServerSettings::maxHeaderBytes)},
      {"max_api_body_bytes", count(&ServerSettings::maxApiBodyBytes)},
      {"max_file_list_bytes", count(&ServerSettings::maxFileListBytes)},
      {"header_timeout_seconds", seconds(&ServerSettings::headerTimeoutSeconds)},
      {"idle_timeout_seconds", seconds(&ServerSettings::idleTimeoutSeconds)},
      {"max_connections_per_address", count(&ServerSettings::maxConnectionsPerAddress)},
      {"max_connections", count(&ServerSettings::maxConnections)},
      {"lookups_per_minute", count(&ServerSettings::lookupsPerMinute)},
      {"max_push_channels_per_device", count(&ServerSettings::maxPushChannelsPerDevice)},
      {"max_queued_pushes_per_device", count(&ServerSettings::maxQueuedPushesPerDevice)},
      {"max_queued_pushes_per_sender", count(&ServerSettings::maxQueuedPushesPerSender)},
      {"max_queued_stranger_pushes", count(&ServerSettings::maxQueuedStrangerPushes)},
      {"pushes_per_minute", count(&ServerSettings::pushesPerMinute)},
      {"push_poll_seconds", seconds(&ServerSettings::pushPollSeconds)},
      {"wrong_keys_per_minute", count(&ServerSettings::wrongKeysPerMinute)},
      {"address_lookups_per_minute", count(&ServerSettings::addressLookupsPerMinute)},
      {"address_wrong_keys_per_minute", count(&ServerSettings::addressWrongKeysPerMinute)},
      {"server_wrong_keys_per_minute", count(&ServerSettings::serverWrongKeysPerMinute)},
      {"good_standing_wrong_keys_per_hour", count(&ServerSettings::goodStandingWrongKeysPerHour)},
      {"registrations_per_hour", count(&ServerSettings::registrationsPerHour)},
      {"logins_per_hour", count(&ServerSettings::loginsPerHour)},
      {"key_creations_per_minute", count(&ServerSettings::keyCreationsPerMinute)},
      {"address_key_creations_per_minute", count(&ServerSettings::addressKeyCreationsPerMinute)},
      {"nearby_searches_per_minute", count(&ServerSettings::nearbySearchesPerMinute)},
      {"address_nearby_searches_per_minute", count(&ServerSettings::addressNearbySearchesPerMinute)},
      {"token_lifetime_seconds", count(&ServerSettings::tokenLifetimeSeconds)},
      {"max_keys_per_device", count(&ServerSettings::maxKeysPerDevice)},
      {"max_lifetime_seconds", count(&ServerSettings::maxLifetimeSeconds)},
      {"max_files_per_key", count(&ServerSettings::maxFilesPerKey)},
      {"max_listed_files_per_device", count(&ServerSettings::maxListedFilesPerDevice)},
      {"max_key_bytes", count(&ServerSettings::maxKeyBytes)},
      {"device_quota_bytes", count(&ServerSettings::deviceQuotaBytes)},
      {"free_disk_reserve_bytes", count(&ServerSettings::freeDiskReserveBytes)},
      {"max_announced_bytes_per_device", count(&ServerSettings::maxAnnouncedBytesPerDevice)},
      {"max_announced_bytes_per_address", count(&ServerSettings::maxAnnouncedBytesPerAddress)},
      {"announced_bytes_lapse_seconds", count(&ServerSettings::announcedBytesLapseSeconds, 1)},
      {"pairing_wait_seconds", seconds(&ServerSettings::pairingWaitSeconds)},
      {"relay_stall_seconds", seconds(&ServerSettings::relayStallSeconds)},
      {"relay_window_bytes", count(&ServerSettings::relayWindowBytes)},
      {"shutdown_grace_seconds", seconds(&ServerSettings::shutdownGraceSeconds)},
      {"sweep_interval_seconds", seconds(&ServerSettings::sweepIntervalSeconds)},
      {"test_clock_offset_seconds", count(&ServerSettings::testClockOffsetSeconds)},
      {"store_workers", count(&ServerSettings::storeWorkers, 1)},
      {"store_queue_length", count(&ServerSettings::storeQueueLength, 1)},
      {"longest_queue_wait_seconds", seconds(&ServerSettings::longestQueueWaitSeconds)},
      {"disk_workers", count(&ServerSettings::diskWorkers, 1)},
      {"disk_queue_length", count(&ServerSettings::diskQueueLength, 1)},
      {"max_device_record_bytes", count(&ServerSettings::maxDeviceRecordBytes, 2)},
      {"max_searched_ids", count(&ServerSettings::maxSearchedIds, 1)},
      {"max_file_name_bytes", count(&ServerSettings::maxFileNameBytes, 1)},
      {"max_presence_text_bytes", count(&ServerSettings::maxPresenceTextBytes, 1)},
      {"presence_seconds", count(&ServerSettings::presenceSeconds, 1)},
      {"max_found_keys", count(&ServerSettings::maxFoundKeys)},
      {"sweep_slice_keys", count(&ServerSettings::sweepSliceKeys, 1)},
      {"max_ballast_bytes", count(&ServerSettings::maxBallastBytes)},
      {"relay_resume_margin_bytes",
       count(&ServerSettings::relayResumeMarginBytes, static_cast<int64_t>(kLeastRelayResumeMarginBytes))},
      {"max_remembered_crcs", count(&ServerSettings::maxRememberedCrcs)},
      {"min_body_bytes_per_second", count(&ServerSettings::minBodyBytesPerSecond)},
      {"min_body_rate_grace_seconds", seconds(&ServerSettings::minBodyRateGraceSeconds)},
      {"metrics_token", text(&ServerSettings::metricsToken)},
      {"object_store_endpoint", objectStoreText(&ObjectStoreSettings::endpoint, isObjectStoreEndpoint)},
      {"object_store_bucket", objectStoreText(&ObjectStoreSettings::bucket, isValidBucketName)},
      {"object_store_region", objectStoreText(&ObjectStoreSettings::region, isRegion)},
      {"object_store_ca_file", objectStoreText(&ObjectStoreSettings::caFile, isAnything)},
      {"object_store_credentials_file", text(&ServerSettings::objectStoreCredentialsFile)},
      {"object_store_connect_timeout_seconds", objectStoreSeconds(&ObjectStoreSettings::connectTimeoutSeconds)},
      {"object_store_request_timeout_seconds", objectStoreSeconds(&ObjectStoreSettings::requestTimeoutSeconds)},
      {"invitations_required", flag(&ServerSettings::invitationsRequired)},
      {"plain_keys_refused", flag(&ServerSettings::plainKeysRefused)},
      {"required_app_version", parseRequiredAppVersion},
      {"update_message", text(&ServerSettings::updateMessage)},
      {"nearby_distance_meters", acceptNearbyDistance},
  };
  return table;
}

platform::Status apply(const std::string& name, const std::string& value, ServerSettings& settings) {
  const auto& table = settingsByName();
  auto found = table.find(name);
  // A name missing from the table is an error rather than being skipped, so a misspelt setting
  // fails the whole parse.
  if (found == table.end()) return problem("unknown setting: " + name);
  if (!found->second(value, settings)) {
    // A value that may hold a secret (an endpoint with a user and password
    // in it) is not repeated.
    if (name == "metrics_token" || name == "object_store_endpoint") return problem("bad value for " + name);
    return problem("bad value for " + name + ": " + value);
  }
  return {};
}

// Walks "name = value" lines ('#' starts a comment, blank lines skipped),
// calling `take` with each line's number, name and value; a line without
// '=' is an error naming its number only.
platform::Status forEachSettingLine(
    const std::string& text, const std::function<platform::Status(int, const std::string&, const std::string&)>& take) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // A '#' anywhere ends the line's text, so no value can hold one: "metrics_token = ab#cd"
    // yields "ab". Blank and comment lines still count toward `number`, so errors point at the
    // file's real line.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    if (platform::trim(line).empty()) continue;
    // Only the first '=' splits the line, so a value may contain more: "update_message = a=b" has
    // the value "a=b".
    const auto equals = line.find('=');
    if (equals == std::string::npos) return problem("line " + std::to_string(number) + ": no '='");
    // The first failing line stops the walk; the lines before it have already been applied.
    FERRO_TRY(take(number, platform::trim(line.substr(0, equals)), platform::trim(line.substr(equals + 1))));
  }
  return {};
}

// The credentials file: "access_key_id = ..." and "secret_access_key = ...",
// '#' comments. Its errors name lines, never what they hold.
platform::Status readObjectStoreCredentials(const std::string& path, ObjectStoreSettings& store) {
  constexpr std::streamsize kMostBytes = 64 * 1024;
  struct stat facts{};
  if (::stat(path.c_str(), &facts) != 0) return problem("cannot read the object store's credentials file " + path);
  // A credentials file that other users can read is refused before it is opened.
  if ((facts.st_mode & S_IROTH) != 0) {
    return problem("the object store's credentials file " + path + " is readable by every user (chmod o-r)");
  }
  std::ifstream file(path);
  if (!file) return problem("cannot read the object store's credentials file " + path);
  // Reading one byte past the limit tells a file of exactly 64 KiB from a larger one: if 65,537
  // bytes come back, the file is too large.
  std::string text(static_cast<size_t>(kMostBytes) + 1, '\0');
  file.read(text.data(), kMostBytes + 1);
  if (file.gcount() > kMostBytes) return problem("the object store's credentials file " + path + " is too large");
  text.resize(static_cast<size_t>(file.gcount()));
  auto read = forEachSettingLine(text, [&](int number, const std::string& name, const std::string& value) -> platform::Status {
    // Any other name is an error, and a name given twice keeps its last value.
    std::string* into = name == "access_key_id"       ? &store.accessKeyId
                        : name == "secret_access_key" ? &store.secretAccessKey
                                                      : nullptr;
    if (into == nullptr) return problem("line " + std::to_string(number) + ": not access_key_id or secret_access_key");
    *into = value;
    return {};
  });
  // The path is put in front of the line's error, which names the line number but never the value,
  // since that may be a secret.
  if (!read) return problem(path + ": " + read.error().localizedDescription());
  return {};
}

platform::Status checkedObjectStore(ServerSettings& settings) {
  ObjectStoreSettings& store = settings.objectStore;
  // When the object store is not enabled, a bucket or a credentials file set anyway is an error
  // that names the missing endpoint.
  if (!store.enabled()) {
    if (!store.bucket.empty() || !settings.objectStoreCredentialsFile.empty()) {
      return problem("object_store_endpoint is missing");
    }
    return {};
  }
  if (store.bucket.empty()) return problem("object_store_bucket is missing");
  // A named credentials file wins; the environment is read only when no file is named, and an
  // unset variable counts as empty.
  if (!settings.objectStoreCredentialsFile.empty()) {
    FERRO_TRY(readObjectStoreCredentials(settings.objectStoreCredentialsFile, store));
  } else {
    const char* accessKey = std::getenv(kObjectStoreAccessKeyVariable);
    const char* secretKey = std::getenv(kObjectStoreSecretKeyVariable);
    store.accessKeyId = accessKey != nullptr ? accessKey : "";
    store.secretAccessKey = secretKey != nullptr ? secretKey : "";
  }
  // The error names where credentials are taken from, never their values.
  if (store.accessKeyId.empty() || store.secretAccessKey.empty()) {
    return problem(std::string("the object store's credentials are missing: object_store_credentials_file, or ") +
                   kObjectStoreAccessKeyVariable + " and " + kObjectStoreSecretKeyVariable);
  }
  return {};
}

platform::Status checked(ServerSettings& settings) {
  // Port 0 is refused only when the address is empty as well.
  if (settings.listenPort == 0 && settings.listenAddress.empty()) return problem("--listen is missing");
  auto url = platform::Url::parse(settings.publicUrl);
  if (settings.publicUrl.empty() || !url || url->host().empty() ||
      (url->scheme() != "http" && url->scheme() != "https")) {
    return problem("--public-url must be an http or https URL");
  }
  if (!settings.publicUrl.ends_with('/')) settings.publicUrl += '/';
  if (settings.dataDirectory.empty()) return problem("--data is missing");
  // TLS needs both files or neither; one alone is refused.
  if (settings.certificateFile.empty() != settings.keyFile.empty()) return problem("--tls needs a certificate and a key");
  if (!settings.databaseUrl.empty() && !settings.databaseUrl.starts_with("postgresql://")) {
    return problem("--database must be a postgresql:// URL");
  }
  return checkedObjectStore(settings);
}

}  // namespace

platform::Status applyConfiguration(const std::string& text, ServerSettings& settings) {
  return forEachSettingLine(text, [&](int number, const std::string& name, const std::string& value) -> platform::Status {
    auto status = apply(name, value, settings);
    if (!status) return problem("line " + std::to_string(number) + ": " + status.error().localizedDescription());
    return {};
  });
}

platform::Result<ServerSettings> parseServerArguments(const std::vector<std::string>& arguments) {
  ServerSettings settings;
  // Cleared so that the default loopback address does not count: unless a --config file or
  // --listen sets an address, the start fails with "--listen is missing".
  settings.listenAddress.clear();
  // The configuration file first, wherever it is named: the command line wins.
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    // Every --config is applied in order, so a later file overrides an earlier one. A --config
    // with nothing after it is left to the second loop, which refuses it as an unknown argument.
    if (arguments[i] != "--config") continue;
    std::ifstream file(arguments[i + 1]);
    if (!file) return problem("cannot read " + arguments[i + 1]);
    std::stringstream text;
    text << file.rdbuf();
    auto status = applyConfiguration(text.str(), settings);
    // The file name goes in front of the error, giving "FILE: line N: ...".
    if (!status) return problem(arguments[i + 1] + ": " + status.error().localizedDescription());
  }
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const size_t left = arguments.size() - i - 1;
    platform::Status status;
    // The file was applied in the first loop; here only its name is skipped.
    if (argument == "--config" && left >= 1) {
      ++i;
    } else if (argument == "--listen" && left >= 1) {
      if (!parseListen(arguments[++i], settings)) return problem("--listen wants ADDR:PORT");
    } else if (argument == "--public-url" && left >= 1) {
      // These values are taken as given and are judged only by checked() after the loop.
      settings.publicUrl = arguments[++i];
    } else if (argument == "--data" && left >= 1) {
      settings.dataDirectory = arguments[++i];
    } else if (argument == "--database" && left >= 1) {
      settings.databaseUrl = arguments[++i];
    } else if (argument == "--tls" && left >= 2) {
      settings.certificateFile = arguments[i + 1];
      settings.keyFile = arguments[i + 2];
      i += 2;
    } else {
      return problem("unknown argument: " + argument);
    }
  }
  if (settings.listenAddress.empty()) return problem("--listen is missing");
  // checked() may append '/' to publicUrl and reads the credentials into objectStore, so the
  // settings returned are the checked ones.
  FERRO_TRY(checked(settings));
  return settings;
}

}  // namespace fvserver
