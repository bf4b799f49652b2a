#pragma once
// ObjectStoreGateway is a real S3 gateway of the test's own: start-rgw (a
// one-node Ceph cluster and its RADOS Gateway, on free loopback ports, in a
// fresh temporary folder) run as a child that lives as long as the object.
// Starting one takes some 15 to 30 s, so a test binary shares one
// (shared()) and gives each test a bucket of its own.
//
// Easy to get wrong: the gateway is stopped by closing the script's
// standard input, which the script waits on; a test process that dies
// closes it too, so the daemons and their folder go with it. When the
// packages are missing the start throws ObjectStoreUnavailable, which a
// test turns into a skip unless FERRO_REQUIRE_OBJECT_STORE is set (CI sets
// it, so that it never skips there).

#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace fvtest {

// The gateway's programs are not installed (scripts/setup --test).
class ObjectStoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ObjectStoreEndpoint {
  std::string endpoint;  // "http://127.0.0.1:PORT"
  std::string region;
  std::string accessKey;
  std::string secretKey;
};

class ObjectStoreGateway {
 public:
  // Starts one and waits until it serves; throws ObjectStoreUnavailable
  // when its programs are missing, std::runtime_error when it fails.
  ObjectStoreGateway();
  ~ObjectStoreGateway();
  ObjectStoreGateway(const ObjectStoreGateway&) = delete;
  ObjectStoreGateway& operator=(const ObjectStoreGateway&) = delete;

  // The test binary's one gateway, started on first use and stopped when
  // the process exits. Throws as the constructor does (every call, when
  // the first failed).
  static ObjectStoreGateway& shared();
  // True when the tests must not skip for want of the packages.
  static bool required();

  const ObjectStoreEndpoint& endpoint() const { return endpoint_; }
  // Seconds from the start to the first answer, for the record.
  double startSeconds() const { return startSeconds_; }

 private:
  void stop();

  pid_t pid_ = -1;
  pid_t owner_ = -1;
  int input_ = -1;
  ObjectStoreEndpoint endpoint_;
  double startSeconds_ = 0;
};

}  // namespace fvtest
