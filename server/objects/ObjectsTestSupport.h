#pragma once
// What the tests of the object store's client and of the parked bytes over
// it share: random bytes, a file that holds given bytes, and a bucket of a
// test's own on the binary's one gateway.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

#include "server/objects/ObjectStore.h"
#include "testing/TemporaryDirectory.h"
#include "testing/objectstore/ObjectStoreGateway.h"

namespace fvtest {

inline std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// A file holding `bytes`, open for reading.
class FileOf {
 public:
  FileOf(const TemporaryDirectory& folder, const std::string& name, const std::string& bytes) {
    const auto path = folder.file(name);
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    EXPECT_EQ(::write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(out);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~FileOf() { ::close(fd_); }
  FileOf(const FileOf&) = delete;
  FileOf& operator=(const FileOf&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A bucket name no other test of this process or another uses.
inline std::string nextBucketName() {
  static std::atomic<int> next{0};
  return "ferro-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// The settings that reach `bucket` on `gateway`.
inline fvserver::ObjectStoreSettings settingsWithBucket(const ObjectStoreGateway& gateway, const std::string& bucket) {
  fvserver::ObjectStoreSettings settings;
  settings.endpoint = gateway.endpoint().endpoint;
  settings.region = gateway.endpoint().region;
  settings.accessKeyId = gateway.endpoint().accessKey;
  settings.secretAccessKey = gateway.endpoint().secretKey;
  settings.bucket = bucket;
  return settings;
}

// The binary's gateway; nothing when the test is to skip (the packages are
// missing and nothing requires them), after a failure when it is to fail.
inline ObjectStoreGateway* sharedGatewayOrSkip(std::string* whyNot) {
  try {
    return &ObjectStoreGateway::shared();
  } catch (const ObjectStoreUnavailable& unavailable) {
    *whyNot = unavailable.what();
    if (ObjectStoreGateway::required()) ADD_FAILURE() << unavailable.what();
    return nullptr;
  }
}

}  // namespace fvtest
