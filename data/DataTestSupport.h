#pragma once
// Test support for the data tests: a stand-in for a new process of the same
// installation, fixture files, raw SQL on a database file (for fixtures and
// checks that must not go through the code under test), running a body on
// several threads at once, and a time zone set for one test.

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/db/HistoryDBUtils.h"
#include "platform/core/Data.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/Sqlite.h"

namespace fvtest {

// A second sandbox object on the root of the current one, current while
// this object lives. Nothing is shared with the first object but the files:
// fresh preferences, secure store and shared instances.
class ScopedNewProcess {
 public:
  ScopedNewProcess()
      : sandbox_(platform::Sandbox::create(platform::Sandbox::current()->homeDirectory())),
        previous_(platform::Sandbox::setCurrent(sandbox_)) {}
  ~ScopedNewProcess() { platform::Sandbox::setCurrent(previous_); }
  ScopedNewProcess(const ScopedNewProcess&) = delete;
  ScopedNewProcess& operator=(const ScopedNewProcess&) = delete;

 private:
  std::shared_ptr<platform::Sandbox> sandbox_;
  std::shared_ptr<platform::Sandbox> previous_;
};

// A temporary sandbox, current while this object lives, on the memory file
// system when there is one: tests that commit thousands of transactions
// then wait for locks rather than for the disk. File locking behaves the
// same there.
class ScopedMemorySandbox {
 public:
  ScopedMemorySandbox() {
    std::error_code ec;
    const bool memory = std::filesystem::is_directory("/dev/shm", ec);
    std::string pattern = (memory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
                          "ferrovane-sandbox-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a sandbox in " + pattern);
    root_ = pattern;
    previous_ = platform::Sandbox::setCurrent(platform::Sandbox::create(root_));
  }
  ~ScopedMemorySandbox() {
    platform::Sandbox::setCurrent(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScopedMemorySandbox(const ScopedMemorySandbox&) = delete;
  ScopedMemorySandbox& operator=(const ScopedMemorySandbox&) = delete;

 private:
  std::string root_;
  std::shared_ptr<platform::Sandbox> previous_;
};

// Sets the process's time zone (TZ) while this object lives and puts back
// what was there, or its absence, however the test ends.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* previous = ::getenv("TZ")) previous_ = previous;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Writes the bytes to `path`, creating its directory first; throws when
// that fails.
inline void writeFileCreatingDirectory(const std::string& path, platform::ByteView bytes) {
  const std::string directory = path.substr(0, path.rfind('/'));
  if (!platform::FileManager::createDirectory(directory, platform::Intermediates::Create) ||
      !platform::FileManager::writeAtomically(path, std::span(bytes.data(), bytes.size()))) {
    throw std::runtime_error("cannot write " + path);
  }
}

// A history row of a file that went through: the name is the path's last
// component, the detailed state STATE_FINISHED_SUCCESS.
inline fv::HistoryRecord finishedHistoryRecord(std::string key, std::string mode, std::string path) {
  fv::HistoryRecord r;
  r.key = std::move(key);
  r.mode = std::move(mode);
  r.path = std::move(path);
  r.name = r.path.substr(r.path.rfind('/') + 1);
  r.length = "10";
  r.modifiedTime = r.transferredDatetime = "1400000000";
  r.state = "STATE_FINISHED";
  r.detailedState = "STATE_FINISHED_SUCCESS";
  r.expiresTime = "0";
  r.succeedCount = "1";
  return r;
}

// Runs fixed SQL on the file; false when it fails.
inline bool execSql(const std::string& path, const std::string& sql) {
  auto db = platform::sqlite::Database::open(path);
  return db.ok() && db->exec(sql).ok();
}

// The first column of the first row as an integer (-1 on failure).
inline std::int64_t scalar(const std::string& path, const std::string& sql) {
  auto db = platform::sqlite::Database::open(path);
  if (!db.ok()) return -1;
  auto statement = db->prepare(sql);
  if (!statement.ok()) return -1;
  auto step = statement->step();
  if (!step.ok() || *step != platform::sqlite::Step::Row) return -1;
  return statement->columnInt64(0);
}

// Calls write(thread, i) for i from 0 below `writes` on each of `threads`
// threads released together; answers how many calls answered true.
inline int countConcurrentSuccesses(int threads, int writes, const std::function<bool(int, int)>& write) {
  std::atomic<int> successes = 0;
  std::latch start(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < writes; ++i) {
        if (write(t, i)) ++successes;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return successes;
}

}  // namespace fvtest
