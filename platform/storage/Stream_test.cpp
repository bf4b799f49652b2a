/*
 * Checks file handles and streams against files in a temporary sandbox directory. The tests cover
 * FileHandle reads, writes, seeks, truncation and error codes, and who closes an adopted
 * descriptor. They drain input streams in small chunks and write to output streams, including the
 * capacity-limited one. A last test follows event delivery through the current run loop, case by
 * case.
 */
#include "platform/storage/Stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "platform/storage/FileError.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FileManager.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"

namespace platform {
namespace {

// Copies the characters byte for byte, with no terminator.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class StreamTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  ScopedTemporarySandbox box_;
  // Relies on box_ being declared before dir_, so the sandbox exists when its directory is read.
  std::string dir_ = box_.sandbox().temporaryDirectory();
};

TEST_F(StreamTest, FileHandleReadsWritesSeeksAndTruncates) {
  auto h = FileHandle::create(path("f"));
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->write(bytes("hello world")));
  // 11 is the length of "hello world"; the write moved the offset to the end.
  EXPECT_EQ(*h->offset(), 11u);
  ASSERT_TRUE(h->seek(6));
  EXPECT_EQ(*h->read(100), bytes("world"));
  EXPECT_EQ(*h->read(100), Bytes{});  // at the end
  ASSERT_TRUE(h->truncate(5));
  // Truncating to 5 leaves "hello", so the later "!" makes "hello!".
  EXPECT_EQ(*h->seekToEnd(), 5u);
  ASSERT_TRUE(h->write(bytes("!")));
  ASSERT_TRUE(h->synchronize());
  ASSERT_TRUE(h->seek(0));
  EXPECT_EQ(*h->read(3), bytes("hel"));
  ASSERT_TRUE(h->close());

  // Once the handle is closed, both writing and a second close fail.
  EXPECT_FALSE(h->write(bytes("x")));
  EXPECT_FALSE(h->close());
  EXPECT_EQ(*FileManager::readContents(path("f")), bytes("hello!"));

  // Opening for writing neither creates nor truncates.
  auto w = FileHandle::openForWriting(path("f"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write(bytes("J")));
  // The write lands at offset 0 and replaces one byte: "hello!" becomes "Jello!".
  EXPECT_EQ(*FileManager::readContents(path("f")), bytes("Jello!"));
  auto noneForWriting = FileHandle::openForWriting(path("none"));
  ASSERT_FALSE(noneForWriting);
  EXPECT_EQ(noneForWriting.error().code(), cocoa_error::kFileNoSuchFile);
  auto noneForReading = FileHandle::openForReading(path("none"));
  ASSERT_FALSE(noneForReading);
  EXPECT_EQ(noneForReading.error().code(), cocoa_error::kFileReadNoSuchFile);

  // A handle opened for reading refuses writes with an error, not silently.
  auto r = FileHandle::openForReading(path("f"));
  auto refused = r->write(bytes("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().underlying()->code(), EBADF);
}

// A descriptor opened otherwise (here a pipe's writing end) is owned once
// adopted: closed when the handle that holds it last goes, never by one it
// was moved out of. The pipe tells: its reading end sees the end only once
// every writing end is closed.
TEST_F(StreamTest, AnAdoptedDescriptorIsClosedWithItsLastHandle) {
  // Whether the pipe's last writing end is gone: the end of the pipe, where
  // an open writer with nothing written answers EAGAIN.
  auto writerGone = [](int readingEnd) {
    char byte = 0;
    // Reading a waiting byte would answer 1, so this is only called on an empty pipe.
    return ::read(readingEnd, &byte, 1) == 0;
  };
  struct Case {
    const char* name;
    // What is done with the adopted handle; answers the handle it lives on in
    // (one holding nothing when it should be gone).
    std::function<FileHandle(FileHandle)> pass;
    bool livesOn;
  };
  const Case cases[] = {
      {"dropped", [](FileHandle) { return FileHandle(); }, false},
      {"closed", [](FileHandle handle) {
         EXPECT_TRUE(handle.close());
         return handle;
       }, false},
      {"moved on", [](FileHandle handle) {
         FileHandle next(std::move(handle));
         return next;
       }, true},
      {"moved over another, which closes the other's",
       [&](FileHandle handle) {
         int other[2];
         EXPECT_EQ(::pipe2(other, O_CLOEXEC | O_NONBLOCK), 0);
         FileHandle next = FileHandle::adopt(other[1]);
         // Move-assigning over next closes the descriptor next held, so the other pipe's reader
         // sees the end.
         next = std::move(handle);
         EXPECT_TRUE(writerGone(other[0]));
         ::close(other[0]);
         return next;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    // O_NONBLOCK keeps writerGone from blocking while a writer is still open.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    FileHandle kept = c.pass(FileHandle::adopt(ends[1], "pipe"));
    EXPECT_EQ(kept.isOpen(), c.livesOn);
    // The end is seen exactly when no handle lives on.
    EXPECT_EQ(writerGone(ends[0]), !c.livesOn);
    if (c.livesOn) {
      EXPECT_EQ(kept.descriptor(), ends[1]);
      ASSERT_TRUE(kept.write(bytes("x")));
      char got = 0;
      EXPECT_EQ(::read(ends[0], &got, 1), 1);
      EXPECT_EQ(got, 'x');
      // Replacing the last holder with an empty handle closes the descriptor.
      kept = FileHandle();
      EXPECT_TRUE(writerGone(ends[0]));
    }
    ::close(ends[0]);
  }
  // A failed call's descriptor adopted as it is: a handle that holds nothing.
  EXPECT_FALSE(FileHandle::adopt(-1).isOpen());
  EXPECT_FALSE(FileHandle().isOpen());
}

// Stops on 0 (end) or -1 (error), so an error only shows as missing text. With 20 bytes and chunk
// 3, it does six reads of 3, one of 2, then one of 0.
std::string drain(InputStream& in, std::size_t chunk) {
  std::string out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    std::ptrdiff_t n = in.read(buf.data(), buf.size());
    if (n <= 0) break;
    out.append(buf.begin(), buf.begin() + n);
  }
  return out;
}

TEST_F(StreamTest, InputStreamsReadInPiecesToTheEnd) {
  const std::string text = "0123456789abcdefghij";
  (void)FileManager::writeAtomically(path("in"), bytes(text));
  struct Case {
    const char* name;
    std::function<std::unique_ptr<InputStream>()> make;
    std::string expected;
  } cases[] = {
      {"file", [&] { return std::make_unique<FileInputStream>(path("in")); }, text},
      {"file from an offset", [&] { return std::make_unique<FileInputStream>(path("in"), 15); }, "fghij"},
      {"file from past its end", [&] { return std::make_unique<FileInputStream>(path("in"), 99); }, ""},
      {"memory", [&] { return std::make_unique<MemoryInputStream>(bytes(text)); }, text},
      {"empty memory", [&] { return std::make_unique<MemoryInputStream>(Bytes{}); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = c.make();
    std::uint8_t b;
    // Reading before open moves the stream to Error for good, so the next step builds a fresh one.
    EXPECT_EQ(in->read(&b, 1), -1);  // not open yet
    EXPECT_EQ(in->status(), StreamStatus::Error);

    in = c.make();
    in->open();
    EXPECT_EQ(in->status(), StreamStatus::Open);
    EXPECT_EQ(drain(*in, 3), c.expected);
    // The read that answered 0 inside drain set AtEnd.
    EXPECT_EQ(in->status(), StreamStatus::AtEnd);
    EXPECT_FALSE(in->hasBytesAvailable());
    EXPECT_EQ(in->read(&b, 1), 0);
    in->close();
    EXPECT_EQ(in->status(), StreamStatus::Closed);
  }

  FileInputStream missing(path("none"));
  missing.open();
  EXPECT_EQ(missing.status(), StreamStatus::Error);
  ASSERT_TRUE(missing.streamError());
  EXPECT_EQ(missing.streamError()->code(), cocoa_error::kFileReadNoSuchFile);
}

TEST_F(StreamTest, OutputStreamsWriteAndFailOnDemand) {
  const Bytes hello = bytes("hello");
  FileOutputStream file(path("out"));
  file.open();
  EXPECT_EQ(file.write(hello.data(), hello.size()), 5);
  file.close();
  FileOutputStream append(path("out"), FileWriteMode::Append);
  append.open();
  EXPECT_EQ(append.write(hello.data(), 2), 2);
  append.close();
  // The first stream truncated and wrote "hello", and the append added "he".
  EXPECT_EQ(*FileManager::readContents(path("out")), bytes("hellohe"));

  MemoryOutputStream memory;
  memory.open();
  memory.write(hello.data(), 5);
  memory.write(hello.data(), 1);
  EXPECT_EQ(memory.data(), bytes("helloh"));

  FailingOutputStream failing(7);
  failing.open();
  EXPECT_EQ(failing.write(hello.data(), 5), 5);
  EXPECT_EQ(failing.write(hello.data(), 5), 2);  // only the room that is left
  // A short write keeps the stream Open, so it still reports space.
  EXPECT_TRUE(failing.hasSpaceAvailable());
  EXPECT_EQ(failing.write(hello.data(), 5), -1);
  EXPECT_EQ(failing.status(), StreamStatus::Error);
  ASSERT_TRUE(failing.streamError());
  EXPECT_EQ(failing.streamError()->code(), ENOSPC);
  // Only the first 7 bytes offered were kept.
  EXPECT_EQ(failing.data(), bytes("hellohe"));

  // The parent directory does not exist, so opening fails even with O_CREAT.
  FileOutputStream blocked(path("none/out"));
  blocked.open();
  EXPECT_EQ(blocked.status(), StreamStatus::Error);
  // Writing on a stream in Error answers -1 and keeps the open error.
  EXPECT_EQ(blocked.write(hello.data(), 1), -1);
}

struct StreamEventLog : StreamDelegate {
  std::vector<std::string> names;
  void streamHandleEvent(Stream&, StreamEvent event) override { names.push_back(streamEventName(event)); }
};

TEST_F(StreamTest, EventsReachTheDelegateOnTheScheduledLoopOnly) {
  auto loop = RunLoop::current();
  auto log = std::make_shared<StreamEventLog>();
  auto drain = [&] {
    // Runs the loop without waiting until a pass handles nothing, which delivers everything
    // posted.
    while (loop->runOnce(Duration(0)) == RunLoop::RunResult::Handled) {
    }
  };

  MemoryInputStream unscheduled(bytes("ab"));
  unscheduled.setDelegate(log);
  unscheduled.open();
  drain();
  EXPECT_TRUE(log->names.empty()) << "a stream in no run loop reports nothing";

  MemoryInputStream in(bytes("ab"));
  in.setDelegate(log);
  in.scheduleInRunLoop(loop, "default");
  // The same loop under a second mode still hears each event once.
  in.scheduleInRunLoop(loop, "other");  // one loop hears each event once
  in.open();
  std::uint8_t buffer[8];
  EXPECT_EQ(in.read(buffer, 1), 1);
  // Open posted OpenCompleted and HasBytesAvailable, and this read's readiness event was coalesced
  // into the one still pending.
  EXPECT_TRUE(log->names.empty()) << "events are posted, never delivered inside the call";
  drain();
  EXPECT_EQ(in.read(buffer, 8), 1);
  EXPECT_EQ(in.read(buffer, 8), 0);
  drain();
  // The second drain adds one HasBytesAvailable from the read of 1 and EndEncountered from the
  // read of 0.
  EXPECT_EQ(log->names, (std::vector<std::string>{"OpenCompleted", "HasBytesAvailable", "HasBytesAvailable",
                                                  "EndEncountered"}));

  log->names.clear();
  FileInputStream missing(path("missing"));
  missing.setDelegate(log);
  missing.scheduleInRunLoop(loop, "default");
  missing.open();
  drain();
  // A failed open posts ErrorOccurred alone, with no OpenCompleted.
  EXPECT_EQ(log->names, std::vector<std::string>{"ErrorOccurred"});

  log->names.clear();
  {
    MemoryInputStream gone(bytes("x"));
    gone.setDelegate(log);
    gone.scheduleInRunLoop(loop, "default");
    gone.open();
  }
  // The events posted by open find the target cleared by the destructor and are dropped.
  drain();
  EXPECT_TRUE(log->names.empty()) << "an event whose stream is gone is dropped";

  // Properties need neither opening nor scheduling.
  MemoryInputStream props(bytes(""));
  EXPECT_TRUE(props.propertyForKey("k").isNull());
  props.setProperty(Value(3), "k");
  EXPECT_EQ(props.propertyForKey("k").asInt(), 3);
  props.setProperty(Value(), "k");
  EXPECT_TRUE(props.propertyForKey("k").isNull());
}

}  // namespace
}  // namespace platform
