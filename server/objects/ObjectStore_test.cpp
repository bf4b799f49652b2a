#include "server/objects/ObjectStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "server/objects/ObjectsTestSupport.h"
#include "testing/LoopbackServer.h"
#include "testing/RefusedPort.h"
#include "testing/TemporaryDirectory.h"
#include "testing/objectstore/ObjectStoreGateway.h"

namespace fvserver {
namespace {

constexpr uint64_t kMiB = 1 << 20;

using fvtest::FileOf;
using fvtest::nextBucketName;
using fvtest::randomBytes;

std::optional<ObjectStoreFailure> kindOf(const platform::Status& status) {
  return status ? std::nullopt : objectStoreFailureOf(status.error());
}
template <class T>
std::optional<ObjectStoreFailure> kindOf(const platform::Result<T>& result) {
  return result ? std::nullopt : objectStoreFailureOf(result.error());
}

// Each test has a bucket of its own on the binary's one gateway.
class ObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    gateway_ = fvtest::sharedGatewayOrSkip(&whyNot);
    if (!gateway_) GTEST_SKIP() << "no object store to test against: " << whyNot;
    settings_ = settingsWithBucket(nextBucketName());
    store_ = std::make_unique<ObjectStore>(settings_);
    auto made = store_->ensureBucket();
    ASSERT_TRUE(made) << made.error().description();
    ASSERT_TRUE(*made) << "a fresh bucket was there already";
  }

  ObjectStoreSettings settingsWithBucket(const std::string& bucket) const {
    return fvtest::settingsWithBucket(*gateway_, bucket);
  }

  std::string read(const std::string& name, uint64_t offset = 0, uint64_t length = 0) {
    std::string bytes;
    auto status = store_->getObject(name, offset, length, [&](const char* data, size_t size) {
      bytes.append(data, size);
      return true;
    });
    EXPECT_TRUE(status) << status.error().description();
    return bytes;
  }

  std::vector<std::string> listed(const std::string& prefix) {
    std::vector<std::string> names;
    auto status = store_->listObjects(prefix, [&](const ObjectInfo& info) {
      names.push_back(info.name);
      return true;
    });
    EXPECT_TRUE(status) << status.error().description();
    return names;
  }

  fvtest::ObjectStoreGateway* gateway_ = nullptr;
  ObjectStoreSettings settings_;
  std::unique_ptr<ObjectStore> store_;
  fvtest::TemporaryDirectory folder_{"ferro-objects"};
};

TEST_F(ObjectStoreTest, PutHeadGetListAndDeleteAnObject) {
  // The object is a stretch in the middle of its file: only that is sent.
  const std::string bytes = randomBytes(300'000, 1);
  FileOf file(folder_, "file", "before" + bytes + "after");
  ASSERT_TRUE(store_->putObject("0123abcd/0", file.fd(), 6, bytes.size()));
  ASSERT_TRUE(store_->putObject("0123abcd/1", file.fd(), 0, 0));
  ASSERT_TRUE(store_->putObject("4567ef/0", file.fd(), 0, 5));
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 0) << "the descriptor's position was moved";

  auto head = store_->headObject("0123abcd/0");
  ASSERT_TRUE(head) << head.error().description();
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->size, bytes.size());
  EXPECT_FALSE((*head)->etag.empty());
  EXPECT_EQ(read("0123abcd/0"), bytes);
  EXPECT_EQ(read("0123abcd/1"), "");
  // Read only while it is the object its ETag names.
  std::string matched;
  ASSERT_TRUE(store_->getObject("0123abcd/0", 10, 5, (*head)->etag, [&](const char* data, size_t size) {
    matched.append(data, size);
    return true;
  }));
  EXPECT_EQ(matched, bytes.substr(10, 5));
  EXPECT_EQ(kindOf(store_->getObject("0123abcd/0", 10, 5, "0123456789abcdef0123456789abcdef",
                                     [](const char*, size_t) { return true; })),
            ObjectStoreFailure::Missing);

  EXPECT_EQ(listed("0123abcd/"), (std::vector<std::string>{"0123abcd/0", "0123abcd/1"}));
  EXPECT_EQ(listed("").size(), 3u);

  ASSERT_TRUE(store_->deleteObject("0123abcd/0"));
  auto gone = store_->headObject("0123abcd/0");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(store_->deleteObject("0123abcd/0")) << "deleting what is gone succeeds";
  EXPECT_EQ(kindOf(store_->getObject("0123abcd/0", 0, 0, [](const char*, size_t) { return true; })),
            ObjectStoreFailure::Missing);
  EXPECT_EQ(listed("0123abcd/"), (std::vector<std::string>{"0123abcd/1"}));

  // The bucket is there now: made once, then found.
  auto again = store_->ensureBucket();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(ObjectStoreTest, ARangeReadIsByteExact) {
  const std::string bytes = randomBytes(3 * kMiB + 17, 2);
  FileOf file(folder_, "file", bytes);
  ASSERT_TRUE(store_->putObject("range/0", file.fd(), 0, bytes.size()));

  struct Case {
    uint64_t offset;
    uint64_t length;  // 0: to the end
  };
  const Case cases[] = {
      {0, 1}, {1, 1}, {5, 100}, {kMiB - 3, 7}, {bytes.size() - 1, 1}, {2 * kMiB, 0}, {0, bytes.size()}, {17, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
    const uint64_t length = c.length > 0 ? c.length : bytes.size() - c.offset;
    EXPECT_EQ(read("range/0", c.offset, c.length), bytes.substr(c.offset, length));
  }

  // A range past the object's end is not served as if it were the bytes
  // asked for.
  const auto sink = [](const char*, size_t) { return true; };
  EXPECT_EQ(kindOf(store_->getObject("range/0", bytes.size() - 2, 10, sink)), ObjectStoreFailure::Failed);
  EXPECT_TRUE(kindOf(store_->getObject("range/0", bytes.size() + 10, 10, sink)).has_value());
  // A reader that stops ends the read.
  size_t taken = 0;
  auto stopped = store_->getObject("range/0", 0, 0, [&](const char*, size_t size) {
    taken += size;
    return false;
  });
  EXPECT_EQ(kindOf(stopped), ObjectStoreFailure::Failed);
  EXPECT_LT(taken, bytes.size());
}

TEST_F(ObjectStoreTest, AMultipartUploadCutMidPartContinuesFromItsListedParts) {
  const uint64_t part = 5 * kMiB;
  const std::string bytes = randomBytes(2 * part + 123'457, 3);
  FileOf file(folder_, "file", bytes);
  const std::string name = "0f0f0f0f/2";

  auto uploadId = store_->createMultipartUpload(name);
  ASSERT_TRUE(uploadId) << uploadId.error().description();
  auto first = store_->uploadPart(name, *uploadId, 1, file.fd(), 0, part);
  ASSERT_TRUE(first) << first.error().description();
  // The second part is cut in the middle of its body: the file behind it
  // ends early, and the connection goes with half of the part sent.
  FileOf halfFile(folder_, "half", bytes.substr(0, part + part / 2));
  auto cut = store_->uploadPart(name, *uploadId, 2, halfFile.fd(), part, part);
  EXPECT_EQ(kindOf(cut), ObjectStoreFailure::Failed);

  // After a restart the uploader knows only the object's name: the upload
  // and what it holds are found in the store.
  ObjectStore resumed(settings_);
  auto uploads = resumed.listMultipartUploads("0f0f0f0f/");
  ASSERT_TRUE(uploads) << uploads.error().description();
  ASSERT_EQ(uploads->size(), 1u);
  EXPECT_EQ(uploads->front().name, name);
  EXPECT_EQ(uploads->front().uploadId, *uploadId);
  auto parts = resumed.listParts(name, uploads->front().uploadId);
  ASSERT_TRUE(parts) << parts.error().description();
  ASSERT_EQ(parts->size(), 1u) << "the cut part is not held";
  EXPECT_EQ(parts->front().number, 1);
  EXPECT_EQ(parts->front().size, part);
  EXPECT_EQ(parts->front().etag, first->etag);

  // It continues after the parts it holds.
  uint64_t offset = 0;
  for (const auto& held : *parts) offset += held.size;
  std::vector<UploadedPart> all = *parts;
  for (int number = static_cast<int>(parts->size()) + 1; offset < bytes.size(); ++number) {
    const uint64_t length = std::min<uint64_t>(part, bytes.size() - offset);
    auto uploaded = resumed.uploadPart(name, *uploadId, number, file.fd(), offset, length);
    ASSERT_TRUE(uploaded) << uploaded.error().description();
    all.push_back(*uploaded);
    offset += length;
  }
  auto completed = resumed.completeMultipartUpload(name, *uploadId, all);
  ASSERT_TRUE(completed) << completed.error().description();
  EXPECT_EQ(read(name), bytes);
  auto left = resumed.listMultipartUploads("");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // Uploads are listed from after a name on, in name order, until the
  // visitor has seen enough.
  for (const char* other : {"0f0f0f0f/5", "0f0f0f0f/6", "0f0f0f0f/7"}) ASSERT_TRUE(store_->createMultipartUpload(other));
  std::vector<std::string> afterFive;
  ASSERT_TRUE(store_->listMultipartUploads("0f0f0f0f/", "0f0f0f0f/5", [&](const MultipartUpload& upload) {
    afterFive.push_back(upload.name);
    return true;
  }));
  EXPECT_EQ(afterFive, (std::vector<std::string>{"0f0f0f0f/6", "0f0f0f0f/7"}));
  int visited = 0;
  ASSERT_TRUE(store_->listMultipartUploads("", "", [&](const MultipartUpload&) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2);
  auto open = store_->listMultipartUploads("");
  ASSERT_TRUE(open);
  for (const auto& upload : *open) ASSERT_TRUE(store_->abortMultipartUpload(upload.name, upload.uploadId));

  // An aborted upload is gone with its parts; aborting it again succeeds.
  auto abandoned = store_->createMultipartUpload("0f0f0f0f/3");
  ASSERT_TRUE(abandoned);
  ASSERT_TRUE(store_->uploadPart("0f0f0f0f/3", *abandoned, 1, file.fd(), 0, part));
  ASSERT_TRUE(store_->abortMultipartUpload("0f0f0f0f/3", *abandoned));
  EXPECT_EQ(kindOf(store_->listParts("0f0f0f0f/3", *abandoned)), ObjectStoreFailure::Missing);
  EXPECT_TRUE(store_->abortMultipartUpload("0f0f0f0f/3", *abandoned));
  auto head = store_->headObject("0f0f0f0f/3");
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->has_value());
}

TEST_F(ObjectStoreTest, AListingLongerThanAPageComesWholeAndInOrder) {
  // A page holds 1,000 names: the rest come by the continuation token the
  // store hands out, which the next request must carry signed as sent.
  FileOf file(folder_, "file", "x");
  std::vector<std::string> names;
  for (int i = 0; i < 1003; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "feed/%04d", i);
    names.push_back(name);
    ASSERT_TRUE(store_->putObject(name, file.fd(), 0, 1)) << name;
  }
  ASSERT_TRUE(store_->putObject("other/0", file.fd(), 0, 1));
  EXPECT_EQ(listed("feed/"), names);

  // A visitor that has seen enough stops the listing.
  int seen = 0;
  ASSERT_TRUE(store_->listObjects("feed/", [&](const ObjectInfo&) { return ++seen < 10; }));
  EXPECT_EQ(seen, 10);

  // A listing goes on after a name, across the page it falls in.
  struct Case {
    const char* after;
    std::vector<std::string> first;
    size_t count;
  };
  const Case cases[] = {
      {"feed/0998", {"feed/0999", "feed/1000"}, 4},
      {"feed/0001", {"feed/0002", "feed/0003"}, 1001},
      {"feed/1002", {}, 0},
      {"feed/0500x", {"feed/0501"}, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    std::vector<std::string> after;
    ASSERT_TRUE(store_->listObjects("feed/", c.after, [&](const ObjectInfo& info) {
      after.push_back(info.name);
      return true;
    }));
    EXPECT_EQ(after.size(), c.count);
    for (size_t i = 0; i < c.first.size() && i < after.size(); ++i) EXPECT_EQ(after[i], c.first[i]);
  }
}

// Every failure a credential could leak through: none of their texts
// holds the access key or the secret, right or wrong.
TEST_F(ObjectStoreTest, FailuresAreTheirKindAndNoneTellsACredential) {
  const std::string bytes = randomBytes(1000, 4);
  FileOf file(folder_, "file", bytes);
  ASSERT_TRUE(store_->putObject("cafe/0", file.fd(), 0, bytes.size()));

  ObjectStoreSettings wrongSecret = settings_;
  wrongSecret.secretAccessKey = "WrongSecretWrongSecretWrongSecret0123456";
  ObjectStoreSettings unknownKey = settings_;
  unknownKey.accessKeyId = "AKNOBODYKNOWSTHISKEY";
  ObjectStoreSettings noBucket = settings_;
  noBucket.bucket = nextBucketName();
  fvtest::RefusedPort refused;
  ObjectStoreSettings unreachable = settings_;
  unreachable.endpoint = "http://127.0.0.1:" + std::to_string(refused.port());

  struct Case {
    const char* what;
    ObjectStoreSettings settings;
    ObjectStoreFailure expected;
  };
  const Case cases[] = {
      {"a wrong secret", wrongSecret, ObjectStoreFailure::Refused},
      {"an unknown access key", unknownKey, ObjectStoreFailure::Refused},
      {"a missing bucket (told, not made)", noBucket, ObjectStoreFailure::Refused},
      {"an endpoint nobody listens on", unreachable, ObjectStoreFailure::Unreachable},
  };
  const auto sink = [](const char*, size_t) { return true; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectStore store(c.settings);
    std::vector<std::pair<std::string, platform::Error>> errors;
    auto keep = [&](const char* call, const auto& result) {
      if (result) {
        ADD_FAILURE() << call << " succeeded";
        return;
      }
      EXPECT_EQ(objectStoreFailureOf(result.error()), c.expected)
          << call << ": " << result.error().localizedDescription();
      errors.emplace_back(call, result.error());
    };
    keep("put", store.putObject("cafe/1", file.fd(), 0, bytes.size()));
    keep("get", store.getObject("cafe/0", 0, 10, sink));
    keep("head", store.headObject("cafe/0"));
    keep("list", store.listObjects("", [](const ObjectInfo&) { return true; }));
    keep("create upload", store.createMultipartUpload("cafe/2"));
    keep("delete", store.deleteObject("cafe/0"));
    for (const auto& [call, error] : errors) {
      const std::string text = error.description();
      for (const std::string& secret : {settings_.accessKeyId, settings_.secretAccessKey,
                                        c.settings.accessKeyId, c.settings.secretAccessKey}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << call << " tells a credential: " << text;
      }
    }
  }
  // The object the refused calls aimed at is as it was.
  EXPECT_EQ(read("cafe/0"), bytes);

  // A missing object, and names the server never makes, refused before
  // anything is sent.
  EXPECT_EQ(kindOf(store_->getObject("cafe/9", 0, 0, sink)), ObjectStoreFailure::Missing);
  for (const std::string& name : std::vector<std::string>{"", "/cafe", "cafe/", "a//b", "a/../b", "..", "a/./b", "my file.txt", "caf\xc3\xa9",
                                  "a?b", "a%2fb", std::string(600, 'a')}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kindOf(store_->putObject(name, file.fd(), 0, 1)), ObjectStoreFailure::Refused);
    EXPECT_EQ(kindOf(store_->headObject(name)), ObjectStoreFailure::Refused);
  }
}

// What a store that misbehaves gets: never its answer taken for the bytes
// asked for, never a wait past the call's deadline. A loopback server plays
// the store here, as the gateway cannot be made to misbehave.
TEST(ObjectStoreAgainstAMisbehavingStore, ItsAnswersFailAsTheirKind) {
  fvtest::LoopbackServer server;
  const std::string bytes = randomBytes(100'000, 5);
  // By value: a held reply released at the end is answered on the server's
  // thread while this test's locals are already gone.
  auto whole = [bytes](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
    response.setStatus(200);
    response.setBody(bytes);
  };
  server.route("GET", "/bucket/ignores-range", whole);
  auto& cut = server.route("GET", "/bucket/cut", whole);
  cut.cutNext(1000, 100);
  auto& held = server.route("GET", "/bucket/held", whole);
  held.holdReplies();
  auto& heldHead = server.route("HEAD", "/bucket/held", whole);
  heldHead.holdReplies();
  server.route("GET", "/bucket/busy", [](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
    response.setStatus(503);
    response.setBody("<Error><Code>SlowDown</Code></Error>", "application/xml");
  });
  server.route("GET", "/bucket/broken", [](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
    response.setStatus(500);
    response.setBody("<Error><Code>InternalError</Code></Error>", "application/xml");
  });

  ObjectStoreSettings settings;
  settings.endpoint = server.url("/");
  settings.bucket = "bucket";
  settings.accessKeyId = "AKIDEXAMPLE";
  settings.secretAccessKey = "secret";
  settings.requestTimeoutSeconds = 0.5;
  ObjectStore store(settings);

  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t length;
    ObjectStoreFailure expected;
  };
  const Case cases[] = {
      {"ignores-range", 10, 100, ObjectStoreFailure::Failed},  // 200 and every byte
      {"cut", 0, 0, ObjectStoreFailure::Failed},               // ends before its length
      {"held", 0, 0, ObjectStoreFailure::Failed},              // a read to the end: no answer in time
      {"held", 5, 10, ObjectStoreFailure::Failed},             // a range: no answer in time
      {"busy", 0, 0, ObjectStoreFailure::Unreachable},         // 503: nothing done, try later
      {"broken", 0, 0, ObjectStoreFailure::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::string taken;
    auto status = store.getObject(c.name, c.offset, c.length, [&](const char* data, size_t size) {
      taken.append(data, size);
      return true;
    });
    EXPECT_EQ(kindOf(status), c.expected) << (status ? "" : status.error().localizedDescription());
  }
  EXPECT_EQ(kindOf(store.headObject("held")), ObjectStoreFailure::Failed);
  held.release();
  heldHead.release();
}

TEST(ObjectStoreSettingsTest, DescribingThemShowsTheCredentialsOnlyAsSetOrUnset) {
  ObjectStoreSettings settings;
  EXPECT_EQ(describe(settings), "object store: none (parked files on the local disk)");
  settings.endpoint = "https://s3.example.org";
  settings.bucket = "parked";
  settings.region = "eu-west-1";
  settings.accessKeyId = "AKIDEXAMPLEKEY";
  settings.secretAccessKey = "secret/Example+Key";
  const std::string text = describe(settings);
  EXPECT_EQ(text,
            "object store: endpoint=https://s3.example.org bucket=parked region=eu-west-1 access key id set, "
            "secret access key set");
  settings.secretAccessKey.clear();
  EXPECT_NE(describe(settings).find("secret access key unset"), std::string::npos);
}

}  // namespace
}  // namespace fvserver
