#pragma once
// Test support for ferrovane-server (header-only; tests and benchmarks): the server
// started as a child process on a loopback address with a configuration of
// the test's choosing, and a raw HTTP client that can misbehave (send
// headers slowly, announce bodies it never sends, come from another
// loopback address so that each test has budgets of its own).

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/security/Encoding.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryDirectory.h"

namespace fvtest {

// A free port on `address` at the moment of asking.
inline int freePort(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port on " + address);
  }
  socklen_t length = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  ::close(fd);
  return ntohs(where.sin_port);
}

// ferrovane-server as an operator runs it, on `address` with a public URL
// naming that address. The data directory outlives the process, so a test
// can start the server again on the same state.
class ServerProcess {
 public:
  // Told each line of a fault the server noted (an exception that escaped
  // its code: "fault in") when its ServerProcess ends; a test binary sets
  // it once, to fail the test the server ran for. Unset: nothing is told.
  using FaultReporter = void (*)(const std::string& line);
  static FaultReporter& faultReporter() {
    static FaultReporter reporter = nullptr;
    return reporter;
  }

  ServerProcess(std::filesystem::path dataDirectory, std::string configuration, std::string address = "127.0.0.2",
                std::vector<std::string> extraArguments = {}, std::string scheme = "http")
      : data_(std::move(dataDirectory)), configuration_(std::move(configuration)), address_(std::move(address)),
        extra_(std::move(extraArguments)), scheme_(std::move(scheme)), port_(freePort(address_)) {
    // Another process may take the free port before the server binds it.
    for (int attempt = 0;; ++attempt) {
      try {
        start();
        return;
      } catch (const std::runtime_error&) {
        if (attempt == 4) throw;
        port_ = freePort(address_);
      }
    }
  }

  ~ServerProcess() {
    process_.reset();
    const FaultReporter report = faultReporter();
    if (!report) return;
    std::ifstream file(logPath());
    for (std::string line; std::getline(file, line);) {
      if (line.find("ferrovane-server: fault in ") != std::string::npos) report(line);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server (again, on the same port and data: a restart).
  void start() {
    std::filesystem::create_directories(data_);
    const auto config = data_.parent_path() / (data_.filename().string() + ".conf");
    // The free disk of the machine the tests run on must not decide them: no
    // reserve unless a test sets one (its line comes later and wins).
    std::ofstream(config) << "free_disk_reserve_bytes = 0\n" << configuration_;
    std::vector<std::string> arguments{"--listen", address_ + ":" + std::to_string(port_), "--public-url", url(),
                                       "--data", data_.string(), "--config", config.string()};
    arguments.insert(arguments.end(), extra_.begin(), extra_.end());
    process_ = std::make_unique<ChildProcess>(FERROVANE_SERVER_EXECUTABLE, std::move(arguments), logPath());
    const std::string line = process_->readLine();
    if (line.find("listening on") == std::string::npos) throw std::runtime_error("the server did not start: " + line);
  }
  void signal(int number) { process_->signal(number); }
  pid_t pid() const { return process_->pid(); }
  int waitForExit() { return process_->waitForExit(); }
  // Nothing when it still runs after `within`.
  std::optional<int> waitForExit(std::chrono::milliseconds within) { return process_->waitForExit(within); }
  // The next line the server prints (its "stopped" line).
  std::string readLine(std::chrono::milliseconds wait) { return process_->readLine(wait); }

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  std::string url() const { return scheme_ + "://" + address_ + ":" + std::to_string(port_) + "/"; }
  std::string apiUrl() const { return url() + "api/v1/"; }
  const std::filesystem::path& data() const { return data_; }
  std::string logPath() const { return data_.string() + ".log"; }
  std::string log() const {
    std::ifstream file(logPath());
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  std::filesystem::path data_;
  std::string configuration_;
  std::string address_;
  std::vector<std::string> extra_;
  std::string scheme_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

// ferrovane-server with a data folder of its own that goes with it, named
// as the stand-in names its URLs, so that a test of a client can take
// either.
class LocalServer {
 public:
  explicit LocalServer(std::string configuration = "", std::string address = "127.0.0.2",
                       std::vector<std::string> extraArguments = {}, std::string scheme = "http")
      : folder_("ferrovane-server"),
        process_(folder_.file("data"), std::move(configuration), std::move(address), std::move(extraArguments),
                 std::move(scheme)) {}

  std::string baseUrl() const { return process_.url(); }
  std::string apiBaseUrl() const { return process_.apiUrl(); }
  // What the server printed on standard error: its access log.
  std::string log() const { return process_.log(); }
  ServerProcess& process() { return process_; }

 private:
  TemporaryDirectory folder_;
  ServerProcess process_;
};

struct RawReply {
  int status = 0;  // 0: no reply (the connection closed or timed out first)
  std::string head;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& line : platform::split(head, "\r\n")) {
      const auto colon = line.find(':');
      if (colon != std::string::npos && platform::equalsIgnoringCase(line.substr(0, colon), name)) {
        return platform::trim(line.substr(colon + 1));
      }
    }
    return "";
  }
  platform::Value json() const { return platform::jsonDecode(body).value_or(platform::Value()); }
};

// One connection to the server, from `source` (a loopback address).
class RawConnection {
 public:
  RawConnection(const std::string& address, int port, const std::string& source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind " + source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
  }
  virtual ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server has closed its side.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = write(bytes);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // Ends what this side sends (the server reads to the end, then sees it
  // closed), leaving the connection open for what the server says.
  void finishSending() { ::shutdown(fd_, SHUT_WR); }
  // Cuts the connection both ways: a send blocked on it returns.
  void cutOff() { ::shutdown(fd_, SHUT_RDWR); }

  // True when the server closed the connection before `wait` passed.
  bool closedWithin(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!buffered() && ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
      const ssize_t got = readSome(chunk, sizeof chunk);
      if (got < 0) continue;
      if (got == 0) return true;
      received_.append(chunk, static_cast<size_t>(got));
    }
    return false;
  }

  // The bytes read and not yet taken as a reply.
  const std::string& received() const { return received_; }

  // Reads one reply (its body by "Content-Length"), up to `wait`.
  RawReply read(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    RawReply reply;
    char chunk[65536];
    for (;;) {
      // Looked for only until found: a search of the whole of what came,
      // each time a piece of a large body comes, makes the read quadratic,
      // and slow enough on a busy machine to outlast its deadline.
      if (const auto end = reply.head.empty() ? received_.find("\r\n\r\n") : std::string::npos;
          end != std::string::npos) {
        reply.head = received_.substr(0, end);
        received_.erase(0, end + 4);
        reply.status = static_cast<int>(platform::parseInt64(reply.head.substr(9, 3)).value_or(0));
      }
      if (!reply.head.empty()) {
        const auto length = platform::parseInt64(reply.header("Content-Length")).value_or(0);
        if (received_.size() >= static_cast<size_t>(length)) {
          reply.body = received_.substr(0, static_cast<size_t>(length));
          received_.erase(0, static_cast<size_t>(length));
          return reply;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0) return RawReply{};
      if (!buffered() && ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return RawReply{};
      const ssize_t got = readSome(chunk, sizeof chunk);
      if (got < 0) continue;
      if (got == 0) return reply.head.empty() ? RawReply{} : reply;
      received_.append(chunk, static_cast<size_t>(got));
    }
  }

 protected:
  int fd() const { return fd_; }
  // The bytes on the wire, for a connection that wraps them (TLS): write
  // returns what it took (0: the connection is gone); readSome what it read,
  // 0 once the server closed, less than 0 when nothing is ready yet after
  // all; buffered says bytes are ready without a look at the socket.
  virtual ssize_t write(std::string_view bytes) { return std::max<ssize_t>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), 0); }
  virtual ssize_t readSome(char* into, size_t most) { return std::max<ssize_t>(::recv(fd_, into, most, 0), 0); }
  virtual bool buffered() const { return false; }

 private:
  int fd_ = -1;
  std::string received_;
};

// A RawConnection over TLS that trusts `authority` alone.
class TlsConnection : public RawConnection {
 public:
  TlsConnection(const std::string& address, int port, const std::string& authority,
                const std::string& source = "127.0.0.1")
      : RawConnection(address, port, source), context_(SSL_CTX_new(TLS_client_method())) {
    if (!context_ || SSL_CTX_load_verify_locations(context_, authority.c_str(), nullptr) != 1) {
      throw std::runtime_error("no TLS context");
    }
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd());
    // A read gives up after a moment, so that every wait keeps its deadline.
    timeval moment{0, 100'000};
    ::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &moment, sizeof moment);
    for (int attempt = 0;; ++attempt) {
      const int done = SSL_connect(ssl_);
      if (done == 1) break;
      if (SSL_get_error(ssl_, done) != SSL_ERROR_WANT_READ || attempt == 100) throw std::runtime_error("no handshake");
    }
  }
  ~TlsConnection() override {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }

  // Ends the session as a browser closing its tab does: a close_notify,
  // then the connection's FIN, each a moment after the other.
  void closeNotifyThenFin() {
    withoutSigpipe([&] { return SSL_shutdown(ssl_); });
    finishSending();
  }

 protected:
  ssize_t write(std::string_view bytes) override {
    const int sent = withoutSigpipe(
        [&] { return SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20))); });
    return std::max(sent, 0);
  }
  ssize_t readSome(char* into, size_t most) override {
    // A read may write too (an alert when the server went away).
    const int got = withoutSigpipe([&] { return SSL_read(ssl_, into, static_cast<int>(most)); });
    if (got > 0) return got;
    return SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ ? -1 : 0;
  }
  bool buffered() const override { return SSL_pending(ssl_) > 0; }

 private:
  // A socket the server closed raises SIGPIPE when written: held back on
  // this thread for the call, and taken if it came.
  template <class Call>
  static int withoutSigpipe(Call call) {
    sigset_t pipe, before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    const int result = call();
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return result;
  }

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

inline std::string rawRequest(const std::string& method, const std::string& path, const std::string& body,
                              const std::vector<std::string>& headers = {}) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

// A device of the server's, signed in: its credentials and token.
struct TestDevice {
  std::string id;
  std::string password;
  std::string token;

  std::string basic() const { return "Authorization: Basic " + platform::base64Encode(platform::byteView(id + ":" + password)); }
  std::string bearer() const { return "Authorization: Bearer " + token; }
};

// Requests to one server from one source address.
class ApiClient {
 public:
  // Makes the connection of each request (another kind than RawConnection:
  // a TLS one, say).
  using Connector = std::function<std::unique_ptr<RawConnection>()>;

  ApiClient(const ServerProcess& server, std::string source, Connector connect = {})
      : ApiClient(server.address(), server.port(), std::move(source), std::move(connect)) {}
  // A server at `address`:`port` (one run in the test's own process).
  ApiClient(std::string address, int port, std::string source, Connector connect = {})
      : address_(std::move(address)), port_(port), source_(std::move(source)), connect_(std::move(connect)) {}

  std::unique_ptr<RawConnection> connect() const {
    return connect_ ? connect_() : std::make_unique<RawConnection>(address_, port_, source_);
  }
  RawReply call(const std::string& method, const std::string& path, const std::string& body,
                const std::vector<std::string>& headers = {}, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto connection = connect();
    connection->send(rawRequest(method, path, body, headers));
    return connection->read(wait);
  }
  RawReply api(const std::string& path, const platform::Value& body, const std::string& authorization) {
    return call("POST", "/api/v1/" + path, platform::jsonEncode(body).value_or("{}"),
                {authorization, "Content-Type: application/json"});
  }

  // A device registered and logged in. A step answered 503 (the store's
  // workers busy past the server's longest wait: nothing was done) is asked
  // again, as a client does, for up to 30 s: a test that makes that wait
  // short still gets its device on a loaded machine.
  TestDevice device(const std::string& profileName = "tester") {
    TestDevice device;
    const auto untilServed = [](const std::function<RawReply()>& ask) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      RawReply reply = ask();
      while (reply.status == 503 && std::chrono::steady_clock::now() < deadline) reply = ask();
      return reply;
    };
    const std::string body =
        platform::jsonEncode(platform::Value(platform::Dictionary{{"profile_name", profileName},
                                                                  {"model_number", "host-" + profileName}}))
            .value_or("{}");
    auto created = untilServed([&] { return call("POST", "/api/v1/device/create", body, {"Content-Type: application/json"}); });
    device.id = created.json()["device_id"].asString();
    device.password = created.json()["password"].asString();
    device.token = untilServed([&] { return api("auth/device", platform::Dictionary{}, device.basic()); })
                       .json()["access_token"]
                       .asString();
    return device;
  }

  const std::string& source() const { return source_; }

 private:
  std::string address_;
  int port_;
  std::string source_;
  Connector connect_;
};

// The file list "files" of a key/create body.
inline platform::Array files(std::initializer_list<std::pair<std::string, int64_t>> list) {
  platform::Array result;
  for (const auto& [name, size] : list) result.push_back(platform::Dictionary{{"name", name}, {"size", size}});
  return result;
}

// A parked key (the bytes stay on the server), or one sent device to device.
inline RawReply createKey(ApiClient& client, const TestDevice& device, platform::Array fileList, int64_t timeout = 3600,
                          bool parked = true) {
  return client.api("key/create",
                    platform::Dictionary{
                        {"secure", parked ? 10 : 0}, {"timeout", timeout}, {"async", parked}, {"file", fileList}},
                    device.bearer());
}

// A file-list message of the sender ("send") or the receiver ("recv").
inline RawReply fileList(ApiClient& client, const TestDevice& device, const std::string& side, const std::string& key,
                         const std::string& state = "transfer", platform::Value files = platform::Value()) {
  platform::Dictionary body{{"key", key}, {"state", state}};
  if (!files.isNull()) body.set("file", files);
  return client.call("POST", "/files/" + side, platform::jsonEncode(platform::Value(body)).value_or("{}"),
                     {device.basic(), "Content-Type: application/json"});
}

// A file-list message asked again while the answer is "no_request", as
// the clients do.
inline RawReply negotiate(ApiClient& client, const TestDevice& device, const std::string& side,
                          const std::string& key) {
  RawReply reply;
  for (int attempt = 0; attempt < 30; ++attempt) {
    reply = fileList(client, device, side, key);
    if (reply.json()["state"].asString() != "no_request") break;
  }
  return reply;
}

// The path of a URL the server handed out ("" when it names another server).
inline std::string pathOfUrl(const ServerProcess& server, const std::string& url) {
  return url.starts_with(server.url()) ? url.substr(server.url().size() - 1) : "";
}

// A tmpfs of the test's own, gone with it; mounted() is false where the
// test may not mount one.
class TestDisk {
 public:
  TestDisk(std::filesystem::path where, uint64_t bytes) : where_(std::move(where)) {
    std::filesystem::create_directories(where_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~TestDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  TestDisk(const TestDisk&) = delete;
  TestDisk& operator=(const TestDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

}  // namespace fvtest
