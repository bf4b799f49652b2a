/*
 * Checks parseServerArguments and applyConfiguration through their results alone. A full command
 * line yields its split listen address and port, a public URL ending in '/', and otherwise the
 * defaults. Argument sets that lack or misform an essential are refused. A configuration file's
 * limits take effect while the command line still overrides the file.
 */
#include "server/ServerSettings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/TemporaryDirectory.h"

namespace fvserver {
namespace {

TEST(ServerSettings, TheCommandLineNamesListenPublicUrlAndData) {
  auto settings = parseServerArguments(
      {"--listen", "127.0.0.2:8080", "--public-url", "http://127.0.0.2:8080", "--data", "/srv/ferrovane"});
  ASSERT_TRUE(settings) << settings.error().localizedDescription();
  EXPECT_EQ(settings->listenAddress, "127.0.0.2");
  EXPECT_EQ(settings->listenPort, 8080);
  // The URL was given without a trailing '/', so the parser must add one.
  EXPECT_EQ(settings->publicUrl, "http://127.0.0.2:8080/") << "a URL base ends in '/'";
  EXPECT_EQ(settings->dataDirectory, "/srv/ferrovane");
  EXPECT_EQ(settings->maxLifetimeSeconds, 48 * 3600);
}

TEST(ServerSettings, ArgumentsThatCannotWorkAreRefused) {
  // Each case breaks one thing: no --listen, a listen with no port, port 70000 beyond 65535, no
  // public URL, an ftp scheme, no --data, --tls with one file instead of two, a mysql database
  // URL, an unknown flag.
  const std::vector<std::vector<std::string>> cases = {
      {"--public-url", "http://a/", "--data", "/d"},
      {"--listen", "127.0.0.1", "--public-url", "http://a/", "--data", "/d"},
      {"--listen", "127.0.0.1:70000", "--public-url", "http://a/", "--data", "/d"},
      {"--listen", "127.0.0.1:80", "--data", "/d"},
      {"--listen", "127.0.0.1:80", "--public-url", "ftp://a/", "--data", "/d"},
      {"--listen", "127.0.0.1:80", "--public-url", "http://a/"},
      {"--listen", "127.0.0.1:80", "--public-url", "http://a/", "--data", "/d", "--tls", "cert"},
      {"--listen", "127.0.0.1:80", "--public-url", "http://a/", "--data", "/d", "--database", "mysql://x"},
      {"--listen", "127.0.0.1:80", "--public-url", "http://a/", "--data", "/d", "--bogus"},
  };
  for (const auto& arguments : cases) {
    // One EXPECT serves every case, so the trace names the argument list that failed.
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_FALSE(parseServerArguments(arguments));
  }
}

TEST(ServerSettings, AConfigurationFileSetsLimitsAndTheCommandLineWins) {
  fvtest::TemporaryDirectory dir("server-settings");
  const std::string file = (dir.path() / "server.conf").string();
  // The value's trailing "# ..." must be dropped for 3 to parse, and the proxy list is split on
  // commas and trimmed.
  std::ofstream(file) << "# limits\n"
                         "max_lifetime_seconds = 3600\n"
                         "wrong_keys_per_minute = 3   # a strict server\n"
                         "trusted_proxies = 10.0.0.1, 10.0.0.2\n"
                         "public_url = https://files.example.org\n";
  // --config comes before --public-url, yet the command line's URL must still win over the file's
  // public_url.
  auto settings = parseServerArguments({"--config", file, "--listen", "0.0.0.0:443", "--public-url",
                                        "https://keys.example.org/", "--data", "/d"});
  ASSERT_TRUE(settings) << settings.error().localizedDescription();
  EXPECT_EQ(settings->maxLifetimeSeconds, 3600);
  EXPECT_EQ(settings->wrongKeysPerMinute, 3);
  EXPECT_EQ(settings->trustedProxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(settings->publicUrl, "https://keys.example.org/");

  // applyConfiguration is tried alone here: an unknown name, a negative value for a size, and a
  // name without "=" must each be refused.
  ServerSettings untouched;
  EXPECT_FALSE(applyConfiguration("no_such_setting = 1\n", untouched));
  EXPECT_FALSE(applyConfiguration("max_files_per_key = -5\n", untouched));
  EXPECT_FALSE(applyConfiguration("max_files_per_key\n", untouched));
}

}  // namespace
}  // namespace fvserver
