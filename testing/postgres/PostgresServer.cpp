#include "testing/postgres/PostgresServer.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/core/Data.h"
#include "platform/security/Random.h"
#include "testing/RefusedPort.h"

namespace fvtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the tests run under the sanitizers on a shared machine.
constexpr auto kInitDeadline = 120s;
constexpr auto kStartDeadline = 60s;
constexpr auto kFastShutdownDeadline = 30s;
constexpr auto kImmediateShutdownDeadline = 10s;
// A port taken between our check and the server's bind is tried again with
// another.
constexpr int kPortAttempts = 5;

// Who the server's programs run as: the test's own user, or, when that is
// root, an unprivileged system user.
struct ServerUser {
  bool switches = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

ServerUser serverUser() {
  if (::geteuid() != 0) return {};
  for (const char* name : {"postgres", "nobody"}) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_uid != 0) {
      return {true, found->pw_uid, found->pw_gid};
    }
  }
  throw std::runtime_error("PostgresServer: running as root, and there is no postgres or nobody user to run the server as");
}

// The bin folder of the newest PostgreSQL server Debian installed.
std::filesystem::path serverPrograms() {
  const std::filesystem::path root = "/usr/lib/postgresql";
  std::filesystem::path best;
  long bestVersion = -1;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(root, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const long version = std::stol(name);
    const auto bin = entry.path() / "bin";
    if (version > bestVersion && std::filesystem::exists(bin / "postgres", ignored) &&
        std::filesystem::exists(bin / "initdb", ignored)) {
      best = bin;
      bestVersion = version;
    }
  }
  if (best.empty()) {
    throw std::runtime_error("PostgresServer: no PostgreSQL server under " + root.string() +
                             " (scripts/setup --test installs the postgresql package)");
  }
  return best;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child running one of the server's programs, with a pidfd so that its
// end can be awaited with a deadline.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
};

// Starts `program` as `user`, in `folder`, with a fixed environment (no PG*
// variable of the test's reaches it) and its output appended to `log`.
Child spawn(const std::filesystem::path& program, std::vector<std::string> arguments,
            const std::filesystem::path& folder, const std::filesystem::path& log, const ServerUser& user) {
  arguments.insert(arguments.begin(), program.string());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = {"LC_ALL=C", "TZ=UTC",
                                          "PATH=" + program.parent_path().string() + ":/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (output < 0 || input < 0) {
    if (output >= 0) ::close(output);
    if (input >= 0) ::close(input);
    throw std::runtime_error("PostgresServer: cannot open " + log.string());
  }
  // The server ends with the thread that started it when that is the main
  // thread (the process itself), so a test killed midway leaves no server
  // behind. Any other thread may end long before the process.
  const bool endWithParent = ::gettid() == ::getpid();
  const pid_t parent = ::getpid();
  const std::string directory = folder.string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec: the test may have
    // other threads. The ids are changed by raw system calls, which change
    // this (the only) thread without the C library's cross-thread dance.
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (user.switches && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, user.gid) != 0 ||
                          ::syscall(SYS_setuid, user.uid) != 0)) {
      ::_exit(126);
    }
    // After the id change, which clears it.
    if (endWithParent && (::prctl(PR_SET_PDEATHSIG, SIGINT) != 0 || ::getppid() != parent)) ::_exit(126);
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(output);
  ::close(input);
  if (pid < 0) throw std::runtime_error("PostgresServer: cannot fork");
  // By system call: the C library's header for it lacks C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("PostgresServer: no pidfd for the server's process");
  }
  return {pid, pidfd};
}

// Waits up to `wait` for the child to end: its wait status, or nothing when
// it still runs. Reaps it when it has ended.
std::optional<int> awaitExit(Child& child, Clock::duration wait) {
  pollfd ended{child.pidfd, POLLIN, 0};
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (::poll(&ended, 1, static_cast<int>(std::max<long long>(milliseconds, 0))) <= 0) return std::nullopt;
  int status = 0;
  if (::waitpid(child.pid, &status, WNOHANG) != child.pid) return std::nullopt;
  ::close(child.pidfd);
  child = {};
  return status;
}

// Ends the child: `signal`, then harder ones when it has not gone by their
// deadlines.
void end(Child& child, int signal, Clock::duration wait) {
  if (child.pid <= 0) return;
  ::kill(child.pid, signal);
  if (awaitExit(child, wait)) return;
  ::kill(child.pid, SIGQUIT);
  if (awaitExit(child, kImmediateShutdownDeadline)) return;
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  ::close(child.pidfd);
  child = {};
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// True once the server accepts connections on its socket in `folder`: the
// socket, unlike the port, cannot be another server's.
bool acceptsConnections(const std::filesystem::path& folder, std::uint16_t port) {
  const std::string host = folder.string();
  const std::string portText = std::to_string(port);
  const char* keywords[] = {"host", "port", "dbname", "user", "connect_timeout", nullptr};
  const char* values[] = {host.c_str(), portText.c_str(), "postgres", "postgres", "5", nullptr};
  return PQpingParams(keywords, values, 0) == PQPING_OK;
}

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};

}  // namespace

PostgresServer::PostgresServer()
    : directory_(std::make_unique<TemporaryDirectory>("ferro-pg")), owner_(::getpid()) {
  const auto programs = serverPrograms();
  const ServerUser user = serverUser();
  const auto& folder = directory_->path();
  // The socket's path must fit a sockaddr_un.
  if (folder.string().size() + sizeof("/.s.PGSQL.65535") > sizeof(sockaddr_un::sun_path)) {
    throw std::runtime_error("PostgresServer: the temporary folder's path is too long for a socket: " +
                             folder.string());
  }
  if (user.switches && ::chown(folder.c_str(), user.uid, user.gid) != 0) {
    throw std::runtime_error("PostgresServer: cannot hand " + folder.string() + " to the server's user");
  }

  const auto random = platform::randomBytes(16);
  if (!random) throw std::runtime_error("PostgresServer: no random bytes for a password");
  password_ = platform::hexEncode(*random);
  const auto passwordFile = directory_->file("password");
  {
    std::ofstream out(passwordFile);
    out << password_ << '\n';
  }
  ::chmod(passwordFile.c_str(), 0600);
  if (user.switches) ::chown(passwordFile.c_str(), user.uid, user.gid);

  const auto data = directory_->file("data");
  const auto initLog = directory_->file("initdb.log");
  Child init = spawn(programs / "initdb",
                     {"--pgdata=" + data.string(), "--username=postgres", "--pwfile=" + passwordFile.string(),
                      // The socket lives in the 0700 folder; anything on the
                      // loopback needs the password.
                      "--auth-local=trust", "--auth-host=scram-sha-256", "--encoding=UTF8", "--locale=C",
                      "--no-sync", "--no-instructions"},
                     folder, initLog, user);
  const auto initStatus = awaitExit(init, kInitDeadline);
  std::filesystem::remove(passwordFile);
  if (!initStatus || !WIFEXITED(*initStatus) || WEXITSTATUS(*initStatus) != 0) {
    end(init, SIGKILL, kImmediateShutdownDeadline);
    throw std::runtime_error("PostgresServer: initdb " + (initStatus ? describe(*initStatus) : "timed out") +
                             ":\n" + readFile(initLog));
  }

  const auto serverLog = directory_->file("server.log");
  for (int attempt = 1;; ++attempt) {
    // A port free a moment ago; the server binds it once this socket closes.
    port_ = RefusedPort().port();
    std::error_code ignored;
    std::filesystem::remove(serverLog, ignored);
    Child server = spawn(programs / "postgres",
                         {"-D", data.string(), "-h", "127.0.0.1", "-p", std::to_string(port_), "-k", folder.string(),
                          // A test's data need not survive a crash of the
                          // machine.
                          "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"},
                         folder, serverLog, user);
    const auto deadline = Clock::now() + kStartDeadline;
    std::optional<int> exited;
    bool ready = false;
    while (!ready && !exited && Clock::now() < deadline) {
      ready = acceptsConnections(folder, port_);
      // Paces the checks, and notices at once a server that gave up.
      if (!ready) exited = awaitExit(server, 20ms);
    }
    if (ready) {
      pid_ = server.pid;
      pidfd_ = server.pidfd;
      return;
    }
    end(server, SIGQUIT, kImmediateShutdownDeadline);
    const std::string log = readFile(serverLog);
    const bool portTaken = log.find("could not bind") != std::string::npos;
    if (!exited || !portTaken || attempt == kPortAttempts) {
      throw std::runtime_error("PostgresServer: the server " + (exited ? describe(*exited) : "did not start in time") +
                               ":\n" + log);
    }
  }
}

PostgresServer::~PostgresServer() {
  if (::getpid() != owner_) {
    (void)directory_.release();
    return;
  }
  stop();
}

void PostgresServer::stop() {
  Child server{pid_, pidfd_};
  // Fast shutdown: open sessions are ended, and nothing needs to be kept.
  end(server, SIGINT, kFastShutdownDeadline);
  pid_ = -1;
  pidfd_ = -1;
}

PostgresServer& PostgresServer::shared() {
  static std::once_flag started;
  static std::unique_ptr<PostgresServer> server;
  std::call_once(started, [] { server = std::make_unique<PostgresServer>(); });
  return *server;
}

std::string PostgresServer::createDatabase() {
  // Names are made here from a counter, never taken from a caller, so they
  // need no quoting.
  const std::string name = "test_" + std::to_string(++databases_);
  std::unique_ptr<PGconn, ConnectionCloser> connection(PQconnectdb(url().c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("PostgresServer: cannot connect: ") + PQerrorMessage(connection.get()));
  }
  std::unique_ptr<PGresult, ResultClearer> result(PQexec(connection.get(), ("CREATE DATABASE " + name).c_str()));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error("PostgresServer: cannot create a database: " +
                             std::string(PQresultErrorMessage(result.get())));
  }
  return urlOf(name);
}

std::string PostgresServer::urlOf(const std::string& database) const {
  return "postgresql://postgres:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

}  // namespace fvtest
