// The shipped ferrovane-ui and its configuration files, run as a deployment
// runs it: a child process with a home of its own.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "http/signin/LTKOAuth2ViewControllerTouchContainer.h"
#include "platform/core/Value.h"
#include "platform/storage/PropertyList.h"
#include "social/base/PZSettings.h"
#include "testing/ChildProcess.h"
#include "testing/RefusedPort.h"
#include "testing/TemporaryDirectory.h"
#include "ui/ApplicationResources.h"

namespace fvtest {
namespace {

namespace fs = std::filesystem;

// Runs the shipped ferrovane-ui executable as a child process, with `--home` set to a fresh
// directory inside a per-test TemporaryDirectory and `--server` set to the RefusedPort fixture's
// URL. The child's error output goes to a log file, which errors() reads back. `start` puts the
// fixed arguments first and each test's flags after them. `write` produces XML property lists for
// the tests to load. runAndEnd waits for the "running" line, sends SIGTERM and gathers the lines
// the child prints before ending. The tests check exit codes, the file or key named in the errors,
// the order of the configuration log lines, and which files and directories the child left behind.
class ShippedConfigurationTest : public ::testing::Test {
 protected:
  // The home path is never created here, so a test can check whether the child created it.
  fs::path home() const { return dir.path() / "home"; }
  fs::path libraryFile() const { return home() / "Library" / fv::kDeploymentConfigurationFile; }
  fs::path errorLog() const { return dir.path() / "stderr.log"; }
  std::string errors() const {
    std::ifstream in(errorLog());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& more) {
    // These fixed flags come first, and each test's own flags are appended after them.
    std::vector<std::string> arguments = {"--home", home().string(), "--server", refused.url("/api/v1/")};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return std::make_unique<ChildProcess>(FERRO_UI_EXECUTABLE, arguments, errorLog().string());
  }
  static void write(const fs::path& path, const platform::Dictionary& entries) {
    fs::create_directories(path.parent_path());
    // A fatal assertion in a void helper returns only from the helper, so the calling test keeps
    // running with the failure recorded.
    ASSERT_TRUE(platform::PropertyList::writeFile(path.string(), platform::Value(entries),
                                                  platform::PropertyListFormat::Xml));
  }
  // Starts the application without a road, waits until it runs, ends it as
  // the system would, and answers what it printed after "running".
  std::vector<std::string> runAndEnd(const std::vector<std::string>& more, int& exitCode) {
    auto child = start(more);
    // `rfind(prefix, 0) == 0` tests for a prefix. Because this is EXPECT and not ASSERT, the child
    // is still sent SIGTERM when the line does not match.
    EXPECT_EQ(child->readLine().rfind("ferrovane-ui: running", 0), 0u) << errors();
    child->signal(SIGTERM);
    std::vector<std::string> lines;
    // Reading stops at the first empty string readLine returns.
    for (std::string line = child->readLine(); !line.empty(); line = child->readLine()) lines.push_back(line);
    exitCode = child->waitForExit();
    return lines;
  }

  // gtest builds a new fixture for each test, so every test gets its own directory and port.
  TemporaryDirectory dir{"shipped-configuration"};
  RefusedPort refused;
};

TEST_F(ShippedConfigurationTest, ABadFileEndsTheProgramNamingItBeforeAnythingIsWritten) {
  const fs::path garbage = dir.path() / "garbage.plist";
  // Raw text written directly to the file, not through PropertyList::writeFile.
  std::ofstream(garbage) << "LMATrackingId = UA-1";
  const fs::path good = dir.path() / "good.plist";
  write(good, {{"LMATrackingId", "UA-33333333-3"}});
  struct Case {
    const char* name;
    fs::path library;  // copied into the home's Library when set
    fs::path config;
    fs::path named;
  } cases[] = {
      {"bad --config", good, garbage, garbage},
      {"missing --config", {}, dir.path() / "absent.plist", dir.path() / "absent.plist"},
      {"bad Library/ferrovane.plist", garbage, good, libraryFile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the home first means each case starts with nothing. The Library copy, when there is
    // one, must come after this.
    fs::remove_all(home());
    if (!c.library.empty()) {
      fs::create_directories(libraryFile().parent_path());
      fs::copy_file(c.library, libraryFile());
    }
    auto child = start({"--config", c.config.string(), "--no-screenshots", "--drive", "receive", "123456"});
    // Exit 2 is expected before the drive road does anything.
    EXPECT_EQ(child->waitForExit(), 2);
    const std::string said = errors();
    EXPECT_NE(said.find("configuration: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.named.string()), std::string::npos) << said;
    // Neither the server choice nor anything else was written.
    EXPECT_FALSE(fs::exists(home() / "Library" / "Preferences")) << said;
    EXPECT_FALSE(fs::exists(home() / "Documents")) << said;
    // With no Library file copied in, the child must not even create the home.
    if (c.library.empty()) {
      EXPECT_FALSE(fs::exists(home())) << said;
    }
    if (!c.library.empty()) {
      // The Library file must keep its size, meaning the child did not rewrite it.
      EXPECT_EQ(fs::file_size(libraryFile()), fs::file_size(c.library));
    }
  }
}

// A configuration that could block the reader, or that a deployment got
// wrong in a way the program would otherwise take silently, ends the
// program at once with exit 2, naming the file (and the key), and leaves no
// home behind.
TEST_F(ShippedConfigurationTest, AFifoOrAValueOfTheWrongKindEndsTheProgramAtOnceAndCreatesNoHome) {
  const fs::path fifo = dir.path() / "fifo.plist";
  // No writer ever opens this FIFO, so any read of it would block. That is why each case waits at
  // most 30 seconds.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path wrongKind = dir.path() / "wrong-kind.plist";
  write(wrongKind, {{"FVURLShortenerService", int64_t{5}}});
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string named;
  } cases[] = {
      {"FIFO as --config, driven", {"--config", fifo.string(), "--no-screenshots", "--drive", "receive", "123456"},
       fifo.string()},
      {"FIFO as --config, run until ended", {"--config", fifo.string(), "--no-screenshots"}, fifo.string()},
      {"number where an address is read", {"--config", wrongKind.string(), "--no-screenshots"},
       "FVURLShortenerService"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    auto child = start(c.flags);
    // The timed wait returns an empty optional if the child is still running when the 30 seconds
    // are up.
    const auto code = child->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value()) << "still running";
    EXPECT_EQ(*code, 2);
    const std::string said = errors();
    EXPECT_NE(said.find("configuration: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.named), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(home())) << said;
  }
}

TEST_F(ShippedConfigurationTest, AFifoInTheHomesLibraryIsRefusedToo) {
  fs::create_directories(libraryFile().parent_path());
  // The test itself creates the Library directory here, so the home exists. Only Preferences is
  // checked below.
  ASSERT_EQ(::mkfifo(libraryFile().c_str(), 0600), 0);
  auto child = start({"--no-screenshots"});
  const auto code = child->waitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 2);
  EXPECT_NE(errors().find(libraryFile().string()), std::string::npos) << errors();
  EXPECT_FALSE(fs::exists(home() / "Library" / "Preferences"));
}

TEST_F(ShippedConfigurationTest, ARoadThatNeedsAMailAccountSaysSoWhenItHasNone) {
  auto child = start({"--no-screenshots", "--drive", "option-menu"});
  std::string said;
  // Collects every line the child prints until readLine returns empty.
  for (std::string line = child->readLine(); !line.empty(); line = child->readLine()) said += line + "\n";
  EXPECT_NE(child->waitForExit(), 0);
  EXPECT_NE(said.find("road failed: the option-menu road needs a mail account (--mail-account ADDRESS)"),
            std::string::npos)
      << said;
}

TEST_F(ShippedConfigurationTest, TheLibraryFileThenTheConfigFileAreLaidOverTheShippedOne) {
  // Both files set FVHomePageURL. The log must name the Library file before the `--config` file.
  write(libraryFile(), {{"FVHomePageURL", "https://library.test/"}});
  const fs::path config = dir.path() / "deployment.plist";
  write(config, {{"FVHomePageURL", "https://config.test/"},
                 {"LMATrackingId", "UA-44444444-4"},
                 {fv::kLTKOAuth2ClientSecretInfoKey, "deployment-own-secret-42"}});

  int exitCode = -1;
  runAndEnd({"--config", config.string()}, exitCode);
  EXPECT_EQ(exitCode, 0);
  const std::string said = errors();
  const auto library = said.find("Configuration: " + libraryFile().string() + " sets FVHomePageURL");
  // The key list must appear exactly in this order, separated by commas.
  const auto own = said.find("Configuration: " + config.string() + " sets FVHomePageURL, LMATrackingId, " +
                             fv::kLTKOAuth2ClientSecretInfoKey);
  ASSERT_NE(library, std::string::npos) << said;
  ASSERT_NE(own, std::string::npos) << said;
  // Comparing positions in the log checks the order in which the two files were applied.
  EXPECT_LT(library, own);
  // Only key names may appear in the log, never the values.
  EXPECT_EQ(said.find("UA-44444444-4"), std::string::npos) << "values are not logged";
  EXPECT_EQ(said.find("deployment-own-secret-42"), std::string::npos) << "values are not logged";
}

TEST_F(ShippedConfigurationTest, ALaunchAsksForNoKeyTheShippedFileLacksButThoseNeverShipped) {
  int exitCode = -1;
  const auto lines = runAndEnd({}, exitCode);
  EXPECT_EQ(exitCode, 0);
  const std::set<std::string> neverShipped = {fv::kPZPlistBundleNameKey};
  for (const auto& line : lines) {
    const std::string prefix = "configuration not set: ";
    if (line.rfind(prefix, 0) != 0) continue;
    // The appended ", " gives the last key a separator too. For example, "A, B" becomes "A, B, ",
    // and the loop yields A and then B.
    std::string keys = line.substr(prefix.size()) + ", ";
    // `at` skips the two characters of each ", " separator. Every key found must be in
    // neverShipped.
    for (std::size_t at = 0, comma; (comma = keys.find(", ", at)) != std::string::npos; at = comma + 2)
      EXPECT_TRUE(neverShipped.count(keys.substr(at, comma - at))) << line;
  }
}

}  // namespace
}  // namespace fvtest
