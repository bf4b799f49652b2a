// The parked-bytes layer (server/files/ParkedBytes.h) in both of its places:
// the same behaviour from the local disk and from the object store (a real
// gateway), then what only the store's place has (parts, the spool, a lost
// answer). Here rather than beside the layer, as this binary is the one
// that starts a gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/files/DiskParkedBytes.h"
#include "server/files/ObjectParkedBytes.h"
#include "server/objects/ObjectStore.h"
#include "server/objects/ObjectsTestSupport.h"
#include "server/work/ServerEnv.h"
#include "testing/RefusedPort.h"
#include "testing/LoopbackSocket.h"
#include "testing/RunTogether.h"
#include "testing/TemporaryDirectory.h"
#include "testing/objectstore/ObjectStoreGateway.h"

namespace fvserver {
namespace {

constexpr uint64_t kPart = kMinPartBytes;

using fvtest::randomBytes;

// A storage id as the server draws them, different for each `n`.
std::string storageId(int n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", 0xf00d0000 + n);
  return id;
}

template <class T>
std::optional<ParkedFailure> parkedKindOf(const platform::Result<T>& result) {
  return result ? std::nullopt : parkedFailureOf(result.error());
}

// Writes `bytes` [held, upTo) into the upload as a PUT would, a piece at a
// time, flushing each full one.
void send(ParkedUpload& upload, const std::string& bytes, uint64_t upTo) {
  while (upload.held() < upTo) {
    const ParkedWriteRoom room = upload.room();
    if (room.length == 0) {
      auto flushed = upload.flush();
      ASSERT_TRUE(flushed) << flushed.error().description();
      ASSERT_GT(upload.room().length, 0u) << "no room after a flush at " << upload.held();
      continue;
    }
    const uint64_t length = std::min(room.length, upTo - upload.held());
    ASSERT_EQ(::pwrite(room.fd, bytes.data() + upload.held(), length, static_cast<off_t>(room.offset)),
              static_cast<ssize_t>(length));
    upload.wrote(length);
  }
}

enum class Place { disk, objectStore };
std::string nameOf(const ::testing::TestParamInfo<Place>& info) {
  return info.param == Place::disk ? "OnTheDisk" : "InTheObjectStore";
}

// One place, fresh for each test: a folder of its own on the disk, or a
// bucket and a spool of its own on the binary's gateway.
class ParkedBytesTest : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    if (GetParam() == Place::objectStore) {
      std::string whyNot;
      gateway_ = fvtest::sharedGatewayOrSkip(&whyNot);
      if (!gateway_) GTEST_SKIP() << "no object store to test against: " << whyNot;
      settings_ = fvtest::settingsWithBucket(*gateway_, fvtest::nextBucketName());
      store_ = std::make_unique<ObjectStore>(settings_);
      auto made = store_->ensureBucket();
      ASSERT_TRUE(made) << made.error().description();
    }
    place_ = makePlace();
  }

  // The place as an instance finds it (again, after a restart).
  std::unique_ptr<ParkedBytes> makePlace(uint64_t spoolBytes = uint64_t{1} << 30) {
    if (GetParam() == Place::disk) return std::make_unique<DiskParkedBytes>(env_, folder_.file("files"));
    return std::make_unique<ObjectParkedBytes>(*store_, env_,
                                               ParkedSpoolSettings{folder_.file("spool"), spoolBytes, kPart});
  }

  std::unique_ptr<ParkedUpload> open(ParkedBytes& place, const ParkedFileName& file, uint64_t size) {
    auto upload = place.openUpload(file, size);
    EXPECT_TRUE(upload) << upload.error().description();
    return upload ? std::move(*upload) : nullptr;
  }

  // A file made whole from `bytes`.
  void park(const ParkedFileName& file, const std::string& bytes) {
    auto upload = open(*place_, file, bytes.size());
    ASSERT_TRUE(upload);
    send(*upload, bytes, bytes.size());
    auto finished = upload->finish();
    ASSERT_TRUE(finished) << finished.error().description();
  }

  std::string read(const ParkedFileName& file, uint64_t offset, uint64_t length, const std::string& validator = "") {
    std::string bytes;
    auto status = place_->read(file, offset, length, validator, [&](const char* data, size_t size) {
      bytes.append(data, size);
      return true;
    });
    EXPECT_TRUE(status) << status.error().description();
    return bytes;
  }

  std::optional<ParkedFileFacts> facts(const ParkedFileName& file) {
    auto found = place_->facts(file);
    EXPECT_TRUE(found) << found.error().description();
    return found ? *found : std::nullopt;
  }

  std::set<std::string> orphans(ParkedBytes& place, size_t most, const std::set<std::string>& live, int* calls) {
    std::set<std::string> found;
    OrphanCursor cursor;
    for (*calls = 0; !cursor.finished && *calls < 1000; ++*calls) {
      auto scan = place.findOrphans(cursor, most, [&](const std::string& id) -> platform::Result<bool> {
        return live.contains(id);
      });
      EXPECT_TRUE(scan) << scan.error().description();
      if (!scan) break;
      found.insert(scan->storageIds.begin(), scan->storageIds.end());
      cursor = scan->next;
    }
    return found;
  }

  std::shared_ptr<ManualServerEnv> env_ = std::make_shared<ManualServerEnv>();
  fvtest::TemporaryDirectory folder_{"ferro-parked"};
  fvtest::ObjectStoreGateway* gateway_ = nullptr;
  ObjectStoreSettings settings_;
  std::unique_ptr<ObjectStore> store_;
  std::unique_ptr<ParkedBytes> place_;
};

INSTANTIATE_TEST_SUITE_P(Places, ParkedBytesTest, ::testing::Values(Place::disk, Place::objectStore), nameOf);

TEST_P(ParkedBytesTest, AFileIsWholeOnceFinishedAndItsRangesReadBackExactly) {
  // Empty, small, exactly one part, and several parts with a short end.
  const uint64_t sizes[] = {0, 1000, kPart, 2 * kPart + 123'457};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const uint64_t size = sizes[i];
    SCOPED_TRACE("size " + std::to_string(size));
    const ParkedFileName file{storageId(1), i};
    const std::string bytes = randomBytes(size, static_cast<unsigned>(i));
    park(file, bytes);

    auto found = facts(file);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size, size);
    EXPECT_GE(found->validator.size(), 3u);
    EXPECT_EQ(found->validator.front(), '"');
    if (size == 0) continue;
    struct Range {
      uint64_t offset, length;
    };
    for (const Range range : {Range{0, size}, Range{0, 1}, Range{size - 1, 1}, Range{size / 3, size / 2}}) {
      EXPECT_EQ(read(file, range.offset, range.length, found->validator), bytes.substr(range.offset, range.length))
          << range.offset << "+" << range.length;
    }
    // Found whole again: nothing more to put.
    auto again = open(*place_, file, size);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->held(), size);
    EXPECT_EQ(again->room().length, 0u);
    EXPECT_TRUE(again->finish());
  }
  EXPECT_FALSE(facts({storageId(1), 99}).has_value());
}

TEST_P(ParkedBytesTest, ACutPutContinuesFromWhatIsHeldAfterARestart) {
  const ParkedFileName file{storageId(2), 0};
  const std::string bytes = randomBytes(2 * kPart + 99, 7);
  {
    auto upload = open(*place_, file, bytes.size());
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->held(), 0u);
    send(*upload, bytes, kPart + 1000);
    // Not whole: nothing to read, and not finished.
    EXPECT_EQ(parkedKindOf(upload->finish()), ParkedFailure::NotFromThere);
  }  // the connection is cut
  EXPECT_FALSE(facts(file).has_value());

  // Another instance of the place, as after a restart.
  auto restarted = makePlace();
  auto upload = open(*restarted, file, bytes.size());
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->held(), kPart + 1000);
  EXPECT_LE(upload->earliestStart(), kPart);
  // Only from what is held, never past it.
  EXPECT_EQ(parkedKindOf(upload->startAt(kPart + 1001)), ParkedFailure::NotFromThere);
  if (upload->earliestStart() > 0) {
    EXPECT_EQ(parkedKindOf(upload->startAt(upload->earliestStart() - 1)), ParkedFailure::NotFromThere);
  }
  // What is held on this machine is its owner's alone.
  const auto held = folder_.file(GetParam() == Place::disk ? "files" : "spool");
  for (const auto& folder : {held, held / file.storageId}) {
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << folder;
  }
  for (const auto& entry : std::filesystem::directory_iterator(held / file.storageId)) {
    EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << entry.path();
  }
  // A PUT may start a little behind what is held: the rest is dropped.
  ASSERT_TRUE(upload->startAt(kPart + 500));
  EXPECT_EQ(upload->held(), kPart + 500);
  send(*upload, bytes, bytes.size());
  ASSERT_TRUE(upload->finish());
  auto found = facts(file);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size, bytes.size());
  EXPECT_TRUE(read(file, 0, bytes.size()) == bytes) << "the bytes read back differ";
}

TEST_P(ParkedBytesTest, AFilesUploadIsOpenOnceAtATime) {
  const ParkedFileName file{storageId(3), 0};
  auto first = open(*place_, file, 10);
  ASSERT_TRUE(first);
  auto second = place_->openUpload(file, 10);
  ASSERT_EQ(parkedKindOf(second), ParkedFailure::Busy);
  const ParkedAnswer answer = answerFor(second.error());
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.retryAfterSeconds, 1);
  // Another file of the key is not held up.
  EXPECT_TRUE(open(*place_, {storageId(3), 1}, 10));
  first.reset();
  EXPECT_TRUE(open(*place_, file, 10));
}

TEST_P(ParkedBytesTest, NamesTheServerNeverMakesAreRefusedBeforeAnythingIsDone) {
  const std::string ids[] = {"", "..", "../" + storageId(1).substr(3), storageId(1).substr(1),
                             storageId(1) + "0", "F00D0000000000000000000000000001", storageId(1).substr(0, 31) + "/",
                             "my file.txt"};
  const auto sink = [](const char*, size_t) { return true; };
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(parkedKindOf(place_->openUpload({id, 0}, 10)), ParkedFailure::NotAName);
    EXPECT_EQ(parkedKindOf(place_->facts({id, 0})), ParkedFailure::NotAName);
    EXPECT_EQ(parkedKindOf(place_->read({id, 0}, 0, 1, "", sink)), ParkedFailure::NotAName);
    EXPECT_EQ(parkedKindOf(place_->removeKey(id, 100)), ParkedFailure::NotAName);
  }
  EXPECT_FALSE(std::filesystem::exists(folder_.file("files")) && !std::filesystem::is_empty(folder_.file("files")));
  EXPECT_FALSE(std::filesystem::exists(folder_.file("spool")) && !std::filesystem::is_empty(folder_.file("spool")));
  if (store_) {
    int objects = 0;
    ASSERT_TRUE(store_->listObjects("", [&](const ObjectInfo&) { return ++objects > 0; }));
    EXPECT_EQ(objects, 0);
  }
}

TEST_P(ParkedBytesTest, ARangeReadOfAFileThatChangedSinceItsValidatorFails) {
  const ParkedFileName file{storageId(4), 0};
  park(file, "the first version");
  auto first = facts(file);
  ASSERT_TRUE(first.has_value());
  // The key's bytes go and the file is parked again (what a store does not
  // let a whole file do in place).
  auto removed = place_->removeKey(file.storageId, 100);
  ASSERT_TRUE(removed);
  park(file, "the other version");
  auto second = facts(file);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->validator, first->validator);

  auto stale = place_->read(file, 4, 5, first->validator, [](const char*, size_t) { return true; });
  ASSERT_FALSE(stale);
  EXPECT_EQ(answerFor(stale.error()).status, 404);
  EXPECT_EQ(read(file, 4, 5, second->validator), "other");
}

TEST_P(ParkedBytesTest, RemovingAKeyTakesItsFilesAndWhatIsUnderWayAndNothingOfAnotherKey) {
  const std::string bytes = randomBytes(kPart + 10, 9);
  const ParkedFileName whole{storageId(5), 0};
  const ParkedFileName underWay{storageId(5), 1};
  const ParkedFileName other{storageId(6), 0};
  park(whole, "whole");
  park(other, "another key's");
  {
    auto upload = open(*place_, underWay, bytes.size());
    ASSERT_TRUE(upload);
    send(*upload, bytes, kPart + 5);  // a part sent, and a piece
    ASSERT_TRUE(upload->flush());
  }
  // A few entries a call: it takes calls until nothing is left.
  int calls = 0;
  for (bool done = false; !done && calls < 10; ++calls) {
    auto removed = place_->removeKey(whole.storageId, 1);
    ASSERT_TRUE(removed) << removed.error().description();
    done = *removed;
  }
  EXPECT_LT(calls, 10);
  EXPECT_FALSE(facts(whole).has_value());
  auto upload = open(*place_, underWay, bytes.size());
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->held(), 0u) << "what was under way is gone";
  upload.reset();
  EXPECT_EQ(read(other, 0, 13), "another key's");
  if (store_) {
    auto uploads = store_->listMultipartUploads(whole.storageId + "/");
    ASSERT_TRUE(uploads);
    EXPECT_TRUE(uploads->empty());
  }
}

TEST_P(ParkedBytesTest, OrphansAreTheIdsTheStoreOfKeysNoLongerKnows) {
  park({storageId(7), 0}, "live");
  park({storageId(7), 1}, "live too");
  park({storageId(8), 0}, "gone");
  park({storageId(8), 1}, "gone too");
  // A key gone with a file still under way, and nothing whole.
  {
    const std::string bytes = randomBytes(kPart + 10, 10);
    auto upload = open(*place_, {storageId(9), 0}, bytes.size());
    ASSERT_TRUE(upload);
    send(*upload, bytes, kPart + 5);
    ASSERT_TRUE(upload->flush());
  }
  // What the server never made is never anybody's orphan.
  std::filesystem::create_directories(folder_.file("files") / "lost+found");
  if (store_) {
    fvtest::TemporaryDirectory scratch{"ferro-parked-scratch"};
    fvtest::FileOf x(scratch, "x", "x");
    ASSERT_TRUE(store_->putObject("notes/readme", x.fd(), 0, 1));
  }

  const std::set<std::string> expected = {storageId(8), storageId(9)};
  for (size_t most : {1, 1000}) {
    SCOPED_TRACE("at most " + std::to_string(most) + " a call");
    int calls = 0;
    EXPECT_EQ(orphans(*place_, most, {storageId(7)}, &calls), expected);
    EXPECT_LT(calls, 100) << "the scan never finished";
    if (most == 1) {
      EXPECT_GT(calls, 2) << "a call looks at no more than it is given";
    }
  }

  // A store of keys that cannot answer stops the scan: nothing is called
  // an orphan.
  auto failed = place_->findOrphans({}, 1000, [](const std::string&) -> platform::Result<bool> {
    return platform::Error("store", 1);
  });
  EXPECT_FALSE(failed);
  // The orphans' bytes go with their keys; the live key's stay.
  for (const auto& id : expected) {
    auto removed = place_->removeKey(id, 1000);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
  }
  int calls = 0;
  EXPECT_TRUE(orphans(*place_, 1000, {storageId(7)}, &calls).empty());
  EXPECT_EQ(read({storageId(7), 1}, 0, 8), "live too");
}

TEST(ParkedBytesAnswers, EachFailureIsAnsweredAsItsKindSays) {
  struct Case {
    platform::Error error;
    int status;
    int retryAfter;
    bool logged;
  };
  auto storeFailure = [](ObjectStoreFailure kind) {
    return platform::Error(kObjectStoreErrorDomain, static_cast<long>(kind),
                           {{platform::kLocalizedDescriptionKey, "object store: get 0/0: it went wrong"}});
  };
  const Case cases[] = {
      {storeFailure(ObjectStoreFailure::Unreachable), 503, 5, false},
      {storeFailure(ObjectStoreFailure::Refused), 500, 0, true},
      {storeFailure(ObjectStoreFailure::Failed), 500, 0, true},
      {storeFailure(ObjectStoreFailure::Missing), 404, 0, false},
      {parkedFailure(ParkedFailure::Busy, "x"), 503, 1, false},
      {parkedFailure(ParkedFailure::NotFromThere, "x"), 416, 0, false},
      {parkedFailure(ParkedFailure::Missing, "x"), 404, 0, false},
      {parkedFailure(ParkedFailure::NotAName, "x"), 404, 0, false},
      {parkedFailure(ParkedFailure::TooLarge, "x"), 413, 0, false},
      {parkedFailure(ParkedFailure::DiskFailed, "x"), 500, 0, true},
      {platform::Error("elsewhere", 7), 500, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.description());
    const ParkedAnswer answer = answerFor(c.error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.retryAfterSeconds, c.retryAfter);
    EXPECT_EQ(!answer.logLine.empty(), c.logged);
    if (c.logged) {
      EXPECT_TRUE(answer.logLine.starts_with("ferrovane-server: parked bytes: ")) << answer.logLine;
    }
  }
}

// --- The disk's place only ---------------------------------------------------

class DiskParkedBytesTest : public ParkedBytesTest {};
INSTANTIATE_TEST_SUITE_P(Places, DiskParkedBytesTest, ::testing::Values(Place::disk), nameOf);

// As the file server's PUT today: a file whose bytes may not be on the disk
// is not whole, and its sender is answered 500 to put it again.
TEST_P(DiskParkedBytesTest, AFileWhoseSyncFailsIsNotMadeWhole) {
  const ParkedFileName file{storageId(40), 0};
  auto upload = open(*place_, file, 5);
  ASSERT_TRUE(upload);
  send(*upload, "bytes", 5);
  env_->failSyncs(true);
  auto failed = upload->finish();
  env_->failSyncs(false);
  ASSERT_FALSE(failed);
  const ParkedAnswer answer = answerFor(failed.error());
  EXPECT_EQ(answer.status, 500);
  EXPECT_FALSE(answer.logLine.empty());
  EXPECT_FALSE(facts(file).has_value());
  ASSERT_TRUE(upload->finish());
  EXPECT_EQ(read(file, 0, 5), "bytes");
}

// A loopback proxy in front of the gateway that loses one answer on the
// test's word: the first request whose request line holds the pattern goes
// to the gateway whole, which does what it asks, and the connection is cut
// as the gateway's answer begins (after an interim "100 Continue", which is
// passed on), so that its client never hears it. Every request line it
// forwards is kept.
class AnswerLosingProxy {
 public:
  explicit AnswerLosingProxy(uint16_t target) : target_(target) {
    listener_ = fvtest::listenOnLoopback(port_);
    if (listener_ < 0) throw std::runtime_error("the proxy cannot listen");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~AnswerLosingProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& thread : threads_) thread.join();
    ::close(listener_);
  }
  AnswerLosingProxy(const AnswerLosingProxy&) = delete;
  AnswerLosingProxy& operator=(const AnswerLosingProxy&) = delete;

  uint16_t port() const { return port_; }
  void loseTheAnswerTo(std::string pattern) {
    std::lock_guard lock(mutex_);
    pattern_ = std::move(pattern);
  }
  int losses() {
    std::lock_guard lock(mutex_);
    return losses_;
  }
  // The forwarded requests whose line holds `text`.
  int requestsWith(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const auto& line) { return line.find(text) != std::string::npos; }));
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, client] { serve(client); });
    }
  }


  // Whether the request whose line is `line` loses its answer (once).
  bool losesItsAnswer(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    if (pattern_.empty() || line.find(pattern_) == std::string::npos) return false;
    pattern_.clear();
    return true;
  }

  void serve(int client) {
    const int server = fvtest::connectToLoopback(target_);
    if (server >= 0) {
      relay(client, server);
      ::close(server);
    }
    ::close(client);
  }

  void relay(int client, int server) {
    std::string line;
    bool lineSeen = false;
    bool losing = false;
    std::string answer;  // of a request that loses it: held until it is known not to be a 100
    char buffer[65536];
    while (!stopping_) {
      pollfd ready[] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(ready, 2, 100) <= 0) continue;
      if (ready[0].revents) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        if (!lineSeen) {
          line.append(buffer, std::min<size_t>(static_cast<size_t>(got), 4096));
          if (const size_t end = line.find("\r\n"); end != std::string::npos) {
            line.resize(end);
            lineSeen = true;
            losing = losesItsAnswer(line);
          }
        }
        if (!fvtest::sendAll(server, buffer, static_cast<size_t>(got))) return;
      }
      if (ready[1].revents) {
        const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        if (!losing) {
          if (!fvtest::sendAll(client, buffer, static_cast<size_t>(got))) return;
          continue;
        }
        answer.append(buffer, static_cast<size_t>(got));
        while (answer.starts_with("HTTP/1.1 100")) {
          const size_t end = answer.find("\r\n\r\n");
          if (end == std::string::npos) break;
          if (!fvtest::sendAll(client, answer.data(), end + 4)) return;
          answer.erase(0, end + 4);
        }
        if (answer.size() >= 12 && !answer.starts_with("HTTP/1.1 100")) {
          std::lock_guard lock(mutex_);
          ++losses_;
          return;  // both closed: the answer is lost
        }
      }
    }
  }

  const uint16_t target_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::string pattern_;
  std::vector<std::string> lines_;
  int losses_ = 0;
};

// Claims made at once from many workers never hold more than the spool
// has, nor two uploads of one file.
TEST(ParkedUploadClaimsTest, ClaimsMadeAtOnceAreCheckedAndTakenInOneStep) {
  // Room for ten parts and the one file's byte, whichever comes first.
  ParkedUploadClaims claims(10 * kPart + 1);
  std::atomic<int> taken{0};
  std::atomic<int> sameFileTaken{0};
  std::vector<std::function<void()>> roles;
  for (int i = 0; i < 16; ++i) {
    roles.push_back([&, i] {
      if (claims.claim("file/" + std::to_string(i), kPart)) ++taken;
      if (claims.claim("one/0", 1)) ++sameFileTaken;
    });
  }
  fvtest::runTogether(roles);
  EXPECT_EQ(taken.load(), 10);
  EXPECT_EQ(sameFileTaken.load(), 1);
  EXPECT_EQ(claims.claimedBytes(), 10 * kPart + 1);
  EXPECT_EQ(claims.openUploads(), 11u);
  for (int i = 0; i < 16; ++i) claims.release("file/" + std::to_string(i));
  claims.release("one/0");
  claims.release("one/0");
  EXPECT_EQ(claims.claimedBytes(), 0u);
  EXPECT_EQ(claims.openUploads(), 0u);
}

// --- The object store's place only -----------------------------------------

class ObjectParkedBytesTest : public ParkedBytesTest {
 protected:
  ObjectParkedBytes& objects() { return static_cast<ObjectParkedBytes&>(*place_); }
  std::vector<std::string> pieces() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.file("spool"), error)) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};
INSTANTIATE_TEST_SUITE_P(Places, ObjectParkedBytesTest, ::testing::Values(Place::objectStore), nameOf);

TEST_P(ObjectParkedBytesTest, APartWhoseAnswerWasLostIsFoundInTheStoreAndHeldOnce) {
  const ParkedFileName file{storageId(10), 0};
  const std::string name = ObjectParkedBytes::objectNameOf(file);
  const std::string bytes = randomBytes(2 * kPart + 10, 11);
  {
    auto upload = open(*place_, file, bytes.size());
    ASSERT_TRUE(upload);
    send(*upload, bytes, kPart);  // the first piece, full
  }
  EXPECT_EQ(pieces(), std::vector<std::string>{"0.1.piece"});
  // The piece went as part 1 and its answer was lost: the store holds it,
  // the spool too.
  auto uploadId = store_->createMultipartUpload(name);
  ASSERT_TRUE(uploadId);
  const int piece = ::open((folder_.file("spool") / file.storageId / "0.1.piece").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(piece, 0);
  ASSERT_TRUE(store_->uploadPart(name, *uploadId, 1, piece, 0, kPart));
  ::close(piece);

  auto upload = open(*place_, file, bytes.size());
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->held(), kPart) << "the part is held once, not twice";
  EXPECT_EQ(pieces(), std::vector<std::string>{"0.2.piece"}) << "the stale piece is gone";
  send(*upload, bytes, bytes.size());
  ASSERT_TRUE(upload->finish());
  EXPECT_TRUE(read(file, 0, bytes.size()) == bytes) << "the bytes read back differ";
  auto parts = store_->listMultipartUploads(name);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->empty()) << "the upload was completed, not another one made";
  EXPECT_TRUE(pieces().empty());
}

TEST_P(ObjectParkedBytesTest, UploadsAreFoundByTheirFilesExactNameOnly) {
  // Another key's upload, and one of file 10 of the same key, each with a
  // part: neither is file 1's.
  const std::string bytes = randomBytes(2 * kPart + 10, 12);
  fvtest::TemporaryDirectory scratch{"ferro-parked-scratch"};
  fvtest::FileOf part(scratch, "part", bytes.substr(0, kPart));
  for (const std::string& name : {storageId(12) + "/1", storageId(11) + "/10"}) {
    auto uploadId = store_->createMultipartUpload(name);
    ASSERT_TRUE(uploadId);
    ASSERT_TRUE(store_->uploadPart(name, *uploadId, 1, part.fd(), 0, kPart));
  }

  const ParkedFileName file{storageId(11), 1};
  auto upload = open(*place_, file, bytes.size());
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->held(), 0u);
  send(*upload, bytes, bytes.size());
  ASSERT_TRUE(upload->finish());
  EXPECT_TRUE(read(file, 0, bytes.size()) == bytes) << "the bytes read back differ";
  auto left = store_->listMultipartUploads("");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 2u) << "the others' uploads are theirs";
}

TEST_P(ObjectParkedBytesTest, TheSpoolHoldsAPieceAnUploadAndNoMoreInAll) {
  place_ = makePlace(2 * kPart);
  const std::string bytes = randomBytes(3 * kPart, 13);
  // A file claims a part of the spool, or itself when it is smaller.
  auto first = open(*place_, {storageId(13), 0}, bytes.size());
  auto second = open(*place_, {storageId(13), 1}, kPart - 10);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(objects().claims().claimedBytes(), 2 * kPart - 10);
  auto third = place_->openUpload({storageId(14), 0}, 11);
  EXPECT_EQ(parkedKindOf(third), ParkedFailure::Busy);
  EXPECT_TRUE(open(*place_, {storageId(14), 1}, 10)) << "what still fits is taken";

  // A piece never grows past its part: the next bytes wait for a flush.
  send(*first, bytes, kPart);
  EXPECT_EQ(first->room().length, 0u);
  EXPECT_EQ(std::filesystem::file_size(folder_.file("spool") / storageId(13) / "0.1.piece"), kPart);
  ASSERT_TRUE(first->flush());
  EXPECT_EQ(first->room().length, kPart);
  EXPECT_EQ(pieces(), (std::vector<std::string>{"0.2.piece", "1.1.piece", "1.1.piece"}));

  second.reset();
  first.reset();
  EXPECT_EQ(objects().claims().claimedBytes(), 0u);
  EXPECT_EQ(objects().claims().openUploads(), 0u);
  EXPECT_TRUE(open(*place_, {storageId(14), 0}, 10));

  // A file too large for 10,000 parts of the least size has larger ones.
  EXPECT_EQ(objects().partBytesFor(1), kPart);
  EXPECT_EQ(objects().partBytesFor(kMaxParts * kPart), kPart);
  EXPECT_EQ(objects().partBytesFor(kMaxParts * kPart + 1), kPart + (uint64_t{1} << 20));
  EXPECT_GE(objects().partBytesFor(uint64_t{64} << 30) * kMaxParts, uint64_t{64} << 30);
  EXPECT_EQ(parkedKindOf(place_->openUpload({storageId(15), 0}, kMaxParts * kMaxPartBytes + 1)),
            ParkedFailure::TooLarge);
}

TEST_P(ObjectParkedBytesTest, AStoreThatCannotBeReachedOrRefusesIsAnsweredAsSuchAndNamesNoSecret) {
  fvtest::RefusedPort refused;
  ObjectStoreSettings unreachable = settings_;
  unreachable.endpoint = "http://127.0.0.1:" + std::to_string(refused.port());
  ObjectStoreSettings wrongSecret = settings_;
  wrongSecret.secretAccessKey = "WrongSecretWrongSecretWrongSecret0123456";
  struct Case {
    const char* what;
    ObjectStoreSettings settings;
    int status;
  };
  const Case cases[] = {{"unreachable", unreachable, 503}, {"a wrong secret", wrongSecret, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectStore store(c.settings);
    ObjectParkedBytes place(store, env_, {folder_.file("spool"), uint64_t{1} << 30, kPart});
    std::vector<platform::Error> errors;
    auto keep = [&](const auto& result) {
      ASSERT_FALSE(result);
      errors.push_back(result.error());
    };
    keep(place.openUpload({storageId(16), 0}, 10));
    keep(place.facts({storageId(16), 0}));
    keep(place.read({storageId(16), 0}, 0, 1, "", [](const char*, size_t) { return true; }));
    keep(place.removeKey(storageId(16), 10));
    keep(place.findOrphans({}, 10, [](const std::string&) -> platform::Result<bool> { return true; }));
    for (const auto& error : errors) {
      const ParkedAnswer answer = answerFor(error);
      EXPECT_EQ(answer.status, c.status) << error.description();
      if (c.status == 503) {
        EXPECT_EQ(answer.retryAfterSeconds, 5);
      }
      for (const std::string& secret : {c.settings.accessKeyId, c.settings.secretAccessKey}) {
        EXPECT_EQ(answer.logLine.find(secret), std::string::npos) << answer.logLine;
      }
    }
    EXPECT_EQ(place.claims().openUploads(), 0u) << "a failed open holds nothing";
  }
  // A missing file is a 404.
  auto missing = place_->read({storageId(16), 0}, 0, 1, "", [](const char*, size_t) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(answerFor(missing.error()).status, 404);
}

// Each call whose answer is lost was applied: the upload finds that out
// from the store and goes on, sending nothing twice.
TEST_P(ObjectParkedBytesTest, ACallWhoseAnswerWasLostIsAskedAboutAndNeverSentTwice) {
  const uint16_t gatewayPort = static_cast<uint16_t>(std::stoi(settings_.endpoint.substr(settings_.endpoint.rfind(':') + 1)));
  struct Case {
    const char* what;
    uint64_t size;
    std::string lost;      // the request line whose answer is lost
    std::string counted;   // requests of the kind that must go once
    bool failsOnce;        // the call fails, and the next one goes on
  };
  const std::string bucket = "/" + settings_.bucket + "/";
  for (int n = 0; n < 4; ++n) {
    const ParkedFileName file{storageId(20 + n), 0};
    const std::string name = bucket + ObjectParkedBytes::objectNameOf(file);
    const Case cases[] = {
        {"a part", 2 * kPart + 10, "?partNumber=1&", "?partNumber=1&", false},
        {"a completion", 2 * kPart + 10, name + "?uploadId=", name + "?uploadId=", false},
        {"a simple put", 1000, "PUT " + name + " ", "PUT " + name + " ", false},
        {"the making of an upload", 2 * kPart + 10, "?uploads=", "?uploads=", true},
    };
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    AnswerLosingProxy proxy(gatewayPort);
    ObjectStoreSettings through = settings_;
    through.endpoint = "http://127.0.0.1:" + std::to_string(proxy.port());
    ObjectStore store(through);
    ObjectParkedBytes place(store, env_, {folder_.file("spool"), uint64_t{1} << 30, kPart});
    const std::string bytes = randomBytes(c.size, 30 + n);
    auto opened = place.openUpload(file, c.size);
    ASSERT_TRUE(opened) << opened.error().description();
    auto& upload = **opened;

    proxy.loseTheAnswerTo(c.lost);
    if (c.failsOnce) {
      send(upload, bytes, kPart);
      auto flushed = upload.flush();
      ASSERT_FALSE(flushed);
      EXPECT_EQ(answerFor(flushed.error()).status, 500);
      EXPECT_EQ(upload.held(), kPart) << "the piece is still held";
    }
    send(upload, bytes, c.size);
    auto finished = upload.finish();
    ASSERT_TRUE(finished) << finished.error().description();
    EXPECT_EQ(proxy.losses(), 1);
    EXPECT_EQ(proxy.requestsWith(c.counted), 1);

    std::string read;
    ASSERT_TRUE(place.read(file, 0, c.size, "", [&](const char* data, size_t size) {
      read.append(data, size);
      return true;
    }));
    EXPECT_TRUE(read == bytes) << "the bytes read back differ";
    auto left = store_->listMultipartUploads(file.storageId + "/");
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty()) << "no second upload was made";
  }
}

}  // namespace
}  // namespace fvserver
