// The shipped `ferrovane` program as people run it: each test starts it as a
// child process (on a pseudo-terminal where a terminal matters) against
// ferrovane-server, or against the test stand-in where a fault is injected
// (a put held part way, a slow reply, a key expired at once), and reads
// what a person would read.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/EncryptedContent.h"
#include "engine/EngineTestSupport.h"
#include "e2e/Keys.h"
#include "e2e/Push.h"
#include "engine/KeyServerTask.h"
#include "engine/PushKeyTask.h"
#include "engine/SearchNearbyTask.h"
#include "engine/UploadTask.h"
#include "platform/core/Strings.h"
#include "platform/device/Device.h"
#include "platform/net/NetworkSettings.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "qrcode/QREncoder.h"
#include "server/ServerTestFaults.h"
#include "server/ServerTestSupport.h"
#include "testing/ChildProcess.h"
#include "testing/LoopbackServer.h"
#include "testing/RefusedPort.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"
#include "testing/keyserver/KeyServer.h"

namespace fv {
namespace {

namespace fs = std::filesystem;

// A fault a server noted fails the test it ran for.
const bool kServerFaultsFail = fvtest::failTestsOnServerFaults();
using namespace std::chrono_literals;

constexpr const char* kProgram = FERROVANE_EXECUTABLE;
constexpr std::chrono::seconds kDeadline{30};

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Waits, without a fixed sleep, until `done` holds or the deadline passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::poll(nullptr, 0, 20);
  }
  return true;
}

// The names in `directory`, hidden ones included, sorted.
std::vector<std::string> namesIn(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<fs::path> partialFileIn(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().filename().string().ends_with(".part")) return entry.path();
  return std::nullopt;
}

// One run of the program that has ended: its exit status, its standard
// output as lines and its standard error.
struct Finished {
  int status = -1;
  std::vector<std::string> out;
  std::string err;

  std::string outText() const { return platform::join(out, "\n"); }
};

// The program running as a child, its standard output a pipe.
class Program {
 public:
  Program(const fs::path& errorLog, std::vector<std::string> arguments, const std::string& directory = "",
      const std::string& program = kProgram)
      : errorLog_(errorLog), child_(program, std::move(arguments), errorLog.string(), directory) {}

  // The next line, waiting for it.
  std::string line() {
    std::string next = child_.readLine(kDeadline);
    lines_.push_back(next);
    return next;
  }
  // Reads lines until one starts with `prefix`; its rest.
  std::string lineStartingWith(std::string_view prefix) {
    for (int i = 0; i < 200; ++i) {
      std::string next = child_.readLine(kDeadline);
      if (next.empty()) return "";
      lines_.push_back(next);
      if (next.starts_with(prefix)) return next.substr(prefix.size());
    }
    return "";
  }
  void signal(int number) { child_.signal(number); }
  pid_t pid() const { return child_.pid(); }

  Finished finish() {
    while (auto next = child_.nextLine(kDeadline)) lines_.push_back(*next);
    Finished done;
    done.status = child_.waitForExit();
    done.out = lines_;
    std::erase(done.out, "");
    done.err = fileText(errorLog_);
    return done;
  }
  // As finish(), but a program that has not ended by the deadline is
  // killed: its status is then 128 + SIGKILL.
  Finished finishWithin(std::chrono::milliseconds deadline) {
    std::optional<int> status = child_.waitForExit(deadline);
    if (!status) {
      child_.signal(SIGKILL);
      status = child_.waitForExit();
    }
    while (auto next = child_.nextLine(kDeadline)) lines_.push_back(*next);
    Finished done;
    done.status = *status;
    done.out = lines_;
    std::erase(done.out, "");
    done.err = fileText(errorLog_);
    return done;
  }

 private:
  fs::path errorLog_;
  fvtest::ChildProcess child_;
  std::vector<std::string> lines_;
};

// The program on a pseudo-terminal, as a person at a terminal runs it.
class TerminalRun {
 public:
  TerminalRun(std::vector<std::string> arguments, const std::string& directory) {
    arguments.insert(arguments.begin(), kProgram);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 120;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      if (::chdir(directory.c_str()) != 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads until the screen has shown `text`.
  bool waitForText(std::string_view text) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!contains(shown_, text)) {
      if (std::chrono::steady_clock::now() > end || !readSome(200)) return false;
    }
    return true;
  }
  void type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }
  // Reads to the end and answers the exit status.
  int finish() {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end && readSome(200)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& shown() const { return shown_; }

 private:
  // False at the end of the output (or when nothing comes in time).
  bool readSome(int milliseconds) {
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, milliseconds) <= 0) {
      int status = 0;
      return ::waitpid(pid_, &status, WNOHANG) == 0;  // still running: go on waiting
    }
    char chunk[4096];
    const ssize_t got = ::read(master_, chunk, sizeof chunk);
    if (got <= 0) return false;
    shown_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
};

// The rest of the first line that starts with `prefix`; "" when none does.
std::string valueAfterLine(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& line : lines)
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return "";
}

// `Server`: fvtest::LocalServer (ferrovane-server) or fvtest::KeyServer
// (the stand-in, which can inject faults).
template <class Server>
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() = default;
  template <class... Arguments>
  explicit CommandTest(Arguments&&... arguments) : server(std::forward<Arguments>(arguments)...) {}

  // Paths of this test's directory.
  fs::path at(std::string_view name) const { return dir.file(name); }
  std::string home(std::string_view name) const { return at("home-" + std::string(name)).string(); }
  fs::path folder(std::string_view name) const {
    fs::create_directories(at(name));
    return at(name);
  }
  fs::path errorLog() { return at("stderr-" + std::to_string(++runs) + ".txt"); }

  // A send is plain here: these tests receive by the key's digits and read
  // the files as the server holds them. The encrypted road has tests of
  // its own (encrypted()).
  std::vector<std::string> common(std::string_view command, std::string_view device) const {
    std::vector<std::string> arguments{std::string(command), "--server", server.apiBaseUrl(), "--home", home(device)};
    if (command == "send") arguments.push_back("--plain");
    return arguments;
  }
  std::vector<std::string> encrypted(std::string_view command, std::string_view device) const {
    return {std::string(command), "--server", server.apiBaseUrl(), "--home", home(device)};
  }
  Finished run(std::vector<std::string> arguments, const std::string& directory = "") {
    return Program(errorLog(), std::move(arguments), directory).finish();
  }
  // A file of `size` bytes in this test's directory.
  std::string file(std::string_view name, std::uint64_t size, std::uint32_t seed) {
    const std::string path = at(name).string();
    fvtest::writeTestFile(path, size, seed);
    return path;
  }

  // Runs `task` to its end from this test process, as another device with
  // a home of its own (and `options` set up for this server).
  void runAsAnotherDevice(BaseTask& task, const std::shared_ptr<fvtest::TransferOptions>& options) {
    platform::ScopedTemporarySandbox device;
    struct ForgetToken {
      ~ForgetToken() { KeyServerTask::setAuthToken(std::nullopt); }
    } forget;
    KeyServerTask::setAuthToken(std::nullopt);
    options->apiServer = server.apiBaseUrl();
    task.setOptionValues(options);
    task.run();
    platform::RunLoop::current()->runUntil([&] { return task.isFinished(); }, platform::Duration(30));
  }

  // Parks files under the names given (whatever the program would make of
  // a path) from this test process, as another device; answers the key.
  std::string parkUnderNames(const std::vector<UploadFileInfo>& files, bool mixedKey = false) {
    auto options = std::make_shared<fvtest::TransferOptions>();
    options->mixedKeys = mixedKey;
    auto delegate = std::make_shared<fvtest::RecordingDelegate>();
    auto task = BaseTask::create<UploadTask>(delegate, files, true);
    runAsAnotherDevice(*task, options);
    EXPECT_TRUE(delegate->has(TaskState::Finished, DetailedState::FinishedSuccess)) << "the files were parked";
    return task->key().value_or("");
  }

  // A send of `files` as "sender" and, once it printed its key, a receive
  // of that key as "receiver" into `into`: both run to their end (no
  // receive when no key came: its status stays -1).
  struct PairRun {
    Finished sent;
    Finished received;
  };
  PairRun sendAndReceive(const std::vector<std::string>& files, const fs::path& into) {
    auto sendArguments = common("send", "sender");
    sendArguments.insert(sendArguments.end(), files.begin(), files.end());
    Program sender(errorLog(), sendArguments);
    const std::string key = sender.lineStartingWith("key: ");
    PairRun pair;
    if (!key.empty())
      pair.received =
          run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), key}, into.string());
    pair.sent = sender.finish();
    return pair;
  }

  // A sender (sending `sendArguments`) whose put of file `index` stops
  // after `bytes` until one side ends the transfer, and a receiver into
  // `into` that has received those bytes; no key when that never happened.
  struct HeldTransfer {
    std::unique_ptr<Program> sender;
    std::unique_ptr<Program> receiver;
    std::string key;
  };
  HeldTransfer holdPartWay(const std::vector<std::string>& sendArguments, std::size_t index, std::uint64_t bytes,
                           const fs::path& into) {
    server.holdNextPut(index, bytes);
    auto arguments = common("send", "sender");
    arguments.insert(arguments.end(), sendArguments.begin(), sendArguments.end());
    HeldTransfer held;
    held.sender = std::make_unique<Program>(errorLog(), arguments);
    const std::string key = held.sender->lineStartingWith("key: ");
    if (key.empty()) return held;
    held.receiver = std::make_unique<Program>(
        errorLog(), std::vector<std::string>{"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), key},
        into.string());
    const bool arrived = waitFor([&] {
      auto partial = partialFileIn(into);
      std::error_code failure;
      return partial && fs::file_size(*partial, failure) == bytes;
    });
    if (arrived) held.key = key;
    return held;
  }

  fvtest::TemporaryDirectory dir{"ferrovane-command"};
  Server server;
  int runs = 0;
};

using FerrovaneCommandTest = CommandTest<fvtest::LocalServer>;
using InjectedFaultCommandTest = CommandTest<fvtest::KeyServer>;

// --- the command line ----------------------------------------------------------------

TEST_F(FerrovaneCommandTest, HelpAndVersionGoToStandardOutputAndAMistakeAnswersTwo) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> inOut;
    std::vector<std::string> inErr;
  } cases[] = {
      {{"--help"},
       0,
       {"usage: ferrovane send", "ferrovane receive", "--trust-ca FILE", "SSL_CERT_FILE", "-o, --output DIR",
        "--yes", "Ctrl-C: the first cancels", "a second one quits at once", "exit codes:", "  0 ", "  1 ", "  2 ",
        "  130 ", "The link works in any browser too", "server's home page (the --server URL without \"api/v1/\")",
        "ferrovane fingerprint [--home DIR]", "--accept-new-key"},
       {}},
      {{"receive", "-h"}, 0, {"usage: ferrovane send"}, {}},
      {{"--version"}, 0, {"ferrovane 0.1.0"}, {}},
      {{}, 2, {}, {"usage: ferrovane send"}},
      {{"fetch", "1234"}, 2, {}, {"unknown command: fetch", "Try 'ferrovane --help'."}},
      {{"send", "--bogus", "a"}, 2, {}, {"unknown option or missing value: --bogus"}},
      {{"receive", "--park", "123"}, 2, {}, {"unknown option or missing value: --park"}},
      {{"receive"}, 2, {}, {"no key given"}},
      {{"send"}, 2, {}, {"no file to send"}},
      {{"send", "-"}, 2, {}, {"what comes on standard input (-) needs a name: --name NAME"}},
      {{"send", "--name", "notes.txt", "a.txt"}, 2, {}, {"--name names standard input (-), which is not sent"}},
      {{"fingerprint", "extra"}, 2, {}, {"fingerprint takes no argument"}},
      {{"receive", "--accept-new-key", "123"}, 2, {}, {"unknown option or missing value: --accept-new-key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::join(c.arguments, " "));
    const Finished done = run(c.arguments);
    EXPECT_EQ(done.status, c.status);
    for (const auto& text : c.inOut) EXPECT_TRUE(contains(done.outText(), text)) << text << " in\n" << done.outText();
    for (const auto& text : c.inErr) EXPECT_TRUE(contains(done.err, text)) << text << " in\n" << done.err;
    if (c.status == 0) {
      EXPECT_EQ(done.err, "");
    } else {
      EXPECT_TRUE(done.out.empty()) << done.outText();
    }
  }
}

TEST_F(FerrovaneCommandTest, AFileThatCannotBeReadEndsTheSendBeforeAnyKeyWithItsNameAndTheReason) {
  const std::string readable = file("readable.txt", 100, 1);
  const std::string locked = file("locked.txt", 100, 2);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  std::vector<std::string> arguments = common("send", "sender");
  arguments.insert(arguments.end(), {locked, readable});
  std::string program = kProgram;
  if (::geteuid() == 0) {
    // Root reads any file: the send runs without the capabilities that let it.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv when run as root";
    arguments.insert(arguments.begin(), {"--bounding-set=-dac_override,-dac_read_search", "--", kProgram});
    program = "/usr/bin/setpriv";
  }
  const Finished done = Program(errorLog(), arguments, "", program).finish();
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.err, "cannot read " + locked + ": Permission denied\n");
  EXPECT_TRUE(done.out.empty()) << done.outText();
  EXPECT_FALSE(contains(server.log(), "key/create")) << "no key is asked for";
}

// A name no encrypted list can hold would be refused by every receiver:
// the sender says so, by name, before any key is made.
TEST_F(FerrovaneCommandTest, ANameTheEncryptedListCannotHoldEndsTheSendBeforeAnyKeyNamingIt) {
  const fs::path folderSent = folder("sent");
  const std::string bell = (folderSent / "bell\x07.txt").string();
  {
    std::ofstream(bell) << "ring";
  }
  const Finished done = run({"send", "--server", server.apiBaseUrl(), "--home", home("sender"), folderSent.string()});
  EXPECT_NE(done.status, 0);
  EXPECT_EQ(done.err, "cannot encrypt the files: The name \"sent/bell\\x07.txt\" cannot go in an encrypted list of "
                      "files (it holds a control character, a backslash, or an empty, \".\" or \"..\" part). "
                      "Rename it, or send with --plain.\n");
  EXPECT_TRUE(done.out.empty()) << done.outText();
  EXPECT_FALSE(contains(server.log(), "key/create")) << "no key is asked for";
}

// --- a whole transfer ------------------------------------------------------------------

TEST_F(FerrovaneCommandTest, ASendAndAReceiveSayOnlyTheKeyTheFilesAndTheResultAndTheHomesAreTheOwners) {
  const std::string notes = file("notes.txt", 1000, 1);
  const std::string photo = file("photo.raw", 300'000, 2);
  const fs::path into = folder("received");
  const auto [sent, received] = sendAndReceive({notes, photo}, into);

  ASSERT_EQ(sent.status, 0) << sent.outText() << sent.err;
  ASSERT_EQ(received.status, 0) << received.outText() << received.err;
  EXPECT_EQ(sent.err, "") << "the engine's log is for -v";
  EXPECT_EQ(received.err, "");
  // The sender: the key, its link and expiry, that it waits, a line per
  // file, and the result as far as the server knows it.
  ASSERT_EQ(sent.out.size(), 8u) << sent.outText();
  ASSERT_TRUE(sent.out[0].starts_with("key: ")) << sent.out[0];
  const std::string key = sent.out[0].substr(5);
  EXPECT_EQ(key.size(), 6u) << key;
  EXPECT_TRUE(sent.out[1].starts_with("link: " + server.baseUrl() + "r/" + key)) << sent.out[1];
  EXPECT_TRUE(sent.out[2].starts_with("expires: ")) << sent.out[2];
  EXPECT_TRUE(sent.out[3].starts_with("waiting for a receiver until ")) << sent.out[3];
  EXPECT_EQ(sent.out[4], "uploaded: notes.txt (1.0 kB)");
  EXPECT_EQ(sent.out[5], "uploaded: photo.raw (300.0 kB)");
  EXPECT_EQ(sent.out[6], "all on the server; waiting for the receiver to take them (Ctrl-C cancels)");
  EXPECT_TRUE(sent.out[7].starts_with("delivered 2 files, 301.0 kB in ")) << sent.out[7];
  EXPECT_TRUE(contains(sent.out[7], "the server says the receiver has them")) << sent.out[7];
  // The receiver: where each file went, and the result.
  ASSERT_EQ(received.out.size(), 3u) << received.outText();
  const fs::path where = fs::canonical(into);
  EXPECT_EQ(received.out[0], "saved: " + (where / "notes.txt").string());
  EXPECT_EQ(received.out[1], "saved: " + (where / "photo.raw").string());
  EXPECT_TRUE(received.out[2].starts_with("received 2 files, 301.0 kB in ")) << received.out[2];
  EXPECT_EQ(fvtest::sha256OfFile((into / "photo.raw").string()), fvtest::sha256OfFile(photo));

  // Whatever the homes keep is the owner's alone.
  for (const std::string device : {"sender", "receiver"}) {
    SCOPED_TRACE(device);
    struct stat info{};
    ASSERT_EQ(::stat(home(device).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home(device))) {
      ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, entry.is_directory() ? 0700u : 0600u) << entry.path();
      files += entry.is_directory() ? 0 : 1;
    }
    EXPECT_GT(files, 0);
  }

  // -v: the log too.
  const Finished verbose = run({"receive", "-v", "--server", server.apiBaseUrl(), "--home", home("receiver"),
                                "-o", folder("again").string(), key});
  EXPECT_TRUE(contains(verbose.err, "key/search/")) << verbose.err;
}

TEST_F(FerrovaneCommandTest, FailuresAreSaidInWordsOnStandardError) {
  fvtest::RefusedPort refused;
  const std::string refusedServer = "http://127.0.0.1:" + std::to_string(refused.port()) + "/api/v1/";
  struct Case {
    std::vector<std::string> arguments;
    std::string said;
  } cases[] = {
      {{"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o", dir.path().string(), "000000"},
       "no such key: 000000\n"},
      {{"receive", "--server", refusedServer, "--home", home("other"), "-o", dir.path().string(), "123456"},
       "cannot reach the server at " + refusedServer + ": connection refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const Finished done = run(c.arguments);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, c.said);
    EXPECT_TRUE(done.out.empty()) << done.outText();
  }
}

// --- refusals -------------------------------------------------------------------------------

// A server whose disk is below its free-space reserve: every parked key and
// every put is refused 507.
class FullDiskCommandTest : public FerrovaneCommandTest {
 protected:
  FullDiskCommandTest() : FerrovaneCommandTest("free_disk_reserve_bytes = 1000000000000000000\n") {}
};

TEST_F(FullDiskCommandTest, AnUploadTheServerHasNoRoomForIsSaidInWordsOnBothSides) {
  const std::string big = file("big.bin", 300'000, 3);
  auto parkArguments = common("send", "parker");
  parkArguments.insert(parkArguments.end(), {"--park", big});
  Program parker(errorLog(), parkArguments);
  auto sendArguments = common("send", "sender");
  sendArguments.push_back(big);
  Program sender(errorLog(), sendArguments);
  const std::string key = sender.lineStartingWith("key: ");
  ASSERT_FALSE(key.empty());
  const fs::path into = folder("into");
  const Finished received = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o",
                                 into.string(), key});
  const Finished sent = sender.finish();
  const Finished parked = parker.finish();

  // Parked: the key is refused, with the server's reason.
  EXPECT_EQ(parked.status, 1);
  EXPECT_EQ(parked.err, "the server at " + server.apiBaseUrl() +
                            " is out of storage (HTTP 507); it says: the server's storage is full\n");
  // Device to device: the put's refusal, not the answer to the "fail"
  // message that came after it; the receiver hears why nothing arrives.
  EXPECT_EQ(sent.status, 1);
  EXPECT_EQ(sent.err, "the file server at " + server.baseUrl() + "files/ is out of storage (HTTP 507)\n");
  EXPECT_EQ(received.status, 1);
  // The key is over: the partial file the receive began could never resume.
  EXPECT_EQ(received.err,
            "the sender's upload failed or stopped, so the transfer ended: ask the sender to send the files again; "
            "the partial file is removed\n");
  EXPECT_TRUE(received.out.empty()) << received.outText();
  EXPECT_TRUE(namesIn(into).empty());
}

TEST(RefusedCommandTest, EachRefusalIsSaidInWordsWithItsStatusAndTheServersReasonEscaped) {
  fvtest::TemporaryDirectory dir("ferrovane-refused");
  const std::string a = dir.file("a.txt").string();
  fvtest::writeTestFile(a, 10, 1);
  // A key request the server failed on (no refusal) may have made the key:
  // it is not asked again, and the person is told.
  const std::string kMayBeDone = " (it was not sent again: the server may have acted on it already)";
  struct Case {
    std::string command;
    int status;
    std::string body;
    std::string said;  // "{server}": the server's API base
  } cases[] = {
      {"send", 507, R"({"error":"the server's storage is full"})",
       "the server at {server} is out of storage (HTTP 507); it says: the server's storage is full"},
      {"send", 429, R"({"error":"too many requests"})",
       "the server at {server} is limiting this device's requests: try again later (HTTP 429); "
       "it says: too many requests"},
      {"receive", 429, R"({"error":"too many requests"})",
       "the server at {server} is limiting this device's requests: try again later (HTTP 429); "
       "it says: too many requests"},
      {"send", 503, "", "the server at {server} is busy: try again later (HTTP 503)"},
      {"send", 413, "the request body is too large\n",
       "the server at {server} refused the files as too large (HTTP 413); it says: the request body is too large"},
      {"send", 403, "<html><body>Forbidden</body></html>", "the server at {server} refused this device (HTTP 403)"},
      {"send", 500, "line one\nline two\n",
       "the server at {server} failed while handling the request (HTTP 500)" + kMayBeDone},
      {"send", 401, R"({"error":"unauthorized"})", "the server refused this device's credentials"},
      {"send", 504, "",
       "the server at {server} is behind a gateway that got no answer from it in time (HTTP 504)" + kMayBeDone},
      {"send", 418, "", "the server at {server} refused the request (HTTP 418)"},
      {"send", 599, "", "the server at {server} failed (HTTP 599)" + kMayBeDone},
      // The server's words are outside input: no escape reaches the terminal.
      {"send", 507, R"({"error":"full\u001b[2J\nsaved: forged"})",
       "the server at {server} is out of storage (HTTP 507); it says: full\\x1b[2J\\nsaved: forged"},
  };
  // Every run waits out its retries: all of them at once.
  struct Running {
    std::unique_ptr<fvtest::LoopbackServer> server;
    std::unique_ptr<Program> program;
  };
  std::vector<Running> running;
  for (const auto& c : cases) {
    const std::string n = std::to_string(running.size());
    auto server = std::make_unique<fvtest::LoopbackServer>();
    server->fallbackRoute("POST", fvtest::PathMatch::prefix("/"),
                          [status = c.status, body = c.body](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
                            response.setStatus(status);
                            response.setBody(body, body.starts_with('{') ? "application/json" : "text/plain");
                          });
    std::vector<std::string> arguments = {c.command, "--server", server->url("/api/v1/"), "--home",
                                          dir.file("home-" + n).string()};
    if (c.command == "send")
      arguments.insert(arguments.end(), {"--park", a});
    else
      arguments.insert(arguments.end(), {"-o", dir.path().string(), "123456"});
    auto program = std::make_unique<Program>(dir.file("stderr-" + n + ".txt"), arguments);
    running.push_back({std::move(server), std::move(program)});
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.command + " " + std::to_string(c.status) + " " + c.body);
    const Finished done = running[i].program->finish();
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, platform::replaceAll(c.said, "{server}", running[i].server->url("/api/v1/")) + "\n");
    EXPECT_TRUE(done.out.empty()) << done.outText();
  }
}

// --- what comes from the other side -----------------------------------------------------

TEST_F(FerrovaneCommandTest, NamesWithControlCharactersAreShownEscapedAndSavedWithThemReplaced) {
  const std::string a = file("a.bin", 10, 1);
  const std::string b = file("b.bin", 20, 2);
  const std::string key = parkUnderNames({UploadFileInfo("x\nsaved: forged.txt", a), UploadFileInfo("\x1b[2Jred", b)});
  ASSERT_FALSE(key.empty());
  const fs::path into = folder("into");
  const Finished done = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), key},
                            into.string());
  ASSERT_EQ(done.status, 0) << done.outText() << done.err;
  for (const auto& line : done.out) EXPECT_FALSE(line.starts_with("saved: forged")) << line;
  EXPECT_FALSE(contains(done.outText() + done.err, "\x1b")) << "no escape reaches the terminal";
  const fs::path where = fs::canonical(into);
  EXPECT_EQ(done.out[0], "saved: " + (where / "x_saved: forged.txt").string());
  EXPECT_EQ(done.out[1], "saved: " + (where / "_[2Jred").string());
  EXPECT_EQ(namesIn(into), (std::vector<std::string>{"_[2Jred", "x_saved: forged.txt"}));
}

TEST_F(FerrovaneCommandTest, KeysAreTakenAsPeopleTypeThemAndFilesGoToTheCurrentFolderOrTheOneNamed) {
  const std::string a = file("a.txt", 10, 1);
  const std::string digits = parkUnderNames({UploadFileInfo("a.txt", a)});
  const std::string letters = parkUnderNames({UploadFileInfo("a.txt", a)}, /*mixedKey=*/true);
  ASSERT_EQ(digits.size(), 6u);
  ASSERT_FALSE(letters.empty());
  ASSERT_EQ(letters, platform::toLowerAscii(letters));
  ASSERT_NE(letters.find_first_not_of("0123456789"), std::string::npos) << letters;
  struct Case {
    std::string typed;
  } cases[] = {
      {" " + digits + " "},
      {digits.substr(0, 3) + " " + digits.substr(3)},
      {digits.substr(0, 3) + "-" + digits.substr(3)},
      {platform::toUpperAscii(letters)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const fs::path into = folder("typed-" + std::to_string(++n));
    // The first one into the folder it runs in, the others by -o.
    const Finished done =
        n == 1 ? run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), c.typed}, into.string())
               : run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "--output",
                      into.string(), c.typed});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(fs::exists(into / "a.txt"));
  }
  EXPECT_FALSE(fs::exists(fs::path(home("receiver")) / "Documents" / "a.txt")) << "not into the home";
}

// --- interruptions and resuming ------------------------------------------------------------

// A key request whose answer is lost after the server made the key is not
// sent again (that would make a second key): the command fails saying the
// server may have acted on it.
TEST_F(InjectedFaultCommandTest, AKeyRequestWhoseAnswerIsLostIsNotSentAgainAndTheCommandSaysItMayBeDone) {
  server.cutNext("key/create", 0);
  auto arguments = common("send", "sender");
  arguments.insert(arguments.end(), {"--park", file("parked.txt", 100, 1)});
  const Finished done = Program(errorLog(), arguments).finish();
  EXPECT_EQ(done.status, 1) << done.err;
  EXPECT_TRUE(contains(done.err, "(it was not sent again: the server may have acted on it already)")) << done.err;
  EXPECT_EQ(server.requests("key/create").size(), 1u);
}

// A server that answers busy (503 with Retry-After, as its full store queue
// does) as often as a request's attempts allow is waited out: the
// registration and the key are asked again after each wait, each made once,
// and the files arrive.
TEST_F(InjectedFaultCommandTest, ABusyServerIsWaitedOutAndThePairIsDelivered) {
  for (const char* endpoint : {"device/create", "key/create"}) server.busyNext(endpoint, 3);
  const fs::path into = folder("received");
  const auto [sent, received] = sendAndReceive({file("a.bin", 1000, 1)}, into);
  EXPECT_EQ(sent.status, 0) << sent.outText() << sent.err;
  EXPECT_EQ(received.status, 0) << received.outText() << received.err;
  EXPECT_EQ(fvtest::sha256OfFile((into / "a.bin").string()), fvtest::sha256OfFile(at("a.bin").string()));
  for (const char* endpoint : {"device/create", "key/create"}) {
    std::vector<int> statuses;
    for (const auto& request : server.requests(endpoint)) statuses.push_back(request.status);
    // The receiver registers too, once the sender's busy answers are spent.
    const std::vector<int> expected = std::string_view(endpoint) == "key/create"
                                          ? std::vector<int>{503, 503, 503, 200}
                                          : std::vector<int>{503, 503, 503, 200, 200};
    EXPECT_EQ(statuses, expected) << endpoint;
  }
}

// A crowd of pairs at once on a server whose store takes one request at a
// time and queues one more: whatever it answers busy is asked again after
// its Retry-After, and every pair is delivered.
class CrowdedCommandTest : public FerrovaneCommandTest {
 protected:
  CrowdedCommandTest()
      : FerrovaneCommandTest("store_workers = 1\nstore_queue_length = 1\nregistrations_per_hour = 1000\n") {}
};

TEST_F(CrowdedCommandTest, EveryPairOfACrowdIsDeliveredThroughTheBusyAnswers) {
  constexpr int kPairs = 8;
  const std::string source = file("a.bin", 64 * 1024, 1);
  std::vector<std::unique_ptr<Program>> senders;
  for (int i = 0; i < kPairs; ++i) {
    auto arguments = common("send", "sender-" + std::to_string(i));
    arguments.push_back(source);
    senders.push_back(std::make_unique<Program>(errorLog(), arguments));
  }
  std::vector<std::unique_ptr<Program>> receivers;
  for (int i = 0; i < kPairs; ++i) {
    const std::string key = senders[i]->lineStartingWith("key: ");
    ASSERT_FALSE(key.empty()) << "sender " << i << ": " << senders[i]->finish().err;
    receivers.push_back(std::make_unique<Program>(
        errorLog(),
        std::vector<std::string>{"receive", "--server", server.apiBaseUrl(), "--home",
                                 home("receiver-" + std::to_string(i)), key},
        folder("into-" + std::to_string(i)).string()));
  }
  for (int i = 0; i < kPairs; ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    const Finished received = receivers[i]->finish();
    const Finished sent = senders[i]->finish();
    EXPECT_EQ(received.status, 0) << received.outText() << received.err;
    EXPECT_EQ(sent.status, 0) << sent.outText() << sent.err;
    EXPECT_EQ(fvtest::sha256OfFile((at("into-" + std::to_string(i)) / "a.bin").string()), fvtest::sha256OfFile(source));
  }
  // One device a process: nothing busy was made twice.
  std::size_t registered = 0;
  for (const auto& line : platform::split(server.log(), "\n"))
    if (contains(line, "POST device/create 200")) ++registered;
  EXPECT_EQ(registered, 2u * kPairs) << server.log();
}

// A parked send whose file server refuses the bytes ends with the key
// deleted, before the program exits: left, the key would stay open to its
// link with its files missing until it expired.
TEST_F(InjectedFaultCommandTest, AParkedSendWhoseBytesAreRefusedDeletesItsKeyBeforeItEnds) {
  server.failNext("put", 1000, 403);
  // Its answer comes late: a program that did not wait for it has ended
  // before the server deleted the key.
  server.delayNext("key/delete/", platform::Duration(3));
  auto arguments = common("send", "sender");
  arguments.insert(arguments.end(), {"--park", file("parked.txt", 100'000, 1)});
  Program sender(errorLog(), arguments);
  const std::string key = sender.lineStartingWith("key: ");
  const Finished done = sender.finish();
  EXPECT_EQ(done.status, 1) << done.err;
  ASSERT_FALSE(key.empty()) << done.outText();
  EXPECT_EQ(server.requests("key/delete/").size(), 1u);
  const Finished received = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-y",
                                 "-o", folder("into").string(), key});
  EXPECT_EQ(received.status, 1) << received.outText();
  EXPECT_EQ(received.err, "no such key: " + key + "\n");
  EXPECT_TRUE(namesIn(at("into")).empty());
}

TEST_F(InjectedFaultCommandTest, AnInterruptedReceiveKeepsItsFilesAndReceivingAgainFetchesOnlyWhatIsMissing) {
  const std::string small = file("small.txt", 1000, 1);
  const std::string empty = file("empty.dat", 0, 2);
  const std::string big = file("big.bin", 1'000'000, 3);
  // The sender stops part way through the big file until the receiver ends.
  const fs::path into = folder("into");
  HeldTransfer held = holdPartWay({"--park", small, empty, big}, 2, 600'000, into);
  const std::string key = held.key;
  ASSERT_FALSE(key.empty()) << "the receiver got what the sender put";
  Program& sender = *held.sender;
  Program& receiver = *held.receiver;
  receiver.signal(SIGINT);
  const Finished interrupted = receiver.finish();
  EXPECT_EQ(interrupted.status, 130);
  EXPECT_TRUE(contains(interrupted.err, "interrupted: the partial files are kept; receiving " + key +
                                            " again resumes them while the key lives"))
      << interrupted.err;
  ASSERT_TRUE(partialFileIn(into)) << "kept for the resume";
  EXPECT_TRUE(fs::exists(into / "small.txt"));

  // The hold ends with the receiver's cancel: the sender puts the rest.
  const Finished sent = sender.finish();
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(contains(sent.out.back(), "parked on the server until")) << sent.out.back();
  EXPECT_TRUE(sent.out.back().starts_with("uploaded 3 files, 1.0 MB in ")) << sent.out.back();

  const Finished again = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), key},
                             into.string());
  ASSERT_EQ(again.status, 0) << again.outText() << again.err;
  EXPECT_EQ(namesIn(into), (std::vector<std::string>{"big.bin", "empty.dat", "small.txt"}))
      << "nothing fetched twice, no partial file left";
  for (const auto& [name, source] : {std::pair{"small.txt", small}, {"empty.dat", empty}, {"big.bin", big}}) {
    EXPECT_EQ(fvtest::sha256OfFile((into / name).string()), fvtest::sha256OfFile(source)) << name;
    EXPECT_TRUE(contains(again.outText(), "saved: " + (fs::canonical(into) / name).string())) << name;
  }
  EXPECT_TRUE(contains(again.out.back(), "received 1 file, 1.0 MB in ")) << again.out.back();
  EXPECT_TRUE(contains(again.out.back(), "; 2 files already here")) << again.out.back();
}

TEST_F(InjectedFaultCommandTest, AReceiverWhoseSenderCancelsIsToldSoAndEndsWithOneAndNoPartialFile) {
  const std::string big = file("big.bin", 1'000'000, 3);
  const fs::path into = folder("into");
  HeldTransfer held = holdPartWay({big}, 0, 100'000, into);
  ASSERT_FALSE(held.key.empty());
  Program& sender = *held.sender;
  Program& receiver = *held.receiver;
  sender.signal(SIGINT);
  const Finished sent = sender.finish();
  const Finished received = receiver.finish();
  EXPECT_EQ(sent.status, 130);
  EXPECT_TRUE(contains(sent.err, "cancelled")) << sent.err;
  EXPECT_EQ(received.status, 1);
  EXPECT_EQ(received.err, "the sender cancelled this transfer; the partial file is removed\n");
  EXPECT_TRUE(namesIn(into).empty()) << "no partial file that could never resume";
}

// --- the sender's end ------------------------------------------------------------------------

TEST_F(InjectedFaultCommandTest, ASenderWaitsUntilTheReceiverHasTheFilesAndAReceiverThatLeftEmptyHandedEndsNothing) {
  const std::string big = file("big.bin", 200'000, 3);
  // The first receiver comes, but its fetch gets nothing for a long while.
  server.delayNext("get", platform::Duration(20), 1);
  auto sendArguments = common("send", "sender");
  sendArguments.push_back(big);
  Program sender(errorLog(), sendArguments);
  const std::string key = sender.lineStartingWith("key: ");
  ASSERT_FALSE(key.empty());
  const fs::path first = folder("first");
  Program early(errorLog(), {"receive", "--server", server.apiBaseUrl(), "--home", home("early"), "-o", first.string(),
                             key});
  // Everything is on the server: the sender says it waits for the receiver
  // instead of ending as if the receiver might never have them.
  EXPECT_FALSE(sender.lineStartingWith("all on the server; waiting for the receiver").empty());
  early.signal(SIGINT);
  const Finished left = early.finish();
  EXPECT_EQ(left.status, 130);
  EXPECT_EQ(left.err, "interrupted before anything arrived\n");
  // The sender hears that someone left without the files, and waits on.
  EXPECT_FALSE(
      sender.lineStartingWith("a receiver looked at the files and left without them; still waiting for a receiver")
          .empty());

  // Someone else receives with the same key: the sender still waited.
  const fs::path into = folder("into");
  const Finished received = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o",
                                 into.string(), key});
  ASSERT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(fvtest::sha256OfFile((into / "big.bin").string()), fvtest::sha256OfFile(big));
  const Finished sent = sender.finish();
  ASSERT_EQ(sent.status, 0) << sent.err;
  // Every byte was on the server before the first receiver left: the wait
  // for the second is not said as the time of its transfer.
  EXPECT_TRUE(sent.out.back().starts_with("delivered 1 file, 200.0 kB, ")) << sent.out.back();
  EXPECT_TRUE(contains(sent.out.back(), " s after the key (a receiver left without them first)")) << sent.out.back();
  EXPECT_FALSE(contains(sent.outText(), "has not said")) << sent.outText();
}

TEST_F(InjectedFaultCommandTest, ASenderNobodyAnswersSaysItWaitsUntilWhenAndThatTheKeyExpired) {
  const std::string a = file("a.txt", 10, 1);
  auto sendArguments = common("send", "sender");
  sendArguments.push_back(a);
  Program sender(errorLog(), sendArguments);
  const std::string key = sender.lineStartingWith("key: ");
  ASSERT_FALSE(key.empty());
  EXPECT_FALSE(sender.lineStartingWith("waiting for a receiver until ").empty());
  server.expireKey(key);
  const Finished sent = sender.finish();
  EXPECT_EQ(sent.status, 1);
  EXPECT_EQ(sent.err, "nobody received the key before it expired\n");
}

// --- the device's settings ----------------------------------------------------------------

TEST_F(FerrovaneCommandTest, AServerIsKeptForLaterRunsOnlyOnceItAnswered) {
  fvtest::RefusedPort refused;
  const std::string refusedServer = "http://127.0.0.1:" + std::to_string(refused.port()) + "/api/v1/";
  auto storedServer = [&]() -> std::optional<std::string> {
    auto device = platform::Sandbox::create(home("receiver"));
    return device->userDefaults().stringForKey("kAS_1");
  };
  const std::string out = dir.path().string();
  EXPECT_EQ(run({"receive", "--server", refusedServer, "--home", home("receiver"), "-o", out, "123456"}).status, 1);
  EXPECT_EQ(storedServer(), std::nullopt) << "never answered";
  EXPECT_EQ(run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o", out, "123456"}).status,
            1);
  EXPECT_EQ(storedServer(), server.apiBaseUrl()) << "it answered, if only that there is no such key";
  EXPECT_EQ(run({"receive", "--server", refusedServer, "--home", home("receiver"), "-o", out, "123456"}).status, 1);
  EXPECT_EQ(storedServer(), server.apiBaseUrl()) << "the one that answered stays";
  // A later run without --server uses it.
  const Finished later = run({"receive", "--home", home("receiver"), "-o", out, "123456"});
  EXPECT_EQ(later.err, "no such key: 123456\n");
}

// A server that takes files only from devices registered with an invitation.
class InvitedCommandTest : public FerrovaneCommandTest {
 protected:
  InvitedCommandTest() : FerrovaneCommandTest("invitations_required = true\n") {}

  // An invitation as the operator makes one.
  std::string invitation() {
    const Finished made =
        Program(errorLog(), {"invite", "--data", server.process().data().string(), "--uses", "1"}, "",
                FERROVANE_SERVER_EXECUTABLE)
            .finish();
    return made.status == 0 && made.out.size() == 1 ? made.out[0] : "";
  }
};

// Without an invitation a send is refused with a sentence that names
// --invite; with one the same home registers again and sends, and later
// runs keep it (the invitation's one use is not spent again); receiving
// needs none, and an invitation that does not work is said to.
TEST_F(InvitedCommandTest, ASendNeedsAnInvitationKeptWithTheServerAndAReceiveNone) {
  const std::string code = invitation();
  ASSERT_FALSE(code.empty());
  const std::string path = file("team.txt", 1000, 7);
  auto send = [&](std::vector<std::string> extra) {
    auto arguments = common("send", "member");
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.insert(arguments.end(), {"--park", path});
    return run(arguments);
  };
  const Finished refused = send({});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("(HTTP 403)"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--invite CODE"), std::string::npos) << refused.err;

  const Finished invited = send({"--invite", code});
  ASSERT_EQ(invited.status, 0) << invited.err;
  const Finished again = send({});
  ASSERT_EQ(again.status, 0) << again.err;
  auto kept = platform::Sandbox::create(home("member"));
  EXPECT_EQ(kept->userDefaults().stringForKey(std::string(server.apiBaseUrl()) + ":inv"), std::nullopt)
      << "an invitation is a secret: not in the plain preferences";

  ASSERT_FALSE(again.out.empty());
  ASSERT_TRUE(again.out.front().starts_with("key: ")) << again.outText();
  const std::string key = again.out.front().substr(5);
  const Finished received = run({"receive", "--server", server.apiBaseUrl(), "--home", home("outsider"), "-o",
                                 folder("into").string(), key});
  EXPECT_EQ(received.status, 0) << received.err;

  auto wrong = common("send", "stranger");
  wrong.insert(wrong.end(), {"--invite", code, "--park", path});
  const Finished used = run(wrong);
  EXPECT_EQ(used.status, 1);
  EXPECT_NE(used.err.find("this invitation does not work"), std::string::npos) << used.err;
}

TEST_F(FerrovaneCommandTest, TheServerIsTakenByItsHomePageOrAKeysLinkAsByItsApiBase) {
  const std::string a = file("a.txt", 10, 1);
  const std::string key = parkUnderNames({UploadFileInfo("a.txt", a)});
  ASSERT_FALSE(key.empty());
  const std::string page = server.baseUrl();
  ASSERT_TRUE(page.ends_with("/")) << page;
  const std::string link = page + "r/" + key;
  const struct {
    const char* what;
    std::vector<std::string> arguments;
  } cases[] = {
      {"the home page", {"--server", page, key}},
      {"the home page without its slash", {"--server", page.substr(0, page.size() - 1), key}},
      {"the API base without its slash", {"--server", server.apiBaseUrl().substr(0, server.apiBaseUrl().size() - 1), key}},
      {"a key's link, which names the key", {"--server", link}},
      {"a key's link as the key, which names the server", {link}},
      {"a key's link and its key typed as read out", {"--server", link, key.substr(0, 3), key.substr(3)}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string device = "receiver-" + std::to_string(++n);
    std::vector<std::string> arguments = {"receive", "--home", home(device), "-o", folder(device).string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Finished done = run(arguments);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(fvtest::sha256OfFile((at(device) / "a.txt").string()), fvtest::sha256OfFile(a));
    EXPECT_EQ(platform::Sandbox::create(home(device))->userDefaults().stringForKey("kAS_1"), server.apiBaseUrl());
  }
  const Finished other = run({"receive", "--home", home("receiver-1"), "--server", link, "000000"});
  EXPECT_EQ(other.status, 2);
  EXPECT_TRUE(other.err.starts_with("ferrovane: the link names the key " + key + ", not 000000\n")) << other.err;
}

TEST_F(FerrovaneCommandTest, AWaitSaysAtOnceThatItCannotReachTheServerElseOnceAsWhichDeviceItWaits) {
  fvtest::RefusedPort refused;
  const std::string refusedServer = "http://127.0.0.1:" + std::to_string(refused.port()) + "/api/v1/";
  const Finished unreachable =
      Program(errorLog(), {"receive", "--server", refusedServer, "--home", home("waiter"), "-y", "--wait"})
          .finishWithin(kDeadline);
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.err, "cannot reach the server at " + refusedServer + ": connection refused\n");
  EXPECT_TRUE(unreachable.out.empty()) << unreachable.outText();

  Program waiting(errorLog(), {"receive", "--server", server.apiBaseUrl(), "--home", home("waiter"), "-y", "--wait"});
  const std::string said = waiting.line();
  EXPECT_TRUE(said.starts_with("waiting for a pushed key as ")) << said;
  EXPECT_TRUE(said.ends_with(" (Ctrl-C stops)")) << said;
  waiting.signal(SIGINT);
  const Finished stopped = waiting.finishWithin(kDeadline);
  EXPECT_EQ(stopped.status, 130);
  EXPECT_EQ(stopped.err, "stopped waiting; no key was pushed\n");
  EXPECT_EQ(stopped.out, std::vector<std::string>{said}) << "said once";
}

// --- the files' own limits ----------------------------------------------------------------

TEST_F(FerrovaneCommandTest, AFileSizeLimitEndsTheReceiveWithASentenceAndKeepsThePartialFile) {
  const std::string big = file("big.bin", 300'000, 3);
  const std::string key = parkUnderNames({UploadFileInfo("big.bin", big)});
  const fs::path into = folder("into");
  Program receiver(errorLog(), {"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), key},
               into.string());
  // As "ulimit -f" in the shell it runs from.
  rlimit limit{100'000, 100'000};
  ASSERT_EQ(::prlimit(receiver.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  const Finished done = receiver.finish();
  EXPECT_EQ(done.status, 1);
  EXPECT_TRUE(done.err.starts_with("file too large for this system's limit: ")) << done.err;
  EXPECT_TRUE(contains(done.err, "the partial file is kept")) << done.err;
  auto partial = partialFileIn(into);
  ASSERT_TRUE(partial);
  EXPECT_EQ(fs::file_size(*partial), 100'000u);
}

TEST_F(FerrovaneCommandTest, AFullDiskEndsTheReceiveWithASentence) {
  const std::string big = file("big.bin", 300'000, 3);
  const std::string key = parkUnderNames({UploadFileInfo("big.bin", big)});
  const fs::path into = folder("small-disk");
  // A file system of 64 KB over the folder, in a mount namespace of the
  // receive's own.
  const std::string unshare = "/usr/bin/unshare";
  const std::vector<std::string> mountFirst = {
      ::geteuid() == 0 ? "-m" : "-rm", "--", "/bin/sh", "-c",
      "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 99; shift; exec \"$@\"", "sh", into.string()};
  if (::access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "needs unshare";
  std::vector<std::string> arguments = mountFirst;
  arguments.insert(arguments.end(), {kProgram, "receive", "--server", server.apiBaseUrl(), "--home",
                                     home("receiver"), "-o", into.string(), key});
  const Finished done = Program(errorLog(), arguments, "", unshare).finish();
  // unshare says why it could not make the namespace (in a chroot, for
  // one, the root is no mount point to change).
  if (done.status == 99 || contains(done.err, "unshare failed") || done.err.starts_with("unshare: "))
    GTEST_SKIP() << "no mount namespace here: " << done.err;
  EXPECT_EQ(done.status, 1);
  EXPECT_TRUE(done.err.starts_with("no space left on device: " + (into / ".big.bin.").string())) << done.err;
  EXPECT_TRUE(contains(done.err, "the partial file is kept")) << done.err;
}

// --- at a terminal ------------------------------------------------------------------------

// The QR code's modules as the terminal shows them: half blocks, two rows
// per line, between the colour escapes.
std::vector<std::vector<bool>> modulesShown(const std::string& screen) {
  std::vector<std::vector<bool>> rows;
  std::size_t at = 0;
  while ((at = screen.find("\x1b[30;47m", at)) != std::string::npos) {
    at += 8;
    const std::size_t end = screen.find("\x1b[0m", at);
    std::vector<bool> top;
    std::vector<bool> bottom;
    for (std::size_t i = at; i < end;) {
      if (screen[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      const std::string block = screen.substr(i, 3);
      top.push_back(block == "\u2588" || block == "\u2580");
      bottom.push_back(block == "\u2588" || block == "\u2584");
      i += 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
    at = end;
  }
  return rows;
}

// Whether this system hands out pseudo-terminals (a bare chroot has no
// /dev/pts).
bool havePseudoTerminals() {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST_F(FerrovaneCommandTest, OnATerminalTheKeyComesWithAQrCodeAndTheReceiverIsAskedFirst) {
  if (!havePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
  const std::string a = file("a.txt", 1000, 1);
  const std::string b = file("b.bin", 300'000, 2);
  auto sendArguments = common("send", "sender");
  sendArguments.insert(sendArguments.end(), {"--park", a, b});
  TerminalRun sender(sendArguments, dir.path().string());
  ASSERT_TRUE(sender.started());
  ASSERT_EQ(sender.finish(), 0) << sender.shown();
  const std::string shown = sender.shown();
  const auto keyAt = shown.find("key: ");
  ASSERT_NE(keyAt, std::string::npos) << shown;
  const std::string key = shown.substr(keyAt + 5, shown.find_first_of("\r\n", keyAt) - keyAt - 5);
  // The code is the link's, quiet zone of two modules around.
  const std::string link = server.baseUrl() + "r/" + key;
  auto matrix = QREncoder::encodeWithECLevel(0, 0, link);
  ASSERT_TRUE(matrix);
  const auto rows = modulesShown(shown);
  const int size = matrix->dimension();
  ASSERT_GE(static_cast<int>(rows.size()), size + 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      ASSERT_EQ(rows[y + 2][x + 2], matrix->valueAt(x, y) != 0) << "module " << x << "," << y;

  // The receiver sees the files, their size and the sender, and says no.
  auto receiveArguments = common("receive", "receiver");
  receiveArguments.push_back(key);
  const fs::path declinedInto = folder("declined");
  {
    TerminalRun receiver(receiveArguments, declinedInto.string());
    ASSERT_TRUE(receiver.waitForText("[y/N] ")) << receiver.shown();
    EXPECT_TRUE(contains(receiver.shown(), "2 files, 301.0 kB, from ")) << receiver.shown();
    EXPECT_TRUE(contains(receiver.shown(), "  a.txt (1.0 kB)")) << receiver.shown();
    EXPECT_TRUE(contains(receiver.shown(), "  b.bin (300.0 kB)")) << receiver.shown();
    receiver.type("n\n");
    EXPECT_EQ(receiver.finish(), 1);
    EXPECT_TRUE(contains(receiver.shown(), "nothing received")) << receiver.shown();
  }
  EXPECT_TRUE(namesIn(declinedInto).empty());
  // Yes: one progress bar, then the files.
  const fs::path into = folder("accepted");
  {
    TerminalRun receiver(receiveArguments, into.string());
    ASSERT_TRUE(receiver.waitForText("[y/N] ")) << receiver.shown();
    receiver.type("y\n");
    EXPECT_EQ(receiver.finish(), 0) << receiver.shown();
    EXPECT_TRUE(contains(receiver.shown(), "] 100%  301.0 kB of 301.0 kB")) << receiver.shown();
    EXPECT_TRUE(contains(receiver.shown(), "received 2 files, 301.0 kB in ")) << receiver.shown();
  }
  EXPECT_EQ(fvtest::sha256OfFile((into / "b.bin").string()), fvtest::sha256OfFile(b));
  // --yes: no question.
  receiveArguments.insert(receiveArguments.end() - 1, "--yes");
  TerminalRun unasked(receiveArguments, folder("unasked").string());
  EXPECT_EQ(unasked.finish(), 0) << unasked.shown();
  EXPECT_FALSE(contains(unasked.shown(), "[y/N]"));
}

// --- a private server ------------------------------------------------------------------------

// The authority comes first, so that the server can be made with a
// certificate it issued.
struct TestAuthority {
  fvtest::TestCertificateAuthority authority{"ferrovane command CA"};
};

class TlsCommandTest : private TestAuthority, public FerrovaneCommandTest {
 protected:
  // The certificate names 127.0.0.1, so the server listens there.
  TlsCommandTest() : FerrovaneCommandTest("", "127.0.0.1", tlsArguments(authority), "https") {}

  static std::vector<std::string> tlsArguments(fvtest::TestCertificateAuthority& issuer) {
    const auto certificate = issuer.issueServerCertificate();
    return {"--tls", certificate.certificateFile, certificate.privateKeyFile};
  }
  const fvtest::TestCertificateAuthority& ca() const { return authority; }
  fvtest::TestCertificateAuthority& issuer() { return authority; }

  // parkUnderNames from this process, which trusts the authority meanwhile.
  std::string parkTrusting(const std::vector<UploadFileInfo>& files) {
    const std::string previous = platform::NetworkSettings::trustedCertificatesFile();
    platform::NetworkSettings::setTrustedCertificatesFile(ca().certificateFile());
    const std::string key = parkUnderNames(files);
    platform::NetworkSettings::setTrustedCertificatesFile(previous);
    return key;
  }
};

TEST_F(TlsCommandTest, APrivateServerIsTrustedByTrustCaOrTheStandardVariables) {
  const std::string a = file("a.txt", 10, 1);
  const std::string key = parkTrusting({UploadFileInfo("a.txt", a)});
  ASSERT_FALSE(key.empty());
  const fs::path caDirectory = folder("certs");
  // A directory as c_rehash lays it out: the subject hash names the file.
  fs::copy_file(ca().certificateFile(), caDirectory / "ca.pem");
  ASSERT_EQ(std::system(("openssl rehash " + caDirectory.string() + " >/dev/null 2>&1").c_str()), 0);

  const std::string out = dir.path().string();
  // A home of its own each: none has an authority kept from an earlier run.
  auto receive = [&](std::vector<std::string> more) {
    std::vector<std::string> arguments = common("receive", "receiver-" + std::to_string(runs));
    arguments.insert(arguments.end(), more.begin(), more.end());
    arguments.insert(arguments.end(), {"-o", folder("into-" + std::to_string(runs)).string(), key});
    return run(arguments);
  };
  const Finished untrusted = receive({});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(contains(untrusted.err, "its certificate is not trusted (see --trust-ca)")) << untrusted.err;
  EXPECT_EQ(receive({"--trust-ca", ca().certificateFile()}).status, 0);
  {
    fvtest::ScopedEnvironment file("SSL_CERT_FILE", ca().certificateFile());
    EXPECT_EQ(receive({}).status, 0);
  }
  {
    fvtest::ScopedEnvironment directory("SSL_CERT_DIR", caDirectory.string());
    EXPECT_EQ(receive({}).status, 0);
  }
  EXPECT_EQ(receive({"--trust-ca", at("missing.pem").string()}).status, 2);
}

TEST_F(TlsCommandTest, TheAuthorityNamedIsKeptWithItsServerAndOnlyForIt) {
  const std::string a = file("a.txt", 10, 1);
  const std::string key = parkTrusting({UploadFileInfo("a.txt", a)});
  ASSERT_FALSE(key.empty());
  // Another server whose certificate the same authority signed: what was
  // kept for the first is not offered to it.
  fvtest::LocalServer other("", "127.0.0.1", tlsArguments(issuer()), "https");
  const std::string into = folder("into").string();
  auto receive = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--home", home("receiver"), "-o", into});
    return run(arguments);
  };
  const Finished first = receive({"receive", "--server", server.apiBaseUrl(), "--trust-ca", ca().certificateFile(), key});
  ASSERT_EQ(first.status, 0) << first.err;
  // Later runs name neither, or the server alone.
  fs::remove_all(into);
  const Finished later = receive({"receive", key});
  EXPECT_EQ(later.status, 0) << later.err;
  fs::remove_all(into);
  const Finished named = receive({"receive", "--server", server.apiBaseUrl(), key});
  EXPECT_EQ(named.status, 0) << named.err;
  const Finished elsewhere = receive({"receive", "--server", other.apiBaseUrl(), "123456"});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_TRUE(contains(elsewhere.err, "its certificate is not trusted (see --trust-ca)")) << elsewhere.err;
  // Named for that one too, it is kept for both.
  EXPECT_EQ(receive({"receive", "--server", other.apiBaseUrl(), "--trust-ca", ca().certificateFile(), "123456"}).err,
            "no such key: 123456\n");
  EXPECT_EQ(receive({"receive", "--server", other.apiBaseUrl(), "123456"}).err, "no such key: 123456\n");
  EXPECT_EQ(receive({"receive", "--server", server.apiBaseUrl(), "123456"}).err, "no such key: 123456\n");
  // Kept as the home keeps everything: the owner's alone.
  for (const auto& entry : fs::recursive_directory_iterator(home("receiver"))) {
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
}

TEST_F(TlsCommandTest, ATrustCaThatIsNotACertificateIsRefusedByName) {
  const std::string text = file("notes.txt", 100, 1);
  const std::string key = at("key.pem").string();
  {
    const auto issued = issuer().issueServerCertificate();
    fs::copy_file(issued.privateKeyFile, key);
  }
  const std::string der = at("ca.der").string();
  ASSERT_EQ(std::system(("openssl x509 -in " + ca().certificateFile() + " -outform DER -out " + der).c_str()), 0);
  for (const auto& named : {text, key, der}) {
    SCOPED_TRACE(named);
    const Finished done = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "--trust-ca",
                               named, "123456"});
    EXPECT_EQ(done.status, 2);
    EXPECT_TRUE(done.err.starts_with("not a certificate: " + named + " (")) << done.err;
    EXPECT_TRUE(done.out.empty()) << done.outText();
  }
}

// --- what can be sent ------------------------------------------------------------------------

TEST_F(FerrovaneCommandTest, ASpecialFileIsRefusedByNameBeforeAnyKeyAndNothingWaitsForIt) {
  const std::string fifo = at("fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string regular = file("a.txt", 10, 1);
  struct Case {
    std::string path;
    std::string shell;  // run through sh -c with the program as $0
  } cases[] = {
      {fifo, ""},                        // nobody writes it: an open would wait for ever
      {"/proc/version", ""},             // regular by its mode, with no size until read
      {"/dev/null", ""},                 // a device
      {"/dev/stdin", "echo text | \"$0\" \"$@\""},  // a pipe, as <(command) names one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> arguments = common("send", "sender");
    arguments.insert(arguments.end(), {regular, c.path});
    std::string program = kProgram;
    if (!c.shell.empty()) {
      arguments.insert(arguments.begin(), {"-c", c.shell, kProgram});
      program = "/bin/sh";
    }
    const Finished done = Program(errorLog(), arguments, "", program).finishWithin(kDeadline);
    EXPECT_EQ(done.status, 2);
    EXPECT_EQ(done.err, "not a regular file: " + c.path + "\n");
    EXPECT_TRUE(done.out.empty()) << done.outText();
  }
  EXPECT_FALSE(contains(server.log(), "key/create")) << "no key is asked for";
}

TEST_F(FerrovaneCommandTest, StandardInputIsSentUnderItsNameAndItsCopyIsRemoved) {
  const std::string source = file("source.bin", 300'000, 7);
  // Plain, received by the key; end-to-end encrypted, received by its link.
  for (const bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain");
    std::vector<std::string> arguments = {"-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", source, kProgram};
    const auto send = encrypt ? encrypted("send", "sender") : common("send", "sender");
    arguments.insert(arguments.end(), send.begin(), send.end());
    arguments.insert(arguments.end(), {"--park", "--name", "notes.bin", "-"});
    const Finished sent = Program(errorLog(), arguments, "", "/bin/sh").finishWithin(kDeadline);
    ASSERT_EQ(sent.status, 0) << sent.outText() << sent.err;
    EXPECT_TRUE(contains(sent.outText(), "uploaded: notes.bin (300.0 kB)")) << sent.outText();
    const std::string key = valueAfterLine(sent.out, "key: ");
    const std::string link = valueAfterLine(sent.out, "link: ");
    // The copy lived in the home, the owner's alone, and is gone.
    const fs::path spool = fs::path(home("sender")) / "tmp";
    ASSERT_TRUE(fs::is_directory(spool));
    EXPECT_TRUE(namesIn(spool).empty());

    const fs::path into = folder(encrypt ? "into-encrypted" : "into");
    const Finished received = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o",
                                   into.string(), encrypt ? link : key});
    ASSERT_EQ(received.status, 0) << received.err;
    EXPECT_EQ(namesIn(into), std::vector<std::string>{"notes.bin"});
    EXPECT_EQ(fvtest::sha256OfFile((into / "notes.bin").string()), fvtest::sha256OfFile(source));
  }
}

// A link named on the command line sends what it leads to, whole, under the
// link's own name (as a copy of the link would be): whether its target is
// longer or shorter than the link's own text.
TEST_F(FerrovaneCommandTest, ALinkNamedToSendSendsItsTargetWhole) {
  const std::string big = file("big1m.bin", 1'000'000, 3);
  const std::string tiny = file("t", 3, 4);
  fs::create_symlink("big1m.bin", at("bl"));
  fs::create_symlink(tiny, at("tl"));
  auto arguments = common("send", "sender");
  arguments.insert(arguments.end(), {"--park", at("bl").string(), at("tl").string()});
  const Finished sent = run(arguments);
  ASSERT_EQ(sent.status, 0) << sent.outText() << sent.err;
  EXPECT_TRUE(contains(sent.outText(), "uploaded: bl (1.0 MB)")) << sent.outText();
  EXPECT_TRUE(contains(sent.outText(), "uploaded: tl (3 bytes)")) << sent.outText();
  const std::string key = sent.out.front().substr(std::string("key: ").size());

  const fs::path into = folder("into");
  const Finished received = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o",
                                 into.string(), key});
  ASSERT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(namesIn(into), (std::vector<std::string>{"bl", "tl"}));
  EXPECT_EQ(fvtest::sha256OfFile((into / "bl").string()), fvtest::sha256OfFile(big));
  EXPECT_EQ(fvtest::sha256OfFile((into / "tl").string()), fvtest::sha256OfFile(tiny));
}

// The sender's first file-list message waits a second for a receiver.
class QuickPairingCommandTest : public FerrovaneCommandTest {
 protected:
  QuickPairingCommandTest() : FerrovaneCommandTest("pairing_wait_seconds = 1\n") {}
};

TEST_F(QuickPairingCommandTest, AFolderArrivesAsAFolderUnderOneThatIsMadeAndEveryFileCountsOnce) {
  const fs::path tree = folder("tree");
  fs::create_directories(tree / "sub");
  fvtest::writeTestFile((tree / "a.txt").string(), 1000, 1);
  fvtest::writeTestFile((tree / "sub" / "b.bin").string(), 300'000, 2);
  fvtest::writeTestFile((tree / "sub" / "empty.dat").string(), 0, 3);
  // Neither a link (which may lead out of the folder) nor a FIFO is sent.
  fs::create_symlink(tree / "a.txt", tree / "link");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  auto sendArguments = common("send", "sender");
  sendArguments.push_back(tree.string());
  Program sender(errorLog(), sendArguments);
  const std::string key = sender.lineStartingWith("key: ");
  ASSERT_EQ(key.size(), 6u) << key;
  // Nobody came for a second at least.
  ASSERT_TRUE(waitFor([&] { return contains(server.log(), "POST send 200"); })) << server.log();
  // Typed in two groups, unquoted; into folders not made yet.
  const fs::path into = at("new") / "deeper";
  const Finished received = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o",
                                 into.string(), key.substr(0, 3), key.substr(3)});
  const Finished sent = sender.finish();

  ASSERT_EQ(received.status, 0) << received.outText() << received.err;
  ASSERT_EQ(sent.status, 0) << sent.outText() << sent.err;
  EXPECT_EQ(sent.err, "skipped (not a regular file): " + (tree / "fifo").string() +
                          "\nskipped (a symbolic link): " + (tree / "link").string() + "\n");
  for (const auto& line : {"uploaded: tree/a.txt (1.0 kB)", "uploaded: tree/sub/b.bin (300.0 kB)",
                           "uploaded: tree/sub/empty.dat (0 bytes)"})
    EXPECT_TRUE(contains(sent.outText(), line)) << line << " in\n" << sent.outText();
  // How long it waited for the receiver, and how long the transfer took.
  double took = -1;
  double waited = -1;
  ASSERT_EQ(std::sscanf(sent.out.back().c_str(), "delivered 3 files, 301.0 kB in %lf s, after waiting %lf s", &took,
                        &waited),
            2)
      << sent.out.back();
  EXPECT_GE(waited, 1.0) << sent.out.back();
  EXPECT_GE(took, 0.0) << sent.out.back();

  EXPECT_EQ(namesIn(into), std::vector<std::string>{"tree"});
  EXPECT_EQ(namesIn(into / "tree"), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(namesIn(into / "tree" / "sub"), (std::vector<std::string>{"b.bin", "empty.dat"}));
  EXPECT_EQ(fvtest::sha256OfFile((into / "tree/sub/b.bin").string()), fvtest::sha256OfFile((tree / "sub/b.bin").string()));
  EXPECT_EQ(fs::file_size(into / "tree/sub/empty.dat"), 0u);
  EXPECT_TRUE(received.out.back().starts_with("received 3 files, 301.0 kB in ")) << received.out.back();
  EXPECT_FALSE(contains(received.out.back(), "already here")) << received.out.back();
  // The homes this program made are the owner's alone.
  for (const std::string device : {"sender", "receiver"}) {
    struct stat info {};
    ASSERT_EQ(::stat(home(device).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << device;
  }
}

TEST_F(FerrovaneCommandTest, AFolderNeverArrivesOutsideTheOutputFolderThroughALinkThere) {
  const std::string a = file("a.txt", 10, 1);
  const fs::path outside = folder("outside");
  const fs::path into = folder("into");
  fs::create_directory_symlink(outside, into / "tree");
  // Not even the folders a name holds are made where the link leads.
  for (const char* name : {"tree/a.txt", "tree/sub/deeper/a.txt"}) {
    SCOPED_TRACE(name);
    const std::string key = parkUnderNames({UploadFileInfo(name, a)});
    ASSERT_FALSE(key.empty());
    const Finished done = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o",
                               into.string(), "-y", key});
    EXPECT_EQ(done.status, 1);
    EXPECT_TRUE(namesIn(outside).empty()) << "nothing made through the link";
    EXPECT_FALSE(contains(done.outText(), "saved: ")) << done.outText();
  }
}

// --- whose transfer it is ------------------------------------------------------------------

TEST_F(FerrovaneCommandTest, SomeoneWhoLooksAtTheFilesAndDeclinesEndsNothingAndTheSenderHearsOfIt) {
  if (!havePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
  const std::string a = file("a.txt", 1000, 1);
  auto sendArguments = common("send", "sender");
  sendArguments.push_back(a);
  Program sender(errorLog(), sendArguments);
  const std::string key = sender.lineStartingWith("key: ");
  ASSERT_FALSE(key.empty());
  const fs::path looked = folder("looked");
  {
    // Into a folder that is not there yet: made only for files that come.
    auto lookArguments = common("receive", "looker");
    lookArguments.insert(lookArguments.end(), {"-o", (looked / "new").string(), key});
    TerminalRun looker(lookArguments, looked.string());
    ASSERT_TRUE(looker.waitForText("[y/N] ")) << looker.shown();
    looker.type("n\n");
    EXPECT_EQ(looker.finish(), 1);
    EXPECT_TRUE(contains(looker.shown(), "nothing received")) << looker.shown();
  }
  EXPECT_TRUE(namesIn(looked).empty()) << "no folder made for a receive declined";
  // The sender is told, and waits on.
  EXPECT_FALSE(
      sender.lineStartingWith("a receiver looked at the files and left without them; still waiting for a receiver")
          .empty());
  // The one it was meant for still receives it, and the sender says so.
  const fs::path into = folder("into");
  const Finished received = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o",
                                 into.string(), key});
  const Finished sent = sender.finish();
  ASSERT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(fvtest::sha256OfFile((into / "a.txt").string()), fvtest::sha256OfFile(a));
  ASSERT_EQ(sent.status, 0) << sent.err;
  // Its bytes were on the server before the decline: the time of the
  // transfer to the receiver that took them is not the sender's to know,
  // and the wait for the one who declined is not said as transfer time.
  EXPECT_TRUE(sent.out.back().starts_with("delivered 1 file, 1.0 kB, ")) << sent.out.back();
  EXPECT_TRUE(contains(sent.out.back(), "s after the key (a receiver left without them first): "
                                        "the server says the receiver has them"))
      << sent.out.back();
}

TEST_F(InjectedFaultCommandTest, AReceiverThatStopsADeviceToDeviceTransferEndsItForBothSidesAndEverySideSaysSo) {
  const std::string big = file("big.bin", 1'000'000, 3);
  const fs::path into = folder("into");
  HeldTransfer held = holdPartWay({big}, 0, 100'000, into);
  ASSERT_FALSE(held.key.empty());
  Program& sender = *held.sender;
  Program& receiver = *held.receiver;
  receiver.signal(SIGINT);
  const Finished interrupted = receiver.finish();
  EXPECT_EQ(interrupted.status, 130);
  EXPECT_EQ(interrupted.err,
            "interrupted: this transfer is cancelled for both sides (the sender must send the files again); "
            "the partial file is removed\n");
  EXPECT_TRUE(namesIn(into).empty()) << "no partial file that could never resume";

  const Finished sent = sender.finish();
  EXPECT_EQ(sent.status, 1);
  EXPECT_EQ(sent.err, "the receiver cancelled this transfer\n");
  EXPECT_FALSE(contains(sent.outText(), "has not said")) << sent.outText();

  // Receiving again blames nobody it cannot know.
  const Finished again = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o",
                              into.string(), held.key});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "this transfer was cancelled before this receive began: ask the sender to send the files again\n");
}

// --- the key server -----------------------------------------------------------------------

TEST_F(FerrovaneCommandTest, APlainHttpServerOnAnotherMachineIsRefusedWithTheReasonAndNotKept) {
  auto storedServer = [&]() -> std::optional<std::string> {
    auto device = platform::Sandbox::create(home("receiver"));
    return device->userDefaults().stringForKey("kAS_1");
  };
  const std::string out = dir.path().string();
  // An address of the documentation range: nothing is sent there.
  const std::string lan = "http://192.0.2.7:8080/api/v1/";
  const std::string said =
      "the key server must use https: " + lan + " (plain http is only for a server on this machine)\n";
  Finished done = run({"receive", "--server", lan, "--home", home("receiver"), "-o", out, "123456"});
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.err, said);
  EXPECT_EQ(storedServer(), std::nullopt);
  // One that answered stays the one kept.
  EXPECT_EQ(run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o", out, "123456"}).status,
            1);
  done = run({"receive", "--server", lan, "--home", home("receiver"), "-o", out, "123456"});
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.err, said);
  EXPECT_EQ(storedServer(), server.apiBaseUrl());
}

// --- devices nearby -----------------------------------------------------------------------

// The command is the computer it runs on to the devices it meets: one that
// waits for a pushed key is listed nearby by its host name, its model and
// system, and a computer's system word (the screens draw it as a computer).
// A `send --to` that finds no device lists the names it takes; one of them
// pushes the key, which the waiting command hears as coming from a nearby
// device that is not a friend, and receives.
TEST_F(FerrovaneCommandTest, AWaitingCommandIsListedAsTheComputerItIsAndAMissedNameListsTheNamesToUse) {
  const fs::path into = folder("into");
  Program waiting(errorLog(), {"receive", "--server", server.apiBaseUrl(), "--home", home("waiting"), "-o",
                               into.string(), "-y", "--wait"});
  ASSERT_FALSE(waiting.line().empty()) << "it says it waits once it is present nearby";

  // What a device nearby is told of it.
  auto search = BaseTask::create<SearchNearbyTask>(std::make_shared<fvtest::RecordingDelegate>());
  runAsAnotherDevice(*search, std::make_shared<fvtest::TransferOptions>());
  const std::vector<PeerDeviceInfo> nearby = search->getDetectedDeviceList();
  ASSERT_EQ(nearby.size(), 1u);
  const std::string host = platform::Device().name();
  const std::string model = platform::Device::describeComputer();
  std::string word = platform::Device().systemName();
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(nearby[0].profileName(), OptionalText(host));
  EXPECT_EQ(nearby[0].deviceName(), OptionalText(model));
  EXPECT_EQ(nearby[0].osType(), OptionalText(word));
  EXPECT_NE(word, "ios");
  EXPECT_TRUE(nearby[0].hasPushId());

  const std::string notes = file("notes.txt", 1000, 5);
  auto missed = common("send", "sender");
  missed.insert(missed.end(), {"--park", "--to", "nobody", notes});
  const Finished lost = run(missed);
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.err, "no device named nobody nearby or known to this device; --to takes any of these names:\n  \"" +
                          host + " (" + model + ")\" or \"" + host + "\" or \"" + model + "\"\n");
  EXPECT_FALSE(contains(lost.outText(), "key: ")) << "a name that finds nobody costs no key";

  auto sending = common("send", "sender");
  sending.insert(sending.end(), {"--park", "--to", model, notes});
  const Finished sent = run(sending);
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(contains(sent.outText(), "pushed to: " + host + " (" + model + ")")) << sent.outText();
  const std::string pushed = waiting.lineStartingWith("pushed: ");
  EXPECT_TRUE(pushed.ends_with(" (A key from " + host + ", a nearby device that is not a friend)")) << pushed;
  const Finished received = waiting.finish();
  EXPECT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(fvtest::sha256OfFile((into / "notes.txt").string()), fvtest::sha256OfFile(notes));
}

// A parked send can end before its push is answered (the push is a request
// of its own): it waits for the answer instead of dropping the push, so the
// device still hears of the key.
TEST_F(InjectedFaultCommandTest, AParkedSendThatEndsBeforeItsPushIsAnsweredStillPushes) {
  const fs::path into = folder("into");
  Program waiting(errorLog(), {"receive", "--server", server.apiBaseUrl(), "--home", home("waiting"), "-o",
                               into.string(), "-y", "--wait"});
  ASSERT_FALSE(waiting.line().empty()) << "it says it waits once it is present nearby";
  const std::string model = platform::Device::describeComputer();
  const std::string notes = file("notes.txt", 1000, 5);
  server.delayNext("key/push/", platform::Duration(3), 1);
  auto sending = common("send", "sender");
  sending.insert(sending.end(), {"--park", "--to", model, notes});
  const Finished sent = run(sending);
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(contains(sent.outText(), "pushed to: ")) << sent.outText();
  EXPECT_FALSE(contains(sent.err, "could not be pushed")) << sent.err;
  EXPECT_FALSE(waiting.lineStartingWith("pushed: ").empty());
  const Finished received = waiting.finish();
  EXPECT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(fvtest::sha256OfFile((into / "notes.txt").string()), fvtest::sha256OfFile(notes));
}

// --- names that read as other names -------------------------------------------------------

TEST_F(FerrovaneCommandTest, NamesThatTurnTextAroundOrDriveTheTerminalAreEscapedInTheQuestionAndTheLines) {
  if (!havePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
  const std::string a = file("a.bin", 10, 1);
  const std::string b = file("b.bin", 20, 2);
  // Shown raw, the first reads "photoexe.txt" and the second paints red.
  const std::string key =
      parkUnderNames({UploadFileInfo("photo\u202etxt.exe", a), UploadFileInfo("\x1b[31mred\u2066.txt", b)});
  ASSERT_FALSE(key.empty());
  auto receiveArguments = common("receive", "receiver");
  receiveArguments.push_back(key);
  {
    TerminalRun receiver(receiveArguments, folder("asked").string());
    ASSERT_TRUE(receiver.waitForText("[y/N] ")) << receiver.shown();
    const std::string question = receiver.shown();
    EXPECT_TRUE(contains(question, "  photo\\u202etxt.exe (10 bytes)")) << question;
    EXPECT_TRUE(contains(question, "  \\x1b[31mred\\u2066.txt (20 bytes)")) << question;
    EXPECT_FALSE(contains(question, "\x1b")) << "no escape reaches the terminal";
    EXPECT_FALSE(contains(question, "\u202e")) << question;
    EXPECT_FALSE(contains(question, "\u2066")) << question;
    receiver.type("n\n");
    EXPECT_EQ(receiver.finish(), 1);
  }
  const fs::path into = folder("into");
  const Finished done = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), key},
                            into.string());
  ASSERT_EQ(done.status, 0) << done.err;
  // On disk the names read as they are, whatever shows them, and the
  // receiver is told.
  const fs::path where = fs::canonical(into);
  EXPECT_EQ(namesIn(into), (std::vector<std::string>{"_[31mred_.txt", "photo_txt.exe"}));
  EXPECT_EQ(done.out[0], "saved: " + (where / "photo_txt.exe").string());
  EXPECT_EQ(done.err, "renamed: photo\\u202etxt.exe is saved as " + (where / "photo_txt.exe").string() +
                          " (characters that hide, turn or break text are replaced by _)\n"
                          "renamed: \\x1b[31mred\\u2066.txt is saved as " + (where / "_[31mred_.txt").string() +
                          " (characters that hide, turn or break text are replaced by _)\n");
  EXPECT_FALSE(contains(done.outText() + done.err, "\u202e")) << done.outText();
}

// --- end-to-end encryption -------------------------------------------------------------

// Every byte of every file under `folder` (the server's data and database).
std::string everythingUnder(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) all += fileText(entry.path());
  return all;
}

TEST_F(FerrovaneCommandTest, AnEncryptedSendLeavesTheServerNeitherContentNorNamesAndOnlyTheWholeLinkReceivesIt) {
  const std::string marker = "e2e-marker:7f3a9c21d8b64e05aa19!";  // 32 bytes
  ASSERT_EQ(marker.size(), 32u);
  const std::string secretName = "quarterly-secret-name.txt";
  const fs::path tree = folder("tree");
  fs::create_directories(tree / "inner");
  { std::ofstream(tree / "inner" / secretName) << marker; }
  const std::string big = file("big.raw", 200'000, 7);

  auto arguments = encrypted("send", "sender");
  arguments.insert(arguments.end(), {"--park", big, tree.string()});
  const Finished sent = run(arguments);
  ASSERT_EQ(sent.status, 0) << sent.outText() << sent.err;
  const std::string key = valueAfterLine(sent.out, "key: ");
  const std::string link = valueAfterLine(sent.out, "link: ");
  ASSERT_FALSE(key.empty()) << sent.outText();
  ASSERT_EQ(link.substr(0, link.find('#')), server.baseUrl() + "r/" + key) << link;
  ASSERT_EQ(link.size() - link.find('#') - 1, 22u) << "128 bits in the fragment: " << link;

  // The server holds neither the content nor the names.
  const std::string held = everythingUnder(server.process().data());
  EXPECT_EQ(held.find(marker), std::string::npos);
  EXPECT_EQ(held.find(secretName), std::string::npos);
  EXPECT_EQ(held.find("big.raw"), std::string::npos);

  // The whole link receives every file byte for byte.
  const fs::path into = folder("received");
  const Finished received = run({"receive", "--home", home("receiver"), "-o", into.string(), link});
  ASSERT_EQ(received.status, 0) << received.outText() << received.err;
  EXPECT_EQ(fvtest::sha256OfFile((into / "big.raw").string()), fvtest::sha256OfFile(big));
  EXPECT_EQ(fileText(into / "tree" / "inner" / secretName), marker);

  // Refusals, each in words and with nothing written: the digits alone, a
  // link whose secret is another or is no secret, and a secret for a key
  // the server holds plain (a server must not undo the encryption).
  std::string wrong = link;
  wrong.back() = wrong.back() == 'A' ? 'Q' : 'A';
  auto plainArguments = common("send", "plain-sender");
  plainArguments.insert(plainArguments.end(), {"--park", big});
  const Finished plain = run(plainArguments);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string plainLink = valueAfterLine(plain.out, "link: ") + link.substr(link.find('#'));
  struct Refused {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    const char* says;
  } refusals[] = {
      {"the digits alone",
       {"receive", "--server", server.apiBaseUrl(), "--home", home("digits"), "-o", at("digits").string(), key},
       1, "end-to-end encrypted: its digits alone cannot open it"},
      {"another secret", {"receive", "--home", home("wrong"), "-o", at("wrong").string(), wrong}, 1,
       "does not open this key's files"},
      {"no secret", {"receive", "--home", home("short"), "-o", at("short").string(), link.substr(0, link.size() - 1)},
       2, "the link's secret part (after '#') is damaged"},
      {"a secret for a plain key", {"receive", "--home", home("plain"), "-o", at("plain").string(), plainLink}, 1,
       "the server holds this key unencrypted"},
  };
  for (const auto& refused : refusals) {
    SCOPED_TRACE(refused.what);
    const Finished run_ = run(refused.arguments);
    EXPECT_EQ(run_.status, refused.status) << run_.outText() << run_.err;
    EXPECT_TRUE(contains(run_.err, refused.says)) << run_.err;
    std::error_code failure;
    EXPECT_TRUE(!fs::exists(refused.arguments[refused.arguments.size() - 2], failure) ||
                fs::is_empty(refused.arguments[refused.arguments.size() - 2]))
        << "nothing written";
  }
}

TEST_F(FerrovaneCommandTest, AFlippedStoredByteIsRefusedAndNothingOfThatFileIsKept) {
  const std::string big = file("big.raw", 300'000, 9);
  auto arguments = encrypted("send", "sender");
  arguments.insert(arguments.end(), {"--park", big});
  const Finished sent = run(arguments);
  ASSERT_EQ(sent.status, 0) << sent.outText() << sent.err;
  const std::string link = valueAfterLine(sent.out, "link: ");
  ASSERT_FALSE(link.empty());
  // The largest file the server keeps is the file's stream: one byte in
  // its middle flipped.
  fs::path stored;
  std::uintmax_t largest = 0;
  for (const auto& entry : fs::recursive_directory_iterator(server.process().data()))
    if (entry.is_regular_file() && entry.file_size() > largest) {
      largest = entry.file_size();
      stored = entry.path();
    }
  ASSERT_GT(largest, 300'000u);
  {
    std::fstream bytes(stored, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekg(150'000);
    const char old = static_cast<char>(bytes.get());
    bytes.seekp(150'000);
    bytes.put(static_cast<char>(old ^ 0x01));
  }
  const fs::path into = folder("received");
  const Finished received = run({"receive", "--home", home("receiver"), "-o", into.string(), link});
  EXPECT_EQ(received.status, 1) << received.outText() << received.err;
  EXPECT_TRUE(contains(received.err, "does not verify")) << received.err;
  EXPECT_TRUE(fs::is_empty(into)) << "neither the file nor its partial copy";
}


TEST_F(InjectedFaultCommandTest, AnEncryptedTransferCutInsideARecordGoesOnFromItsRecordsAndEndsByteExact) {
  const std::string small = file("small.txt", 1000, 1);
  const std::string big = file("big.bin", 1'000'000, 3);
  // Stream 2 is the big file's (0 is the file list): its sender is held
  // inside its sixth record, so the receiver holds five records' content.
  constexpr std::uint64_t kRecord = 65553;
  constexpr std::uint64_t kContent = 65536;
  server.holdNextPut(2, 21 + 5 * kRecord + 1234);
  auto arguments = encrypted("send", "sender");
  arguments.insert(arguments.end(), {"--park", small, big});
  Program sender(errorLog(), arguments);
  const std::string link = sender.lineStartingWith("link: ");
  ASSERT_FALSE(link.empty());
  const fs::path into = folder("into");
  Program receiver(errorLog(), {"receive", "--home", home("receiver"), link}, into.string());
  ASSERT_TRUE(waitFor([&] {
    auto partial = partialFileIn(into);
    std::error_code failure;
    return partial && fs::file_size(*partial, failure) == 5 * kContent;
  })) << "only whole records' content is written";
  receiver.signal(SIGINT);
  const Finished interrupted = receiver.finish();
  EXPECT_EQ(interrupted.status, 130) << interrupted.err;
  ASSERT_TRUE(partialFileIn(into)) << "kept for the resume";

  // The sender goes on from inside the record it was held in, making that
  // record again; the receiver from the record after those it holds.
  const Finished sent = sender.finish();
  ASSERT_EQ(sent.status, 0) << sent.outText() << sent.err;
  const Finished again = run({"receive", "--home", home("receiver"), link}, into.string());
  ASSERT_EQ(again.status, 0) << again.outText() << again.err;
  EXPECT_EQ(namesIn(into), (std::vector<std::string>{"big.bin", "small.txt"})) << "no partial file left";
  EXPECT_EQ(fvtest::sha256OfFile((into / "big.bin").string()), fvtest::sha256OfFile(big));
  EXPECT_EQ(fvtest::sha256OfFile((into / "small.txt").string()), fvtest::sha256OfFile(small));
  const auto gets = server.requests();
  bool resumedAtRecord = false;
  for (const auto& request : gets)
    if (request.endpoint == "get" && contains(request.header("Range"), "bytes=" + std::to_string(21 + 5 * kRecord) + "-"))
      resumedAtRecord = true;
  EXPECT_TRUE(resumedAtRecord) << "the second receive asked from the sixth record's start";
}

TEST_F(FerrovaneCommandTest, ADeviceToDeviceEncryptedSendLeavesTheServerNoNameAndTheReceiverTheFiles) {
  const std::string marker = "d2d-marker:0b5e7c11f2a94d3806c7!";
  ASSERT_EQ(marker.size(), 32u);
  const std::string secretName = "device-secret-name.txt";
  const fs::path tree = folder("tree");
  { std::ofstream(tree / secretName) << marker; }
  auto arguments = encrypted("send", "sender");
  arguments.push_back(tree.string());
  Program sender(errorLog(), arguments);
  const std::string link = sender.lineStartingWith("link: ");
  ASSERT_FALSE(link.empty());
  const fs::path into = folder("received");
  const Finished received = run({"receive", "--home", home("receiver"), "-o", into.string(), link});
  const Finished sent = sender.finish();
  ASSERT_EQ(sent.status, 0) << sent.outText() << sent.err;
  ASSERT_EQ(received.status, 0) << received.outText() << received.err;
  EXPECT_EQ(fileText(into / "tree" / secretName), marker);
  const std::string held = everythingUnder(server.process().data());
  EXPECT_EQ(held.find(marker), std::string::npos);
  EXPECT_EQ(held.find(secretName), std::string::npos);
}

// The same key with its last word changed to another of the list.
std::string withAnotherLastWord(const std::string& typed) {
  const std::size_t last = typed.rfind(' ');
  const std::string word = typed.substr(last + 1);
  return typed.substr(0, last + 1) + (word == "plum" ? "orbit" : "plum");
}

class TypedKeyCommandTest : public FerrovaneCommandTest {
 protected:
  // A device-to-device send of `path`, waiting for its receiver; `typed`
  // is its typed key (empty when none was printed).
  std::unique_ptr<Program> startSend(const std::string& path, std::string& typed) {
    auto arguments = encrypted("send", "sender");
    arguments.push_back(path);
    auto sender = std::make_unique<Program>(errorLog(), arguments);
    typed = sender->lineStartingWith("typed key: ");
    return sender;
  }
};

TEST_F(TypedKeyCommandTest, ADeviceToDeviceKeyTypedWithItsWordsReceivesTheFilesByteExact) {
  const std::string big = file("big.raw", 300'000, 11);
  std::string typed;
  auto sender = startSend(big, typed);
  ASSERT_FALSE(typed.empty());
  const fs::path into = folder("received");
  // Typed as read out: the words after the digits with spaces only.
  std::string spoken = typed;
  spoken.replace(spoken.find("\xC2\xB7"), 2, "");
  const Finished received =
      run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o", into.string(), spoken});
  const Finished sent = sender->finish();
  ASSERT_EQ(received.status, 0) << received.outText() << received.err;
  ASSERT_EQ(sent.status, 0) << sent.outText() << sent.err;
  EXPECT_EQ(fvtest::sha256OfFile((into / "big.raw").string()), fvtest::sha256OfFile(big));
  EXPECT_FALSE(valueAfterLine(sent.out, "key: ").empty()) << "the digits' line stays as it was";
}

TEST_F(TypedKeyCommandTest, WrongWordsOfADeviceToDeviceKeyEndBothSidesWithTheMismatchAndKillTheKey) {
  std::string typed;
  auto sender = startSend(file("big.raw", 100'000, 12), typed);
  ASSERT_FALSE(typed.empty());
  const std::string mismatch =
      "The other side's key did not match, or someone in between tried to read the files.";
  const fs::path into = folder("received");
  const Finished wrong = run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o",
                              into.string(), withAnotherLastWord(typed)});
  EXPECT_EQ(wrong.status, 1) << wrong.outText() << wrong.err;
  EXPECT_TRUE(contains(wrong.err, mismatch)) << wrong.err;
  EXPECT_TRUE(fs::is_empty(into)) << "nothing written";
  const Finished sent = sender->finishWithin(std::chrono::seconds(60));
  EXPECT_EQ(sent.status, 1) << sent.outText() << sent.err;
  EXPECT_TRUE(contains(sent.err, mismatch)) << sent.err;

  // The right words afterwards find no key.
  const Finished again =
      run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o", into.string(), typed});
  EXPECT_EQ(again.status, 1) << again.outText() << again.err;
  EXPECT_TRUE(contains(again.err, "no such key")) << again.err;
  EXPECT_TRUE(fs::is_empty(into));
}

TEST_F(TypedKeyCommandTest, AParkedKeyTypedWithItsSixWordsReceivesTheFilesAndWrongWordsNothing) {
  const std::string big = file("big.raw", 200'000, 13);
  auto arguments = encrypted("send", "sender");
  arguments.insert(arguments.end(), {"--park", big});
  const Finished sent = run(arguments);
  ASSERT_EQ(sent.status, 0) << sent.outText() << sent.err;
  const std::string typed = valueAfterLine(sent.out, "typed key: ");
  ASSERT_FALSE(typed.empty()) << sent.outText() << sent.err;
  ASSERT_EQ(std::count(typed.begin(), typed.end(), ' '), 8) << "the digits, the dot and six words: " << typed;

  // Wrong words: the slot does not open, nothing is written, and the key
  // still works for its right words.
  const fs::path wrongInto = folder("wrong");
  const Finished wrong = run({"receive", "--server", server.apiBaseUrl(), "--home", home("wrong"), "-o",
                              wrongInto.string(), withAnotherLastWord(typed)});
  EXPECT_EQ(wrong.status, 1) << wrong.outText() << wrong.err;
  EXPECT_TRUE(contains(wrong.err, "The key's words do not match.")) << wrong.err;
  EXPECT_TRUE(fs::is_empty(wrongInto)) << "nothing written";
  // Two words, as for a key from a waiting sender: no exchange is taken
  // for a parked key, and the receive ends at once rather than wait.
  const std::string digitsAndDot = typed.substr(0, typed.find("\xC2\xB7") + 2);
  const Finished twoWords = run({"receive", "--server", server.apiBaseUrl(), "--home", home("two"), "-o",
                                 wrongInto.string(), digitsAndDot + " plum orbit"});
  EXPECT_EQ(twoWords.status, 1) << twoWords.outText() << twoWords.err;
  EXPECT_TRUE(contains(twoWords.err, "a parked key has six")) << twoWords.err;
  EXPECT_TRUE(fs::is_empty(wrongInto)) << "nothing written";

  const fs::path into = folder("received");
  const Finished received =
      run({"receive", "--server", server.apiBaseUrl(), "--home", home("receiver"), "-o", into.string(), typed});
  ASSERT_EQ(received.status, 0) << received.outText() << received.err;
  EXPECT_EQ(fvtest::sha256OfFile((into / "big.raw").string()), fvtest::sha256OfFile(big));
}

// --- pushed keys, end-to-end encrypted ------------------------------------------------------

// A key pushed to a device goes encrypted, its secret sealed to the
// device's public key: the device receives it byte for byte and the server
// holds neither the content nor the names. The sender keeps the key it
// first saw for the device; another device under the same name with a key
// of its own gets nothing, and the person sees both fingerprints, until
// --accept-new-key.
TEST_F(FerrovaneCommandTest, APushedKeyIsSealedToTheDeviceAndAnotherKeyUnderItsNameStopsThePush) {
  const std::string marker = "push-marker:4c1d9e07a2b85f63d01!";  // 32 bytes
  ASSERT_EQ(marker.size(), 32u);
  const std::string secretName = "pushed-secret-name.txt";
  const fs::path tree = folder("tree");
  fs::create_directories(tree / "inner");
  { std::ofstream(tree / "inner" / secretName) << marker; }
  const std::string model = platform::Device::describeComputer();
  auto sending = encrypted("send", "sender");
  sending.insert(sending.end(), {"--park", "--to", model, tree.string()});
  auto fingerprintOf = [&](std::string_view device) {
    const Finished shown = run({"fingerprint", "--home", home(device)});
    EXPECT_EQ(shown.status, 0) << shown.err;
    return valueAfterLine(shown.out, "this device's fingerprint: ");
  };

  const fs::path into = folder("into");
  {
    Program waiting(errorLog(), {"receive", "--server", server.apiBaseUrl(), "--home", home("waiting"), "-o",
                                 into.string(), "-y", "--wait"});
    ASSERT_FALSE(waiting.line().empty()) << "it says it waits once it is present nearby";
    const Finished sent = run(sending);
    ASSERT_EQ(sent.status, 0) << sent.outText() << sent.err;
    EXPECT_TRUE(contains(sent.outText(), "pushed to: ")) << sent.outText();
    EXPECT_FALSE(waiting.lineStartingWith("pushed: ").empty());
    const Finished received = waiting.finish();
    ASSERT_EQ(received.status, 0) << received.err;
    EXPECT_EQ(fileText(into / "tree" / "inner" / secretName), marker);
    const std::string held = everythingUnder(server.process().data());
    EXPECT_EQ(held.find(marker), std::string::npos);
    EXPECT_EQ(held.find(secretName), std::string::npos);
  }

  // Another home on this computer has its name, and a key of its own.
  const fs::path other = folder("other");
  Program impostor(errorLog(), {"receive", "--server", server.apiBaseUrl(), "--home", home("impostor"), "-o",
                                other.string(), "-y", "--wait"});
  ASSERT_FALSE(impostor.line().empty());
  const std::string kept = fingerprintOf("waiting");
  const std::string offered = fingerprintOf("impostor");
  ASSERT_NE(kept, offered);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "the first push to the new key" : "again: a refusal pins nothing");
    const Finished refused = run(sending);
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(contains(refused.outText(), "key: ")) << "a changed key costs no key: " << refused.outText();
    EXPECT_TRUE(contains(refused.err, "  the key it had:     " + kept + "\n")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "  the key it has now: " + offered + "\n")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "--accept-new-key")) << refused.err;
  }
  EXPECT_TRUE(fs::is_empty(other));

  auto accepting = sending;
  accepting.push_back("--accept-new-key");
  const Finished accepted = run(accepting);
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_FALSE(impostor.lineStartingWith("pushed: ").empty());
  const Finished received = impostor.finish();
  ASSERT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(fileText(other / "tree" / "inner" / secretName), marker);
}

// A sealed secret that does not open with the device's key (a byte changed
// on the way), or that opens to another key's digits, receives nothing and
// says so; so does the push of an encrypted key that comes without one.
TEST_F(FerrovaneCommandTest, APushedSecretThatDoesNotOpenOrIsForAnotherKeyReceivesNothing) {
  const std::string notes = file("notes.txt", 1000, 5);
  const struct {
    const char* name;
    bool flipByte;
    bool otherDigits;
    bool sealed;
    const char* said;
  } cases[] = {
      {"a byte changed on the way", true, false, true, "does not open with this device's key"},
      {"the digits of another key", false, true, true, "does not open with this device's key"},
      {"no sealed secret", false, false, false, "end-to-end encrypted: its digits alone cannot open it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path into = folder(std::string("into-") + (c.flipByte ? "flipped" : c.otherDigits ? "digits" : "none"));
    Program waiting(errorLog(), {"receive", "--server", server.apiBaseUrl(), "--home", home("waiting"), "-o",
                                 into.string(), "-y", "--wait"});
    ASSERT_FALSE(waiting.line().empty());
    {
      // The pusher: a device of this test process that finds the waiting
      // one nearby, parks a key and pushes it with what the case seals.
      platform::ScopedTemporarySandbox device;
      struct ForgetToken {
        ~ForgetToken() { KeyServerTask::setAuthToken(std::nullopt); }
      } forget;
      KeyServerTask::setAuthToken(std::nullopt);
      auto options = std::make_shared<fvtest::TransferOptions>();
      options->apiServer = server.apiBaseUrl();
      auto runHere = [&](BaseTask& task) {
        task.setOptionValues(options);
        task.run();
        platform::RunLoop::current()->runUntil([&] { return task.isFinished(); }, platform::Duration(30));
      };
      auto search = BaseTask::create<SearchNearbyTask>(std::make_shared<fvtest::RecordingDelegate>());
      runHere(*search);
      ASSERT_EQ(search->getDetectedDeviceList().size(), 1u);
      const PeerDeviceInfo target = search->getDetectedDeviceList().front();
      ASSERT_EQ(target.publicKey().size(), e2e::kDevicePublicKeySize) << "the waiting device tells its key";
      const std::vector<UploadFileInfo> files{UploadFileInfo("notes.txt", notes)};
      auto upload = BaseTask::create<UploadTask>(std::make_shared<fvtest::RecordingDelegate>(), files, true);
      auto encrypted = EncryptedSend::prepare(files);
      ASSERT_TRUE(encrypted.ok());
      upload->encryptContent(*encrypted);
      runHere(*upload);
      const std::string key = upload->key().value_or("");
      ASSERT_EQ(key.size(), 6u);
      auto secret = e2e::newLinkSecret();
      ASSERT_TRUE(secret.ok());
      auto sealed = e2e::sealPush(target.publicKey(), *secret, c.otherDigits ? (key == "000000" ? "111111" : "000000")
                                                                             : key);
      ASSERT_TRUE(sealed.ok());
      if (c.flipByte) (*sealed)[40] ^= 0x01;
      auto delegate = std::make_shared<fvtest::RecordingDelegate>();
      auto push = BaseTask::create<PushKeyTask>(delegate, key, target.deviceId().value_or(""),
                                                c.sealed ? *sealed : platform::Bytes{});
      runHere(*push);
      EXPECT_TRUE(delegate->has(TaskState::Finished, DetailedState::FinishedSuccess));
    }
    EXPECT_FALSE(waiting.lineStartingWith("pushed: ").empty());
    const Finished ended = waiting.finish();
    EXPECT_EQ(ended.status, 1);
    EXPECT_TRUE(contains(ended.err, c.said)) << ended.err;
    EXPECT_TRUE(fs::is_empty(into)) << "nothing was written";
  }
}

}  // namespace
}  // namespace fv
