// Transfers in this process, over a real SQLite store that counts what each
// request asks of it: a PUT's cost must not grow with the key's files.

#include "server/files/Transfers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "platform/core/Format.h"
#include "platform/net/HttpDate.h"
#include "server/base/ServerClock.h"
#include "server/files/FileCrc.h"
#include "server/store/SqliteStore.h"
#include "testing/TemporaryDirectory.h"

namespace fvserver {
namespace {

// Forwards to a SqliteStore and counts the calls that read or write a key's
// whole file list, and the sweep's calls made on the loop's thread.
class CountingStore : public SqliteStore {
 public:
  using SqliteStore::SqliteStore;

  Result<std::vector<KeyRecord>> expiredKeys(const std::string& instance, int64_t now) override {
    if (std::this_thread::get_id() == loopThread) ++sweepCallsOnLoop;
    auto expired = SqliteStore::expiredKeys(instance, now);
    if (afterExpiredKeys) afterExpiredKeys();
    return expired;
  }
  Result<bool> removeKeyWithStorageId(const std::string& storageId) override {
    if (std::this_thread::get_id() == loopThread) ++sweepCallsOnLoop;
    return SqliteStore::removeKeyWithStorageId(storageId);
  }

  Result<std::optional<KeyRecord>> key(const std::string& text) override {
    ++wholeListCalls;
    return SqliteStore::key(text);
  }
  Result<std::optional<KeyRecord>> keyByStorageId(const std::string& storageId) override {
    ++wholeListCalls;
    return SqliteStore::keyByStorageId(storageId);
  }
  Result<std::optional<std::string>> storageIdOfKey(const std::string& text) override {
    auto stored = SqliteStore::storageIdOfKey(text);
    ++storageIdCalls;
    return stored;
  }
  Status setFileTimes(const std::string& text, const std::vector<int64_t>& times) override {
    ++wholeListCalls;
    return SqliteStore::setFileTimes(text, times);
  }

  std::atomic<int> wholeListCalls = 0;
  std::atomic<int> storageIdCalls = 0;
  std::atomic<std::thread::id> loopThread;
  std::atomic<int> sweepCallsOnLoop = 0;
  // Runs on the sweep's worker between its read of the expired keys and
  // their removal (set before the sweep starts).
  std::function<void()> afterExpiredKeys;
};

// A PUT whose whole body is at hand.
class PutExchange : public Exchange {
 public:
  PutExchange(std::string target, Headers headers, std::string body) : body_(std::move(body)) {
    request_.method = "PUT";
    request_.target = std::move(target);
    request_.headers = std::move(headers);
  }

  const Request& request() const override { return request_; }
  void setLogName(std::string) override {}
  void readBody(std::function<void(std::string_view, BodyEvent)> onPiece) override {
    if (body_.empty()) return onPiece({}, BodyEvent::end);
    onPiece(std::exchange(body_, {}), BodyEvent::piece);
  }
  void respond(Response response) override { status = response.status; }
  void respondStreamed(int, Headers, uint64_t, std::shared_ptr<BodySource>) override {}
  bool closed() const override { return false; }

  int status = 0;

 protected:
  std::string body_;

 private:
  Request request_;
};

// A PUT whose connection goes mid-body: the first piece lands in the file,
// then the body either fails (the connection reports its end) or the
// exchange lets go of the PUT's callbacks without calling them (its
// connection and the operations waiting on it destroyed).
enum class Cut { reported, dropped };

class CutExchange : public Exchange {
 public:
  CutExchange(std::string target, Cut cut) : cut_(cut) {
    request_.method = "PUT";
    request_.target = std::move(target);
  }

  const Request& request() const override { return request_; }
  void setLogName(std::string) override {}
  void readBody(std::function<void(std::string_view, BodyEvent)> onPiece) override {
    onPiece({}, BodyEvent::failed);
  }
  void readBodyInto(std::function<std::optional<BodyTarget>()> target,
                    std::function<void(uint64_t, BodyEvent)> onMoved) override {
    if (pieces_++ == 0) {
      const auto into = target();
      if (!into || ::pwrite(into->fd, "ab", 2, static_cast<off_t>(into->offset)) != 2) return onMoved(0, BodyEvent::failed);
      return onMoved(2, BodyEvent::piece);
    }
    gone_ = true;
    if (cut_ == Cut::reported) onMoved(0, BodyEvent::failed);
  }
  void respond(Response response) override { status = response.status; }
  void respondStreamed(int, Headers, uint64_t, std::shared_ptr<BodySource>) override {}
  bool closed() const override { return gone_; }

  bool cutOff() const { return gone_; }
  int status = 0;

 private:
  Request request_;
  Cut cut_;
  int pieces_ = 0;
  bool gone_ = false;
};

// A relay sender's PUT from a socket the kernel splices (so its bytes may go
// into the receiver's pipe), fed by the test: each move the PUT asks for
// waits until the test hands it bytes, and the report of a move can be held
// back between the bytes going in and the report, as a connection reports
// them from the loop's next turn. Once `flowing`, every move takes what the
// PUT may take at once.
class FedPut : public Exchange {
 public:
  enum class Report { atOnce, held };

  FedPut(boost::asio::io_context& io, std::string target, Headers headers, std::string body)
      : io_(io), body_(std::move(body)) {
    request_.method = "PUT";
    request_.target = std::move(target);
    request_.headers = std::move(headers);
  }

  const Request& request() const override { return request_; }
  void setLogName(std::string) override {}
  bool splicesBody() const override { return true; }
  void readBody(std::function<void(std::string_view, BodyEvent)> onPiece) override {
    const std::string rest = body_.substr(std::min(at_, body_.size()));
    at_ = body_.size();
    onPiece(rest, rest.empty() ? BodyEvent::end : BodyEvent::piece);
  }
  void readBodyInto(std::function<std::optional<BodyTarget>()> target,
                    std::function<void(uint64_t, BodyEvent)> onMoved) override {
    target_ = std::move(target);
    onMoved_ = std::move(onMoved);
    if (flowing) move(SIZE_MAX, Report::atOnce);
  }
  void respond(Response response) override {
    status = response.status;
    // The PUT's callbacks hold it: an answered one is let go.
    target_ = nullptr;
    onMoved_ = nullptr;
    heldReport_ = nullptr;
  }
  void respondStreamed(int, Headers, uint64_t, std::shared_ptr<BodySource>) override {}
  bool closed() const override { return false; }

  // Whether the PUT asks for its body's next bytes.
  bool asking() const { return onMoved_ != nullptr; }
  // Moves up to `count` of the body's next bytes where the PUT asks (its
  // receiver's pipe or the spill); whether they went into the pipe.
  bool move(size_t count, Report report) {
    auto target = std::exchange(target_, nullptr);
    auto onMoved = std::exchange(onMoved_, nullptr);
    const auto into = target();
    uint64_t moved = 0;
    if (into) {
      const auto length = static_cast<size_t>(std::min<uint64_t>({count, into->most, body_.size() - at_}));
      const ssize_t wrote = into->intoPipe ? ::write(into->fd, body_.data() + at_, length)
                                           : ::pwrite(into->fd, body_.data() + at_, length, static_cast<off_t>(into->offset));
      moved = wrote > 0 ? static_cast<uint64_t>(wrote) : 0;
      at_ += static_cast<size_t>(moved);
    }
    auto reported = [onMoved = std::move(onMoved), moved] { onMoved(moved, BodyEvent::piece); };
    if (report == Report::held) {
      heldReport_ = std::move(reported);
    } else {
      boost::asio::post(io_, std::move(reported));
    }
    return into && into->intoPipe;
  }
  // The report of the move held back reaches the PUT.
  void report() { boost::asio::post(io_, std::exchange(heldReport_, nullptr)); }

  bool flowing = false;
  int status = 0;

 private:
  boost::asio::io_context& io_;
  Request request_;
  std::string body_;
  size_t at_ = 0;
  std::function<std::optional<BodyTarget>()> target_;
  std::function<void(uint64_t, BodyEvent)> onMoved_;
  std::function<void()> heldReport_;
};

// A receiver's GET: the body the server streams is the test's to read.
class HeldGet : public Exchange {
 public:
  HeldGet(std::string target, Headers headers) {
    request_.method = "GET";
    request_.target = std::move(target);
    request_.headers = std::move(headers);
  }

  const Request& request() const override { return request_; }
  void setLogName(std::string) override {}
  void readBody(std::function<void(std::string_view, BodyEvent)> onPiece) override { onPiece({}, BodyEvent::end); }
  void respond(Response response) override { status = response.status; }
  void respondStreamed(int answered, Headers, uint64_t, std::shared_ptr<BodySource> source) override {
    status = answered;
    body = std::move(source);
  }
  bool closed() const override { return false; }

  int status = 0;
  std::shared_ptr<BodySource> body;

 private:
  Request request_;
};

// The descriptors this process has open on files under `folder` (the
// store's workers keep their own database connections, opened as they come).
size_t openDescriptorsUnder(const std::filesystem::path& folder) {
  size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(folder.string() + "/")) ++count;
  }
  return count;
}

class TransfersTest : public testing::Test {
 protected:
  TransfersTest() {
    settings_.dataDirectory = folder_.path().string();
    settings_.publicUrl = "http://127.0.0.1:1/";
    settings_.freeDiskReserveBytes = 0;
  }

  KeyRecord parkedKey(size_t files) {
    KeyRecord record;
    record.key = "123456";
    record.ownerDeviceId = "d1";
    record.parked = true;
    record.expiresTime = ServerClock().unixNow() + 3600;
    record.instance = settings_.publicUrl;
    record.storageId = "storage";
    for (size_t i = 0; i < files; ++i) record.files.push_back({"f" + std::to_string(i), 4, 1000});
    return record;
  }

  // PUTs file `index` whole; the reply's status.
  int put(Transfers& transfers, size_t index, Headers headers = {}, const std::string& storage = "storage",
          std::string body = "abcd") {
    auto exchange = std::make_shared<PutExchange>("/data/" + storage + "/" + std::to_string(index),
                                                  std::move(headers), std::move(body));
    transfers.put(exchange, storage, index);
    runUntil([&] { return exchange->status != 0; });
    return exchange->status;
  }

  // The answer to a file-list message once it comes.
  FileListReply message(Transfers& transfers, Side side, const std::string& deviceId, platform::Dictionary body) {
    auto answered = std::make_shared<std::optional<FileListReply>>();
    transfers.fileListMessage(side, deviceId, body, [answered](FileListReply reply) { *answered = std::move(reply); });
    runUntil([&] { return answered->has_value(); });
    return answered->value_or(FileListReply{0, {}});
  }

  // Reads `count` bytes of a streamed reply (fewer when it ends first).
  std::string take(BodySource& body, size_t count) {
    auto got = std::make_shared<std::string>();
    auto ended = std::make_shared<bool>(false);
    while (got->size() < count && !*ended) {
      auto delivered = std::make_shared<bool>(false);
      body.next([got, ended, delivered](std::string_view piece) {
        *delivered = true;
        *ended = piece.empty();
        got->append(piece);
      });
      runUntil([&] { return *delivered; });
      if (!*delivered) break;
    }
    return *got;
  }

  // Runs the loop until `done` (the store's and the disk's workers post
  // their completions to it), for at most 10 s.
  void runUntil(const std::function<bool()>& done) {
    auto busy = boost::asio::make_work_guard(io_);
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(std::chrono::milliseconds(100));
  }

  fvtest::TemporaryDirectory folder_{"server-transfers"};
  boost::asio::io_context io_;
  ServerSettings settings_;
  CountingStore store_{folder_.file("state.sqlite").string()};
  BlockingWork storeWork_{io_, *ServerEnv::system(), "test-store", 2, 16};
  BlockingWork diskWork_{io_, *ServerEnv::system(), "test-disk", 1, 16};
};

TEST_F(TransfersTest, APutReadsAndWritesNoWholeFileList) {
  constexpr size_t kFiles = 100;
  const KeyRecord record = parkedKey(kFiles);
  ASSERT_TRUE(store_.insertKey(record).value_or(false));
  Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
  transfers.add(record);
  store_.wholeListCalls = 0;
  for (size_t i = 0; i < kFiles; ++i) {
    // Every other file says it changed since the list: its time alone is kept.
    Headers headers;
    if (i % 2 == 1) headers.push_back({"Last-Modified", platform::formatHttpDate(2000 + static_cast<int64_t>(i))});
    ASSERT_EQ(put(transfers, i, std::move(headers)), 200) << "file " << i;
  }
  EXPECT_EQ(store_.wholeListCalls, 0);
  EXPECT_EQ(transfers.heldBytes(record.key, kFiles - 1), 4u);

  // What a restart reads back: every name and size as announced, the new times.
  auto stored = store_.key(record.key).value_or(std::nullopt);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->files.size(), kFiles);
  for (size_t i = 0; i < kFiles; ++i) {
    EXPECT_EQ(stored->files[i].name, record.files[i].name);
    EXPECT_EQ(stored->files[i].size, 4u);
    EXPECT_EQ(stored->files[i].time, i % 2 == 1 ? 2000 + static_cast<int64_t>(i) : 1000) << "file " << i;
  }
}

TEST_F(TransfersTest, APutToAKeyAnotherInstanceRemovedIsRefused) {
  const KeyRecord record = parkedKey(2);
  ASSERT_TRUE(store_.insertKey(record).value_or(false));
  Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
  transfers.add(record);
  ASSERT_TRUE(store_.removeKeyWithStorageId(record.storageId).value_or(false));
  EXPECT_EQ(put(transfers, 0), 404);
}

// A receiver's requests to a key ask the store whether the key is still
// this instance's at most once in a while, not each time, and a removal
// through another instance still ends the key once that while has passed.
TEST_F(TransfersTest, RequestsToAKeyAskTheStoreOnceInAWhileAndStillSeeARemovalElsewhere) {
  const KeyRecord record = parkedKey(1);
  ASSERT_TRUE(store_.insertKey(record).value_or(false));
  auto env = std::make_shared<ManualServerEnv>();
  Transfers transfers(io_, settings_, store_, storeWork_, diskWork_, env);
  transfers.add(record);
  ASSERT_EQ(put(transfers, 0), 200);
  auto receive = [&] {
    std::string state;
    transfers.fileListMessage(Side::receiver, "r1", platform::Dictionary{{"key", record.key}, {"state", "transfer"}},
                              [&](FileListReply reply) { state = reply.body.get("state").asString().str(); });
    runUntil([&] { return !state.empty(); });
    return state;
  };
  // The store's answers come back to the loop between the requests.
  store_.storageIdCalls = 0;
  int received = 0;
  runUntil([&] {
    EXPECT_EQ(receive(), "transfer");
    return ++received == 20 && store_.storageIdCalls > 0;
  });
  EXPECT_EQ(store_.storageIdCalls, 1);

  // Removed by another instance: seen once the while has passed.
  ASSERT_TRUE(store_.removeKeyWithStorageId(record.storageId).value_or(false));
  env->advance(std::chrono::milliseconds(1500));
  std::string state;
  runUntil([&] { return (state = receive()) == "wrong_key"; });
  EXPECT_EQ(state, "wrong_key");
}

TEST_F(TransfersTest, CommittedBytesAreWhatParkedKeysStillAwaitAcrossARestart) {
  KeyRecord record = parkedKey(3);
  ASSERT_TRUE(store_.insertKey(record).value_or(false));
  {
    Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
    ASSERT_TRUE(transfers.load().ok());
    EXPECT_EQ(transfers.counters().committedBytes, 12u);
    ASSERT_EQ(put(transfers, 0), 200);
    ASSERT_EQ(put(transfers, 1, {{"Content-Range", "bytes 0-3/4"}}), 200);
    EXPECT_EQ(transfers.counters().committedBytes, 4u);
  }
  Transfers restarted(io_, settings_, store_, storeWork_, diskWork_);
  ASSERT_TRUE(restarted.load().ok());
  EXPECT_EQ(restarted.counters().committedBytes, 4u);
  EXPECT_EQ(restarted.counters().orphanFolders, 0u);
  restarted.remove(record.key, record.storageId);
  EXPECT_EQ(restarted.counters().committedBytes, 0u);
}

TEST_F(TransfersTest, TheSweepDeletesExpiredKeysAndTheirFilesOffTheLoop) {
  constexpr int kKeys = 250;
  for (int i = 0; i < kKeys; ++i) {
    KeyRecord record = parkedKey(1);
    record.key = platform::format("%06d", i);
    record.storageId = "s" + std::to_string(i);
    record.expiresTime = ServerClock().unixNow() - 1;
    ASSERT_TRUE(store_.insertKey(record).value_or(false));
  }
  Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
  ASSERT_TRUE(transfers.load().ok());
  store_.loopThread = std::this_thread::get_id();
  transfers.sweep();
  runUntil([&] { return transfers.counters().keysExpired == kKeys; });
  EXPECT_EQ(transfers.counters().keysExpired, static_cast<uint64_t>(kKeys));
  EXPECT_EQ(store_.sweepCallsOnLoop, 0) << "the loop waited for the store";
  const auto files = folder_.path() / "files";
  runUntil([&] { return std::filesystem::is_empty(files); });
  EXPECT_TRUE(std::filesystem::is_empty(files));
  store_.loopThread = std::thread::id();
  EXPECT_TRUE(store_.expiredKeys(settings_.publicUrl, ServerClock().unixNow()).value_or(std::vector<KeyRecord>{{}}).empty());
}

// key/create or a wished key may take an expired key's text between the
// sweep's read and its removal: the sweep then removes only the key that
// expired, in the store and here.
TEST_F(TransfersTest, TheSweepLeavesAKeyThatTookAnExpiredKeysTextMeanwhile) {
  KeyRecord expired = parkedKey(1);
  expired.storageId = "expired";
  expired.expiresTime = ServerClock().unixNow() - 1;
  ASSERT_TRUE(store_.insertKey(expired).value_or(false));
  Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
  ASSERT_TRUE(transfers.load().ok());

  KeyRecord made = parkedKey(1);  // the same text, "123456"
  std::atomic<bool> taken = false;
  store_.afterExpiredKeys = [&] {
    if (taken.exchange(true)) return;
    // What key/create does with an expired key's text: removes that key
    // and makes its own, then hands it to the loop.
    ASSERT_TRUE(store_.removeKeyWithStorageId(expired.storageId).ok());
    ASSERT_TRUE(store_.insertKey(made).value_or(false));
    boost::asio::post(io_, [&] {
      transfers.remove(expired.key, expired.storageId);
      transfers.add(made);
    });
  };
  transfers.sweep();
  // The slice's removal counted: the store and the loop have done their part.
  runUntil([&] { return transfers.counters().keysExpired > 0; });
  ASSERT_TRUE(taken);

  auto stored = store_.key(made.key).value_or(std::nullopt);
  ASSERT_TRUE(stored) << "the sweep removed the key made under the expired one's text";
  EXPECT_EQ(stored->storageId, made.storageId);
  EXPECT_EQ(put(transfers, 0), 200) << "the new key's transfer was retired with the old one";
}

// The token in a receiver's data URL ("<instance>data/<token>/<index>").
std::string downloadToken(const FileListReply& reply) {
  const std::string url(reply.body.get("file")[0]["url"].asString().str());
  const auto start = url.find("data/") + 5;
  return url.substr(start, url.rfind('/') - start);
}

// A relay's receiver goes (its reader, and its pipe with it) while the
// sender's next bytes are on their way into that pipe, before their move is
// reported: they are in no file. The sender's PUT is answered 410 rather
// than go on past them, both sides are told the bytes that did arrive, and
// when the receiver comes back for the rest the sender puts it from there:
// the file arrives whole and unchanged.
TEST_F(TransfersTest, BytesOnTheirWayIntoTheGoneReceiversPipeAreNowhereAndTheSenderPutsThemAgain) {
  // A window and a margin well short of the file, so that its start goes
  // by the pipe.
  settings_.relayWindowBytes = 256 << 10;
  settings_.relayResumeMarginBytes = 128 << 10;
  const size_t size = 1 << 20;
  const size_t forwarded = 100 << 10;
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 11));
  KeyRecord record = parkedKey(1);
  record.parked = false;
  record.files[0].size = size;
  ASSERT_TRUE(store_.insertKey(record).value_or(false));
  Transfers transfers(io_, settings_, store_, storeWork_, diskWork_, std::make_shared<ManualServerEnv>());
  transfers.add(record);
  const platform::Dictionary transfer{{"key", record.key}, {"state", "transfer"}};

  auto sending = std::make_shared<std::optional<FileListReply>>();
  transfers.fileListMessage(Side::sender, record.ownerDeviceId, transfer,
                            [sending](FileListReply reply) { *sending = std::move(reply); });
  const FileListReply asked = message(transfers, Side::receiver, "r1", transfer);
  runUntil([&] { return sending->has_value(); });
  ASSERT_EQ(asked.body.get("state").asString().str(), "transfer");
  const std::string token = downloadToken(asked);
  auto get = std::make_shared<HeldGet>("/data/" + token + "/0", Headers{});
  transfers.get(get, token, 0);
  ASSERT_EQ(get->status, 200);
  ASSERT_TRUE(get->body);

  auto put = std::make_shared<FedPut>(io_, "/data/" + record.storageId + "/0", Headers{}, content);
  transfers.put(put, record.storageId, 0);
  runUntil([&] { return put->asking(); });
  ASSERT_TRUE(put->asking());
  ASSERT_TRUE(put->move(forwarded, FedPut::Report::atOnce)) << "the file's start goes by the receiver's pipe";
  runUntil([&] { return transfers.heldBytes(record.key, 0) == forwarded && put->asking(); });
  ASSERT_TRUE(take(*get->body, forwarded) == content.substr(0, forwarded));

  // The next bytes go into the pipe; before their move is reported, the
  // receiver's connection is gone. The sender's socket goes on bringing
  // what follows them.
  ASSERT_TRUE(put->move(64 << 10, FedPut::Report::held));
  get->body->finished(false);
  put->flowing = true;
  put->report();
  runUntil([&] { return put->status != 0; });
  EXPECT_EQ(put->status, 410);

  // Where to go on from: the bytes that arrived before the lost ones, for
  // the sender and for the receiver that comes back with what it holds.
  const FileListReply resend = message(transfers, Side::sender, record.ownerDeviceId, transfer);
  ASSERT_EQ(resend.body.get("state").asString().str(), "transfer");
  EXPECT_EQ(resend.body.get("file")[0]["sent"].asInt(), static_cast<int64_t>(forwarded));
  platform::Array holds;
  holds.push_back(platform::Dictionary{{"name", "f0"}, {"size", static_cast<int64_t>(forwarded)}, {"time", 1000}});
  const FileListReply resumed =
      message(transfers, Side::receiver, "r1", {{"key", record.key}, {"state", "transfer"}, {"file", holds}});
  ASSERT_EQ(resumed.body.get("state").asString().str(), "transfer");
  EXPECT_EQ(resumed.body.get("file")[0]["sent"].asInt(), static_cast<int64_t>(forwarded));

  const auto from = static_cast<size_t>(resend.body.get("file")[0]["sent"].asInt());
  auto rest = std::make_shared<HeldGet>("/data/" + downloadToken(resumed) + "/0",
                                        Headers{{"Range", platform::format("bytes=%u-", from)}});
  transfers.get(rest, downloadToken(resumed), 0);
  ASSERT_EQ(rest->status, 206);
  auto again = std::make_shared<FedPut>(io_, "/data/" + record.storageId + "/0",
                                        Headers{{"Content-Range", platform::format("bytes %u-%u/%u", from, size - 1, size)}},
                                        content.substr(from));
  again->flowing = true;
  transfers.put(again, record.storageId, 0);
  const std::string received = take(*rest->body, size - from);
  runUntil([&] { return again->status != 0; });
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(received.size(), size - from);
  EXPECT_TRUE(received == content.substr(from)) << "the bytes differ";
  rest->body->finished(true);
}

TEST_F(TransfersTest, APutCutMidBodyLeavesNoDescriptorOpen) {
  const struct {
    const char* name;
    bool parked;
    Cut cut;
  } cases[] = {
      {"parked, the body's failure reported", true, Cut::reported},
      {"parked, the callbacks dropped unanswered", true, Cut::dropped},
      {"relayed, the body's failure reported", false, Cut::reported},
      {"relayed, the callbacks dropped unanswered", false, Cut::dropped},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRecord record = parkedKey(1);
    record.parked = c.parked;
    // A key and a folder of its own: an earlier case's folder is removed
    // by a worker after its key went.
    record.key = platform::format("%06d", ++made);
    record.storageId = "cut-" + record.key;
    ASSERT_TRUE(store_.insertKey(record).value_or(false));
    // This key's folder only: a worker removing an earlier case's folder
    // holds that folder open meanwhile.
    const auto files = folder_.path() / "files" / record.storageId;
    {
      Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
      transfers.add(record);
      ASSERT_EQ(openDescriptorsUnder(files), 0u);

      auto exchange = std::make_shared<CutExchange>("/data/" + record.storageId + "/0", c.cut);
      transfers.put(exchange, record.storageId, 0);
      runUntil([&] { return exchange->cutOff(); });
      ASSERT_TRUE(exchange->cutOff());
      EXPECT_EQ(transfers.heldBytes(record.key, 0), 2u) << "what arrived before the cut is kept";
      // A relay keeps its spill open while it lives; it goes with the key.
      if (!c.parked) transfers.remove(record.key, record.storageId);
      runUntil([&] { return !c.parked || openDescriptorsUnder(files) == 0; });
    }
    runUntil([&] { return openDescriptorsUnder(files) == 0; });
    EXPECT_EQ(openDescriptorsUnder(files), 0u);
    ASSERT_TRUE(store_.removeKeyWithStorageId(record.storageId).ok());
  }
}

// A parked key whose files are all whole, and a receiver's data token for it.
struct ParkedRun {
  KeyRecord record;
  std::vector<std::string> contents;
  std::string token;
};

class TransfersRunTest : public TransfersTest {
 protected:
  // A parked key of files with these contents, put whole, and a receive of it.
  ParkedRun parkRun(Transfers& transfers, const std::vector<std::string>& contents, std::string key = "123456") {
    ParkedRun run{parkedKey(contents.size()), contents, ""};
    run.record.key = key;
    run.record.storageId = "storage-" + key;
    for (size_t i = 0; i < contents.size(); ++i) run.record.files[i].size = contents[i].size();
    EXPECT_TRUE(store_.insertKey(run.record).value_or(false));
    transfers.add(run.record);
    for (size_t i = 0; i < contents.size(); ++i)
      EXPECT_EQ(put(transfers, i, {}, run.record.storageId, contents[i]), 200);
    const FileListReply asked =
        message(transfers, Side::receiver, "r1", {{"key", run.record.key}, {"state", "transfer"}});
    EXPECT_EQ(asked.body.get("state").asString().str(), "transfer");
    run.token = downloadToken(asked);
    return run;
  }

  std::shared_ptr<HeldGet> getRun(Transfers& transfers, const std::string& token, size_t first, size_t last,
                                  Headers headers = {}) {
    auto get = std::make_shared<HeldGet>(platform::format("/data/%@/%u-%u", token, first, last), std::move(headers));
    transfers.getRun(get, token, first, last);
    return get;
  }

  // The whole body of a run as a plain connection sends it: spans of the
  // files, read where they lie.
  static std::string sendSpans(BodySource& body, uint64_t length) {
    std::string sent;
    while (sent.size() < length) {
      BodySource::FileSpan span;
      body.nextSpan([&](BodySource::FileSpan given) { span = given; });
      if (span.length == 0) break;
      std::string piece(span.length, '\0');
      if (::pread(span.fd, piece.data(), span.length, static_cast<off_t>(span.offset)) !=
          static_cast<ssize_t>(span.length))
        break;
      sent += piece;
    }
    return sent;
  }
};

std::vector<std::string> smallFiles(size_t count) {
  std::vector<std::string> contents;
  for (size_t i = 0; i < count; ++i) {
    // An empty file among them, and sizes that differ.
    contents.push_back(i == 2 ? "" : std::string(100 + 37 * i, static_cast<char>('a' + i % 26)));
  }
  return contents;
}

TEST_F(TransfersRunTest, ARunIsItsFilesWholeBackToBackWhicheverWayTheConnectionSendsIt) {
  Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
  const ParkedRun run = parkRun(transfers, smallFiles(8));
  const struct {
    const char* name;
    size_t first;
    size_t last;
    bool spans;
  } cases[] = {
      {"the whole key, from the file", 0, 7, true},
      {"the whole key, as pieces (TLS)", 0, 7, false},
      {"a run in the middle, over the empty file", 1, 5, true},
      {"one file", 6, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    for (size_t i = c.first; i <= c.last; ++i) expected += run.contents[i];
    const uint64_t sentBefore = transfers.counters().bytesSent;
    auto get = getRun(transfers, run.token, c.first, c.last);
    ASSERT_EQ(get->status, 200);
    ASSERT_TRUE(get->body);
    EXPECT_EQ(transfers.counters().activeData, 1u);
    const std::string body = c.spans ? sendSpans(*get->body, expected.size()) : take(*get->body, expected.size());
    get->body->finished(true);
    EXPECT_TRUE(body == expected) << "the run's bytes differ from its files'";
    EXPECT_EQ(transfers.counters().bytesSent - sentBefore, expected.size());
    EXPECT_EQ(transfers.counters().activeData, 0u);
  }
  EXPECT_EQ(openDescriptorsUnder(folder_.path() / "files"), 0u);
}

TEST_F(TransfersRunTest, AHostileOrUnservableRunIsRefusedBeforeAByte) {
  Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
  const ParkedRun run = parkRun(transfers, smallFiles(4));
  // A key listing more files than a run may name, none of them put yet, two
  // of them larger than a run may carry together.
  KeyRecord many = parkedKey(Transfers::kMostRunFiles + 10);
  many.key = "654321";
  many.storageId = "storage-many";
  many.files[0].size = many.files[1].size = Transfers::kMostRunBytes / 2 + 1;
  ASSERT_TRUE(store_.insertKey(many).value_or(false));
  transfers.add(many);
  // A parked key is received once a byte of it arrived.
  ASSERT_EQ(put(transfers, 2, {}, many.storageId), 200);
  const FileListReply asked = message(transfers, Side::receiver, "r2", {{"key", many.key}, {"state", "transfer"}});
  const std::string manyToken = downloadToken(asked);
  // A relay's files come as its sender puts them.
  KeyRecord relay = parkedKey(2);
  relay.key = "111111";
  relay.storageId = "storage-relay";
  relay.parked = false;
  ASSERT_TRUE(store_.insertKey(relay).value_or(false));
  transfers.add(relay);
  auto sending = std::make_shared<std::optional<FileListReply>>();
  transfers.fileListMessage(Side::sender, relay.ownerDeviceId, {{"key", relay.key}, {"state", "transfer"}},
                            [sending](FileListReply reply) { *sending = std::move(reply); });
  const std::string relayToken =
      downloadToken(message(transfers, Side::receiver, "r3", {{"key", relay.key}, {"state", "transfer"}}));
  runUntil([&] { return sending->has_value(); });

  const struct {
    const char* name;
    std::string token;
    size_t first;
    size_t last;
    Headers headers;
    int status;
  } cases[] = {
      {"reversed", run.token, 3, 1, {}, 400},
      {"past the list", run.token, 2, 4, {}, 404},
      {"far past the list", run.token, 0, SIZE_MAX, {}, 404},
      {"the sender's token", run.record.storageId, 0, 1, {}, 404},
      {"a token no receive has", "not-a-token", 0, 1, {}, 404},
      {"a range of a run", run.token, 0, 3, {{"Range", "bytes=10-"}}, 400},
      {"one file more than a run may name", manyToken, 0, Transfers::kMostRunFiles, {}, 400},
      {"more bytes than a run may carry", manyToken, 0, 1, {}, 400},
      {"files not whole yet", manyToken, 2, 3, {}, 409},
      {"a relay's files", relayToken, 0, 1, {}, 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t sentBefore = transfers.counters().bytesSent;
    auto get = getRun(transfers, c.token, c.first, c.last, c.headers);
    EXPECT_EQ(get->status, c.status);
    EXPECT_FALSE(get->body);
    EXPECT_EQ(transfers.counters().bytesSent, sentBefore);
    EXPECT_EQ(transfers.counters().activeData, 0u);
  }
  // The bound itself is served: as many files as a run may name, when whole.
  EXPECT_EQ(getRun(transfers, manyToken, 2, 1 + Transfers::kMostRunFiles)->status, 409)
      << "refused for the files' state, not their count";
}

TEST_F(TransfersRunTest, AFileThatChangesOrAKeyThatGoesWhileItsRunIsSentCutsTheBody) {
  // The run's first file is larger than a piece: it is under way when the
  // change comes.
  std::vector<std::string> contents = smallFiles(3);
  contents[0] = std::string(100000, 'a');
  using Meanwhile = std::function<void(Transfers&, const ParkedRun&)>;
  const struct {
    const char* name;
    Meanwhile meanwhile;
  } cases[] = {
      {"the file put again",
       [this](Transfers& transfers, const ParkedRun& run) {
         EXPECT_EQ(put(transfers, 0, {}, run.record.storageId, std::string(run.contents[0].size(), 'X')), 200);
       }},
      {"the key removed",
       [](Transfers& transfers, const ParkedRun& run) { transfers.remove(run.record.key, run.record.storageId); }},
      {"a single GET of the file (a resume) takes it over",
       [](Transfers& transfers, const ParkedRun& run) {
         auto single = std::make_shared<HeldGet>("/data/" + run.token + "/0", Headers{});
         transfers.get(single, run.token, 0);
         EXPECT_EQ(single->status, 200);
         if (single->body) single->body->finished(false);
       }},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
    const ParkedRun run = parkRun(transfers, contents, platform::format("%06d", 200000 + ++made));
    auto get = getRun(transfers, run.token, 0, 2);
    ASSERT_EQ(get->status, 200);
    const std::string begun = take(*get->body, 1);
    ASSERT_FALSE(begun.empty());
    EXPECT_LT(begun.size(), contents[0].size());
    c.meanwhile(transfers, run);
    EXPECT_EQ(take(*get->body, 1), "") << "no byte of a changed file is sent as the run's";
    get->body->finished(false);
    EXPECT_EQ(transfers.counters().activeData, 0u);
  }
}

// A run PUT's body in pieces of `pieceSize` (as a connection hands them
// over: a piece may end inside a file or span several), its connection cut
// once `cutAt` bytes went (SIZE_MAX: never). Each piece comes from the
// loop's next turn, as a connection's does.
class PiecedPut : public PutExchange {
 public:
  PiecedPut(boost::asio::io_context& io, std::string target, Headers headers, std::string body, size_t pieceSize,
            size_t cutAt = SIZE_MAX)
      : PutExchange(std::move(target), std::move(headers), std::move(body)), io_(io), pieceSize_(pieceSize),
        cutAt_(cutAt) {}

  void readBody(std::function<void(std::string_view, BodyEvent)> onPiece) override {
    if (at_ >= holdAt_) {
      held_ = std::move(onPiece);
      return;
    }
    if (at_ >= cutAt_) gone_ = true;
    const size_t count = gone_ ? 0 : std::min({pieceSize_, body_.size() - at_, cutAt_ - at_});
    const std::string_view piece(body_.data() + at_, count);
    at_ += count;
    const BodyEvent event = gone_ ? BodyEvent::failed : count == 0 ? BodyEvent::end : BodyEvent::piece;
    boost::asio::post(io_, [onPiece = std::move(onPiece), piece, event] { onPiece(piece, event); });
  }
  bool closed() const override { return gone_; }

  bool cutOff() const { return gone_; }
  size_t taken() const { return at_; }
  // The body's bytes stop coming once `at` went, until released.
  void holdAt(size_t at) { holdAt_ = at; }
  bool holding() const { return held_ != nullptr; }
  void release() {
    holdAt_ = SIZE_MAX;
    if (held_) readBody(std::exchange(held_, nullptr));
  }

 private:
  boost::asio::io_context& io_;
  size_t pieceSize_;
  size_t cutAt_;
  size_t holdAt_ = SIZE_MAX;
  std::function<void(std::string_view, BodyEvent)> held_;
  size_t at_ = 0;
  bool gone_ = false;
};

class TransfersRunPutTest : public TransfersRunTest {
 protected:
  // A parked key of files of these sizes, none put yet.
  KeyRecord unputKey(const std::vector<std::string>& contents, const std::string& key) {
    KeyRecord record = parkedKey(contents.size());
    record.key = key;
    record.storageId = "storage-" + key;
    for (size_t i = 0; i < contents.size(); ++i) record.files[i].size = contents[i].size();
    EXPECT_TRUE(store_.insertKey(record).value_or(false));
    return record;
  }

  static std::string joined(const std::vector<std::string>& contents, size_t first, size_t last) {
    std::string body;
    for (size_t i = first; i <= last; ++i) body += contents[i];
    return body;
  }

  // PUTs files `first` to `last` as one run (`body`: theirs back to back
  // unless given) and waits for its answer (or its cut).
  std::shared_ptr<PiecedPut> putRun(Transfers& transfers, const std::string& token, size_t first, size_t last,
                                    std::string body, Headers headers = {}, size_t pieceSize = SIZE_MAX,
                                    size_t cutAt = SIZE_MAX, bool withLength = true) {
    if (withLength) headers.push_back({"Content-Length", std::to_string(body.size())});
    auto exchange = std::make_shared<PiecedPut>(io_, platform::format("/data/%@/%u-%u", token, first, last),
                                                std::move(headers), std::move(body), pieceSize, cutAt);
    transfers.putRun(exchange, token, first, last);
    runUntil([&] { return exchange->status != 0 || (exchange->cutOff() && transfers.counters().activeData == 0); });
    return exchange;
  }

  std::filesystem::path pathOf(const KeyRecord& record, size_t index, const std::string& suffix = "") const {
    return folder_.path() / "files" / record.storageId / (std::to_string(index) + suffix);
  }

  static std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The CRC the server recorded with a whole file, for a ZIP of it.
  static std::optional<uint32_t> recorded(const std::filesystem::path& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
    return recordedCrc(path, static_cast<uint64_t>(facts.st_size),
                       static_cast<int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec);
  }
  static uint32_t crcOf(const std::string& bytes) {
    return static_cast<uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  }
};

// Whatever pieces the connection hands over, each file of the run lands
// whole in its place with its CRC recorded, and the server's counters and
// accounts move as the files' single PUTs move them.
TEST_F(TransfersRunPutTest, EachFileOfARunIsStoredAndChargedAsItsSinglePutWould) {
  std::vector<std::string> contents = smallFiles(8);
  contents[6] = std::string(200000, 'z');  // larger than a connection's piece
  const struct {
    const char* name;
    size_t pieceSize;
  } cases[] = {
      {"the body in one piece", SIZE_MAX},
      {"pieces that end inside files", 7},
      {"pieces of a connection's size", 64 * 1024},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
    const KeyRecord single = unputKey(contents, platform::format("%06d", 300000 + ++made));
    const KeyRecord run = unputKey(contents, platform::format("%06d", 300000 + ++made));
    transfers.add(single);
    transfers.add(run);
    const TransferCounters start = transfers.counters();
    for (size_t i = 0; i < contents.size(); ++i) ASSERT_EQ(put(transfers, i, {}, single.storageId, contents[i]), 200);
    const TransferCounters singles = transfers.counters();

    const auto answered = putRun(transfers, run.storageId, 0, contents.size() - 1, joined(contents, 0, 7), {},
                                 c.pieceSize);
    EXPECT_EQ(answered->status, 200);
    const TransferCounters runs = transfers.counters();
    EXPECT_EQ(runs.bytesReceived - singles.bytesReceived, singles.bytesReceived - start.bytesReceived);
    EXPECT_EQ(singles.committedBytes - runs.committedBytes, start.committedBytes - singles.committedBytes);
    EXPECT_EQ(runs.activeData, 0u);
    for (size_t i = 0; i < contents.size(); ++i) {
      SCOPED_TRACE("file " + std::to_string(i));
      EXPECT_EQ(transfers.heldBytes(run.key, i), contents[i].size());
      EXPECT_FALSE(std::filesystem::exists(pathOf(run, i, ".part")));
      EXPECT_TRUE(contentOf(pathOf(run, i)) == contents[i]) << "the stored file differs from its piece";
      EXPECT_EQ(recorded(pathOf(run, i)), std::optional<uint32_t>(crcOf(contents[i])));
      EXPECT_EQ(recorded(pathOf(run, i)), recorded(pathOf(single, i)));
    }
    // Served as any parked file: a receiver's run has them back.
    const FileListReply asked = message(transfers, Side::receiver, "r1", {{"key", run.key}, {"state", "transfer"}});
    auto get = getRun(transfers, downloadToken(asked), 0, contents.size() - 1);
    ASSERT_EQ(get->status, 200);
    EXPECT_TRUE(take(*get->body, SIZE_MAX) == joined(contents, 0, 7));
    get->body->finished(true);
  }
  EXPECT_EQ(openDescriptorsUnder(folder_.path() / "files"), 0u);
}

TEST_F(TransfersRunPutTest, AHostileOrUntakeableRunIsRefusedBeforeAByte) {
  Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
  const std::vector<std::string> contents = smallFiles(6);
  const KeyRecord record = unputKey(contents, "400001");
  transfers.add(record);
  // File 4 partly here, file 5 whole.
  ASSERT_EQ(put(transfers, 4, {{"Content-Range", platform::format("bytes 0-9/%u", contents[4].size())}},
                record.storageId, contents[4].substr(0, 10)),
            400);
  ASSERT_EQ(transfers.heldBytes(record.key, 4), 10u);
  ASSERT_EQ(put(transfers, 5, {}, record.storageId, contents[5]), 200);
  // A key listing more files than a run may name, two of them larger than
  // a run may carry together.
  KeyRecord many = parkedKey(Transfers::kMostRunFiles + 10);
  many.key = "400002";
  many.storageId = "storage-many";
  many.files[0].size = many.files[1].size = Transfers::kMostRunBytes / 2 + 1;
  ASSERT_TRUE(store_.insertKey(many).value_or(false));
  transfers.add(many);
  // A relay's files go to their receiver one at a time.
  KeyRecord relay = unputKey(contents, "400003");
  relay.parked = false;
  ASSERT_TRUE(store_.removeKeyWithStorageId(relay.storageId).ok());
  ASSERT_TRUE(store_.insertKey(relay).value_or(false));
  transfers.add(relay);
  const std::string receiverToken =
      downloadToken(message(transfers, Side::receiver, "r1", {{"key", record.key}, {"state", "transfer"}}));

  const std::string body = joined(contents, 0, 3);
  const struct {
    const char* name;
    std::string token;
    size_t first;
    size_t last;
    std::string body;
    Headers headers;
    bool withLength;
    int status;
  } cases[] = {
      {"reversed", record.storageId, 3, 1, body, {}, true, 400},
      {"past the list", record.storageId, 2, 6, body, {}, true, 404},
      {"far past the list", record.storageId, 0, SIZE_MAX, body, {}, true, 404},
      {"a receiver's token", receiverToken, 0, 3, body, {}, true, 404},
      {"another key's token", "storage-nothing", 0, 3, body, {}, true, 404},
      {"a range of a run", record.storageId, 0, 3, body, {{"Content-Range", "bytes 0-9/10"}}, true, 400},
      {"one file more than a run may name", many.storageId, 2, 2 + Transfers::kMostRunFiles,
       std::string(4 * (Transfers::kMostRunFiles + 1), 'a'), {}, true, 400},
      {"more bytes than a run may carry", many.storageId, 0, 1, "", {}, true, 400},
      {"a file partly here", record.storageId, 2, 4, joined(contents, 2, 4), {}, true, 409},
      {"a file whole here", record.storageId, 5, 5, contents[5], {}, true, 409},
      {"a relay's files", relay.storageId, 0, 3, body, {}, true, 409},
      {"a body shorter than the files", record.storageId, 0, 3, body.substr(1), {}, true, 400},
      {"a body longer than the files", record.storageId, 0, 3, body + "x", {}, true, 400},
      {"a body of no told length", record.storageId, 0, 3, body, {}, false, 411},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t receivedBefore = transfers.counters().bytesReceived;
    auto answered = putRun(transfers, c.token, c.first, c.last, c.body, c.headers, SIZE_MAX, SIZE_MAX, c.withLength);
    EXPECT_EQ(answered->status, c.status);
    EXPECT_EQ(answered->taken(), 0u) << "no byte of the body is read";
    EXPECT_EQ(transfers.counters().bytesReceived, receivedBefore);
    EXPECT_EQ(transfers.counters().activeData, 0u);
    EXPECT_FALSE(std::filesystem::exists(pathOf(record, 0, ".part")));
  }
  // The bound itself is taken.
  auto bound = putRun(transfers, many.storageId, 2, 1 + Transfers::kMostRunFiles,
                      std::string(4 * Transfers::kMostRunFiles, 'a'));
  EXPECT_EQ(bound->status, 200);
  EXPECT_EQ(transfers.heldBytes(many.key, 1 + Transfers::kMostRunFiles), 4u);
}

// A run cut part way keeps the files before the cut whole and in place and
// the cut file's bytes in its ".part": the sender hears what each holds and
// puts the cut one on from there alone, then the rest.
TEST_F(TransfersRunPutTest, ACutRunKeepsTheWholeFilesAndTheCutFilesBytesForASinglePutToGoOn) {
  Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
  const std::vector<std::string> contents = smallFiles(6);
  const KeyRecord record = unputKey(contents, "500001");
  transfers.add(record);
  const size_t cutAt = contents[0].size() + contents[1].size() + 50;  // 50 bytes into file 3 (file 2 is empty)
  auto cut = putRun(transfers, record.storageId, 0, 5, joined(contents, 0, 5), {}, 30, cutAt);
  ASSERT_TRUE(cut->cutOff());
  EXPECT_EQ(cut->status, 0) << "nobody to answer";
  runUntil([&] { return transfers.counters().activeData == 0; });
  const std::vector<uint64_t> held = {contents[0].size(), contents[1].size(), 0, 50, 0, 0};
  for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(transfers.heldBytes(record.key, i), held[i]) << "file " << i;
  for (size_t i : {0, 1, 2}) EXPECT_TRUE(contentOf(pathOf(record, i)) == contents[i]) << "file " << i;
  EXPECT_EQ(contentOf(pathOf(record, 3, ".part")), contents[3].substr(0, 50));

  const FileListReply resend = message(transfers, Side::sender, record.ownerDeviceId,
                                       {{"key", record.key}, {"state", "transfer"}});
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(static_cast<uint64_t>(resend.body.get("file")[i]["sent"].asInt()), held[i]) << "file " << i;
  }
  // The cut file is no run's any more; it goes on alone, the rest in a run.
  EXPECT_EQ(putRun(transfers, record.storageId, 3, 5, joined(contents, 3, 5))->status, 409);
  const std::string rest = contents[3].substr(50);
  EXPECT_EQ(put(transfers, 3,
                {{"Content-Range", platform::format("bytes 50-%u/%u", contents[3].size() - 1, contents[3].size())}},
                record.storageId, rest),
            200);
  EXPECT_EQ(putRun(transfers, record.storageId, 4, 5, joined(contents, 4, 5))->status, 200);
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_TRUE(contentOf(pathOf(record, i)) == contents[i]) << "file " << i;
    EXPECT_EQ(recorded(pathOf(record, i)), std::optional<uint32_t>(crcOf(contents[i]))) << "file " << i;
  }
  EXPECT_EQ(transfers.counters().committedBytes, 0u);
}

// A single PUT of a file of the run under way takes that file over: the
// run stops there (410), the files before it in place, the single PUT's
// bytes in the file.
TEST_F(TransfersRunPutTest, ASinglePutOfAFileOfTheRunUnderWayTakesItOverAndTheRunStopsThere) {
  Transfers transfers(io_, settings_, store_, storeWork_, diskWork_);
  const std::vector<std::string> contents = smallFiles(4);
  const KeyRecord record = unputKey(contents, "600001");
  transfers.add(record);
  const std::string body = joined(contents, 0, 3);
  auto run = std::make_shared<PiecedPut>(io_, platform::format("/data/%@/0-3", record.storageId),
                                         Headers{{"Content-Length", std::to_string(body.size())}}, body, 10);
  run->holdAt(contents[0].size() + 10);
  transfers.putRun(run, record.storageId, 0, 3);
  runUntil([&] { return run->holding(); });
  ASSERT_TRUE(run->holding());
  const std::string other(contents[1].size(), 'X');
  ASSERT_EQ(put(transfers, 1, {}, record.storageId, other), 200);
  run->release();
  runUntil([&] { return run->status != 0; });
  EXPECT_EQ(run->status, 410);
  EXPECT_EQ(transfers.counters().activeData, 0u);
  EXPECT_TRUE(contentOf(pathOf(record, 0)) == contents[0]);
  EXPECT_TRUE(contentOf(pathOf(record, 1)) == other) << "the single PUT's bytes, none of the run's";
  EXPECT_EQ(transfers.heldBytes(record.key, 2), 0u);
}
}  // namespace
}  // namespace fvserver
