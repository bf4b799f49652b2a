#include "server/files/Transfers.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <set>

#include <boost/asio/post.hpp>

#include "server/http/RateLimiter.h"
#include "server/base/ServerClock.h"
#include "server/files/FileCrc.h"
#include "server/files/UploadFile.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Try.h"
#include "platform/net/HttpFields.h"
#include "platform/security/Random.h"
#include "platform/storage/FileHandle.h"

namespace fvserver {
namespace {

constexpr std::string_view kTransfer = "transfer";
constexpr std::string_view kComplete = "complete";
constexpr std::string_view kCancel = "cancel";
constexpr std::string_view kFail = "fail";
constexpr size_t kPiece = 64 * 1024;
// Devices that declined a transfer, remembered to tell its sender how many:
// past this many the count stays (a sender needs no exact tally of
// thousands, and a transfer's memory stays bounded).
constexpr size_t kMaxDeclinesKept = 100;
// How long the store's word that a key is still this instance's holds
// before a request to it asks again (see confirm()).
constexpr platform::Duration kConfirmInterval{1.0};
// What a download hands the kernel at once from a file: below the least
// resume margin (relay_resume_margin_bytes, what a relay keeps behind a
// receiver that may resume), so bytes handed out but not yet sent are never
// punched.
constexpr size_t kSpan = 1024 * 1024;
// A parked file's CRC is read back once this much has arrived past where it
// was last asked to go, at most a slice a job, so that other disk work gets
// its turn between them.
constexpr uint64_t kCrcBehind = 8ull << 20;
constexpr uint64_t kCrcSlice = 64ull << 20;
static_assert(kSpan < kLeastRelayResumeMarginBytes);

bool isStateWord(std::string_view word) {
  return word == kTransfer || word == kComplete || word == kCancel || word == kFail;
}
bool isEndWord(std::string_view word) { return word == kCancel || word == kFail; }

FileListReply answer(const std::string& key, std::string_view state) {
  return {200, platform::Dictionary{{"key", key}, {"state", std::string(state)}}};
}

uint64_t nonNegative(const platform::Value& number) {
  return number.isNumber() && number.asInt() > 0 ? static_cast<uint64_t>(number.asInt()) : 0;
}

uint64_t fileSize(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// The bytes of the regular files under `folder` (links are not followed).
uint64_t bytesUnder(const std::filesystem::path& folder) {
  uint64_t total = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->is_regular_file(error) && !entry->is_symlink(error)) total += fileSize(entry->path());
  }
  return total;
}

// A store call that failed, logged: its text names what failed, never a
// value of the call.
void logStoreFailure(std::string_view what, const platform::Error& error) {
  platform::logf("ferrovane-server: %@%@", std::string(what), printable(error.localizedDescription()));
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturatingSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The clients whose announced bytes are counted: a device, and an address
// as the budgets count one ("" when the address is not known).
std::string deviceAnnouncer(const std::string& deviceId) { return "d:" + deviceId; }
std::string addressAnnouncer(const std::string& address) {
  return address.empty() ? "" : "a:" + addressGroup(address);
}

uint64_t heldAnnounced(const std::map<std::string, uint64_t>& announced, const std::string& client) {
  auto found = announced.find(client);
  return found == announced.end() ? 0 : found->second;
}

// Adds `bytes` (fewer when negative) to what `client` holds announced.
void adjustAnnounced(std::map<std::string, uint64_t>& announced, const std::string& client, int64_t bytes) {
  if (client.empty() || bytes == 0) return;
  uint64_t& held = announced[client];
  held = bytes > 0 ? saturatingAdd(held, static_cast<uint64_t>(bytes)) : saturatingSub(held, static_cast<uint64_t>(-bytes));
  if (held == 0) announced.erase(client);
}

// The least room a relay's pipe must have for a sender's next bytes to go
// into it rather than into the spill.
constexpr uint64_t kLeastPipeRoom = 64 * 1024;
// How long a relay's sender waits for its receiver to drain the pipe before
// its bytes go into the spill instead.
constexpr double kPipeGraceSeconds = 0.25;

// A pipe between a relay's sender and its one receiver: the sender's socket
// pages are spliced into it and from it into the receiver's socket, so that
// bytes a receiver keeps up with never touch the disk. It owns both ends.
// Those splices (HttpServer's) move bytes between sockets and a pipe in the
// kernel, with no file and no clock in them: nothing there for the env.
class RelayPipe {
 public:
  static std::shared_ptr<RelayPipe> open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    std::shared_ptr<RelayPipe> pipe(
        new RelayPipe(platform::FileHandle::adopt(ends[0]), platform::FileHandle::adopt(ends[1])));
    // As large as the system allows a step of the sender to be.
    const int size = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kSpan));
    pipe->capacity_ = size > 0 ? static_cast<uint64_t>(size) : static_cast<uint64_t>(::fcntl(ends[1], F_GETPIPE_SZ));
    return pipe;
  }
  RelayPipe(const RelayPipe&) = delete;
  RelayPipe& operator=(const RelayPipe&) = delete;

  int readingEnd() const { return read_.descriptor(); }
  int writingEnd() const { return write_.descriptor(); }
  // Bytes in the pipe now (lent to a reply and not yet sent, or not yet lent).
  uint64_t held() const {
    int count = 0;
    return ::ioctl(read_.descriptor(), FIONREAD, &count) == 0 && count > 0 ? static_cast<uint64_t>(count) : 0;
  }
  uint64_t room() const { return write_.isOpen() ? saturatingSub(capacity_, held()) : 0; }
  // A reply still splicing from the pipe then meets its end, not a wait.
  void closeWritingEnd() { write_ = platform::FileHandle(); }
  // Drops `count` bytes from the front.
  void discard(uint64_t count) {
    char sink[16 * 1024];
    while (count > 0) {
      const ssize_t got = ::read(read_.descriptor(), sink, static_cast<size_t>(std::min<uint64_t>(count, sizeof sink)));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      count -= static_cast<uint64_t>(got);
    }
  }
  // Moves the next `count` bytes into `fd` at `offset`; how many it moved.
  // The kernel moves the pipe's pages into the spill the env opened: a
  // write, as a PUT's pwrite is, which the env does not stand between (it
  // opens the file and syncs it); one that falls short leaves the bytes to
  // the sender's side, as a spill that cannot be opened does.
  uint64_t spill(int fd, uint64_t offset, uint64_t count) {
    uint64_t done = 0;
    while (done < count) {
      auto at = static_cast<loff_t>(offset + done);
      const ssize_t out =
          ::splice(read_.descriptor(), nullptr, fd, &at, static_cast<size_t>(count - done), SPLICE_F_MOVE);
      if (out < 0 && errno == EINTR) continue;
      if (out <= 0) break;
      done += static_cast<uint64_t>(out);
    }
    return done;
  }

 private:
  RelayPipe(platform::FileHandle read, platform::FileHandle write) : read_(std::move(read)), write_(std::move(write)) {}
  const platform::FileHandle read_;
  platform::FileHandle write_;
  uint64_t capacity_ = 0;
};

}  // namespace

struct Transfers::Transfer : std::enable_shared_from_this<Transfer> {
  struct File {
    uint64_t arrived = 0;  // bytes the server holds, from the start (a relay: were put)
    uint64_t punched = 0;  // a relay: bytes below this are gone
    uint64_t extent = 0;   // a relay: the end of the bytes put, ever
    uint64_t charged = 0;  // what the disk's accounts hold for it (see charge())
    uint64_t writer = 0;   // generation of the PUT that may write
    bool whole = false;    // parked: renamed into place
    // Parked: the CRC-32 of its bytes (FileCrc.h), read back behind its PUT
    // on the disk workers. `crcAsked`: the furthest those reads were asked
    // to go (where the CRC may have reached); `crcReading`: one is under way.
    std::shared_ptr<RunningCrc> crc;
    uint64_t crcAsked = 0;
    bool crcReading = false;
    // A relay: its spill file, open while the relay lives (punched behind
    // the receivers).
    std::shared_ptr<UploadFile> spill;
    // A relay forwarding to its one reader (see forwards()): the pipe, the
    // reader it is for, where that reader is, and the bytes in the pipe not
    // yet handed to it, [pipeEnd - piped, pipeEnd). The spill holds what
    // follows them. `pipeFull`: the pipe had no room for what the sender's
    // socket held, so the spill takes the bytes until the reader catches up.
    std::shared_ptr<RelayPipe> pipe;
    std::string pipeDevice;
    uint64_t pipeReader = 0;
    uint64_t readerAt = 0;
    uint64_t piped = 0;
    uint64_t pipeEnd = 0;
    bool pipeFull = false;
    // A sender's bytes are on their way into the pipe, not yet counted.
    bool pipeMoving = false;
    // Spilled bytes behind the point where forwarding began, kept until the
    // reader is a resume margin past them (see startForwarding()).
    std::deque<std::pair<uint64_t, uint64_t>> lingering;
    uint64_t lingerBytes = 0;
  };
  struct Receiver {
    std::string token;
    std::string state{kTransfer};
    std::vector<uint64_t> handedOut;
    std::vector<uint64_t> held;
    std::vector<uint64_t> readers;
    bool counted = false;
  };

  KeyRecord record;
  std::vector<File> files;
  std::string senderState;
  std::string ended;
  std::map<std::string, Receiver> receivers;
  std::string lastReceiver;
  // Receivers that looked at the list and left without asking for a byte
  // (each device once): the sender hears the count and waits on.
  std::set<std::string> declinedBy;
  // The receiver that completed a device-to-device key (which ended it).
  std::string deliveredTo;
  std::vector<std::weak_ptr<Waiter>> waiters;
  bool gone = false;
  // A parked key's announcement: who made it ("a:<address group>", "" when
  // not known), when its last byte came (or the key was made, or a PUT
  // began; the server's wall time), and whether it lapsed for want of bytes.
  std::string announcer;
  int64_t lastArrival = 0;
  bool lapsed = false;
  // Whether the store still has the key is being asked, and when it last
  // said so (the env's monotonic time).
  bool confirming = false;
  std::optional<ServerEnv::TimePoint> confirmedAt;

  bool allHeld() const {
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].arrived != record.files[i].size) return false;
    }
    return true;
  }
  bool anyArrived() const {
    return std::any_of(files.begin(), files.end(), [](const File& file) { return file.arrived > 0; });
  }
  bool receiverPresent() const {
    return std::any_of(receivers.begin(), receivers.end(), [](const auto& entry) {
      return entry.second.state == kTransfer || entry.second.state == kComplete;
    });
  }
  // A parked key's bytes are there to take once its upload has begun, and
  // after a restart once anything of it is on disk.
  bool senderPresent() const {
    return senderState == kTransfer || senderState == kComplete || (record.parked && (anyArrived() || allHeld()));
  }
  uint64_t receiverSent(const Receiver& receiver, size_t index) const {
    return std::min({receiver.held[index], receiver.handedOut[index], record.files[index].size});
  }
  // The furthest point every receiver has been handed (0 with none).
  uint64_t slowestReceiver(size_t index) const {
    std::optional<uint64_t> slowest;
    for (const auto& [id, receiver] : receivers) {
      if (isEndWord(receiver.state)) continue;
      slowest = std::min(slowest.value_or(UINT64_MAX), receiver.handedOut[index]);
    }
    return slowest.value_or(0);
  }
};

struct Transfers::Waiter {
  Waiter(ServerEnv& env, boost::asio::io_context& io) : timer(env, io) {}
  ServerTimer timer;
  ServerEnv::TimePoint deadline;
  std::function<bool()> done;
  std::function<void(bool)> then;
  bool finished = false;
};

// One GET's body: the bytes of one file from `first`, waited for while a
// relay's sender has not put them yet.
class Transfers::Reader : public BodySource, public std::enable_shared_from_this<Transfers::Reader> {
 public:
  Reader(Transfers& owner, std::shared_ptr<Transfer> transfer, std::string deviceId, std::string token, size_t index,
         uint64_t generation, platform::FileHandle opened, uint64_t first)
      : owner_(owner), transfer_(std::move(transfer)), deviceId_(std::move(deviceId)), token_(std::move(token)),
        index_(index), generation_(generation), file_(std::move(opened)), position_(first), buffer_(kPiece) {
    ++owner_.counters_.activeData;
    // A relay's reader gets a pipe of its own, unless another device's
    // reader has one (then both read the spill).
    auto& file = transfer_->files[index_];
    if (!transfer_->record.parked && (!file.pipe || file.pipeDevice == deviceId_)) {
      owner_.unpipe(*transfer_, index_);
      file.pipe = RelayPipe::open();
      file.pipeDevice = deviceId_;
      file.pipeReader = generation_;
      file.readerAt = position_;
      file.pipeEnd = position_;
    }
  }
  void next(std::function<void(std::string_view)> deliver) override {
    auto self = shared_from_this();
    whenAvailable(kPiece, [self, deliver = std::move(deliver)](uint64_t from, size_t length) {
      if (length == 0) return deliver({});
      // The pipe holds bytes a socket put there, not a file's: no disk is read.
      const ssize_t got = self->fromPipe()
                              ? ::read(self->pipe()->readingEnd(), self->buffer_.data(), length)
                              : self->owner_.clock_.env().readAt(self->file_.descriptor(), self->buffer_.data(), length, from);
      if (got <= 0) return deliver({});
      self->handOut(static_cast<uint64_t>(got));
      deliver(std::string_view(self->buffer_.data(), static_cast<size_t>(got)));
    });
  }

  // A span is lent to the socket, which holds the file's pages until the
  // client has read them. A relay's spill is freed a margin behind what
  // its receiver was handed, and a socket (a loopback one above all, whose
  // receiver's queue holds the same pages) can hold more than that margin:
  // freeing the file zeroes the pages it shares with them. So only a parked
  // file, never freed while served, and the relay's pipe are lent; the
  // spill's bytes are copied out (next()).
  bool inFile() const override { return transfer_->record.parked || fromPipe(); }

  void nextSpan(std::function<void(FileSpan)> deliver) override {
    auto self = shared_from_this();
    whenAvailable(kSpan, [self, deliver = std::move(deliver)](uint64_t from, size_t length) {
      if (length == 0) return deliver({});
      if (self->fromPipe()) {
        // Kept open until the connection has sent them.
        self->lent_ = self->pipe();
        self->handOut(length);
        return deliver(FileSpan{self->lent_->readingEnd(), 0, length, true});
      }
      // The pipe went while the span was awaited: the spill's bytes are not
      // lent (see inFile()); the reply ends short and the client asks again.
      if (!self->transfer_->record.parked) return deliver({});
      self->handOut(length);
      deliver(FileSpan{self->file_.descriptor(), from, length});
    });
  }

  void finished(bool) override {
    if (done_) return;
    done_ = true;
    --owner_.counters_.activeData;
    if (owns()) owner_.unpipe(*transfer_, index_);
    lent_.reset();
    // A wait for the sender's next bytes ends now rather than at them or at
    // the stall: it holds this reader and the reply's connection.
    owner_.notify(*transfer_);
  }


 private:
  // Calls `then` with where the next bytes lie (at most `most` of them) once
  // the sender has put any; a length of 0: no more will come.
  void whenAvailable(size_t most, std::function<void(uint64_t from, size_t length)> then) {
    auto self = shared_from_this();
    // The connection has sent what it was lent: a sender waiting for room
    // in the pipe has it now.
    if (owns()) owner_.notify(*transfer_);
    owner_.waitFor(
        transfer_, owner_.settings_.relayStallSeconds,
        [self] {
          return self->done_ || !self->wanted() || self->transfer_->files[self->index_].arrived > self->position_;
        },
        [self, most, then = std::move(then)](bool) {
          const auto& file = self->transfer_->files[self->index_];
          if (self->done_ || !self->wanted() || file.arrived <= self->position_) return then(0, 0);
          // The pipe's bytes come first; the spill holds what follows them.
          if (self->fromPipe()) return then(self->position_, static_cast<size_t>(std::min<uint64_t>(file.piped, most)));
          // Bytes forwarded to a reader that is gone are in no file: the
          // receiver asks again, and the sender puts them again.
          if (!self->transfer_->record.parked && self->position_ < file.punched) return then(0, 0);
          const uint64_t available = file.arrived - self->position_;
          then(self->position_, static_cast<size_t>(std::min<uint64_t>(available, most)));
        });
  }

  bool owns() const {
    const auto& file = transfer_->files[index_];
    return file.pipe && file.pipeDevice == deviceId_ && file.pipeReader == generation_;
  }
  const std::shared_ptr<RelayPipe>& pipe() const { return transfer_->files[index_].pipe; }
  // Whether the next bytes lie in the pipe.
  bool fromPipe() const {
    const auto& file = transfer_->files[index_];
    return owns() && file.piped > 0 && position_ == file.pipeEnd - file.piped;
  }

  void handOut(uint64_t count) {
    auto& transfer = *transfer_;
    if (fromPipe()) transfer.files[index_].piped -= count;
    position_ += count;
    owner_.counters_.bytesSent += count;
    if (owns()) {
      auto& file = transfer.files[index_];
      file.readerAt = position_;
      // Caught up: the sender's next bytes may go by the pipe again.
      if (position_ == file.arrived) file.pipeFull = false;
    }
    if (auto receiver = transfer.receivers.find(deviceId_);
        receiver != transfer.receivers.end() && receiver->second.token == token_) {
      auto& handedOut = receiver->second.handedOut[index_];
      handedOut = std::max(handedOut, position_);
    }
    owner_.release(transfer, index_);
    owner_.notify(transfer);
  }

  bool wanted() const { return owner_.readerWanted(*transfer_, deviceId_, token_, index_, generation_); }

  Transfers& owner_;
  std::shared_ptr<Transfer> transfer_;
  std::string deviceId_;
  std::string token_;
  size_t index_;
  uint64_t generation_;
  platform::FileHandle file_;
  uint64_t position_;
  std::vector<char> buffer_;
  // The pipe whose bytes were last lent to the connection.
  std::shared_ptr<RelayPipe> lent_;
  bool done_ = false;
};

// One run's body: whole parked files, one after another, each opened when
// its turn comes (a connection holds one file open at a time, as a single
// GET does) and checked to be the file the list names. A file that is put
// again, or whose key or receive ends, while its bytes go cuts the body:
// the bytes of one file are never passed off as another's.
class Transfers::RunReader : public BodySource, public std::enable_shared_from_this<Transfers::RunReader> {
 public:
  RunReader(Transfers& owner, std::shared_ptr<Transfer> transfer, std::string deviceId, std::string token,
            size_t first, size_t last)
      : owner_(owner), transfer_(std::move(transfer)), deviceId_(std::move(deviceId)), token_(std::move(token)),
        index_(first), last_(last) {
    ++owner_.counters_.activeData;
  }
  void next(std::function<void(std::string_view)> deliver) override {
    auto span = nextSpan(kPiece);
    if (!span) return deliver({});
    if (buffer_.empty()) buffer_.resize(kPiece);
    const ssize_t got = owner_.clock_.env().readAt(file_.descriptor(), buffer_.data(), span->length, span->offset);
    // Shorter than the file was when opened: it changed.
    if (got != static_cast<ssize_t>(span->length)) return deliver({});
    handOut(span->length);
    deliver(std::string_view(buffer_.data(), span->length));
  }
  // Whole parked files only: never freed while served.
  bool inFile() const override { return true; }
  void nextSpan(std::function<void(FileSpan)> deliver) override {
    auto span = nextSpan(kSpan);
    if (!span) return deliver({});
    handOut(span->length);
    deliver(*span);
  }
  void finished(bool) override {
    if (done_) return;
    done_ = true;
    --owner_.counters_.activeData;
    file_ = {};
    owner_.notify(*transfer_);
  }

 private:
  // Where the next bytes lie (at most `most` of them), the next file opened
  // once the current one is sent; none when the body cannot go on.
  std::optional<FileSpan> nextSpan(size_t most) {
    if (done_) return std::nullopt;
    while (!opened_ || position_ == sizeOf(index_)) {
      if (opened_ && index_ == last_) return std::nullopt;
      if (opened_) ++index_;
      if (!openCurrent()) return std::nullopt;
    }
    if (!intact()) return std::nullopt;
    return FileSpan{file_.descriptor(), position_,
                    static_cast<size_t>(std::min<uint64_t>(most, sizeOf(index_) - position_))};
  }
  uint64_t sizeOf(size_t index) const { return transfer_->record.files[index].size; }
  bool openCurrent() {
    opened_ = false;
    position_ = 0;
    file_ = {};
    const auto& file = transfer_->files[index_];
    auto receiver = transfer_->receivers.find(deviceId_);
    if (!file.whole || receiver == transfer_->receivers.end()) return false;
    // A later GET of the file (a resume) takes it over, as from a single GET.
    generation_ = ++receiver->second.readers[index_];
    writer_ = file.writer;
    if (!intact()) return false;
    opened_ = true;
    if (sizeOf(index_) == 0) return true;
    const auto path = owner_.pathOf(*transfer_, index_, "");
    const int opened = owner_.clock_.env().openFile(path, O_RDONLY);
    if (opened < 0) return false;
    file_ = platform::FileHandle::adopt(opened, path.string());
    struct stat facts {};
    return ::fstat(opened, &facts) == 0 && static_cast<uint64_t>(facts.st_size) == sizeOf(index_);
  }
  // The file is still the whole one opened, and still wanted.
  bool intact() const {
    const auto& file = transfer_->files[index_];
    return file.whole && file.writer == writer_ &&
           owner_.readerWanted(*transfer_, deviceId_, token_, index_, generation_);
  }
  void handOut(uint64_t count) {
    position_ += count;
    owner_.counters_.bytesSent += count;
    auto& handedOut = transfer_->receivers.at(deviceId_).handedOut[index_];
    handedOut = std::max(handedOut, position_);
  }

  Transfers& owner_;
  std::shared_ptr<Transfer> transfer_;
  std::string deviceId_;
  std::string token_;
  size_t index_;
  const size_t last_;
  bool opened_ = false;
  uint64_t generation_ = 0;
  uint64_t writer_ = 0;
  platform::FileHandle file_;
  uint64_t position_ = 0;
  std::vector<char> buffer_;
  bool done_ = false;
};

Transfers::Transfers(boost::asio::io_context& io, const ServerSettings& settings, Store& store,
                     BlockingWork& storeWork, BlockingWork& diskWork, std::shared_ptr<ServerEnv> env)
    : io_(io),
      settings_(settings),
      clock_(std::move(env), settings.testClockOffsetSeconds),
      store_(store),
      storeWork_(storeWork),
      diskWork_(diskWork),
      root_(std::filesystem::path(settings.dataDirectory) / "files"),
      ballast_(std::filesystem::path(settings.dataDirectory) / "ballast"),
      // Room enough for the store to delete keys on a full disk, and at
      // most half the reserve.
      ballastSize_(std::min(settings.freeDiskReserveBytes / 2, settings.maxBallastBytes)) {
  std::filesystem::create_directories(root_);
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

Transfers::~Transfers() { stop(); }

std::filesystem::path Transfers::pathOf(const Transfer& transfer, size_t index, std::string_view suffix) const {
  return root_ / transfer.record.storageId / (std::to_string(index) + std::string(suffix));
}

platform::Status Transfers::load() {
  auto records = FERRO_TRY(store_.keysOfInstance(settings_.publicUrl));
  for (auto& record : records) take(std::move(record));
  // A folder of a key kept under another public URL: this instance was
  // started under a new one, and the key comes along (with several
  // instances, only the keys whose folders are here move). A folder no key
  // names is kept: the store may be a fresh or a wrong one, and only its
  // word that a key ended deletes bytes.
  std::error_code error;
  uint64_t moved = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
    const std::string storageId = entry.path().filename().string();
    if (uploads_.contains(storageId)) continue;
    auto record = FERRO_TRY(store_.keyByStorageId(storageId));
    if (record && !keys_.contains(record->key)) {
      FERRO_TRY(store_.setKeyInstance(storageId, settings_.publicUrl));
      record->instance = settings_.publicUrl;
      take(std::move(*record));
      ++moved;
      continue;
    }
    ++counters_.orphanFolders;
    counters_.orphanBytes += bytesUnder(entry.path());
  }
  if (moved > 0) {
    platform::logf("ferrovane-server: %llu keys held here were kept under another public URL; they are now served as %@",
                   static_cast<unsigned long long>(moved), settings_.publicUrl);
  }
  if (counters_.orphanFolders > 0) {
    platform::logf("ferrovane-server: kept %llu folders (%llu bytes) under %@ that no key names",
                   static_cast<unsigned long long>(counters_.orphanFolders),
                   static_cast<unsigned long long>(counters_.orphanBytes), root_.string());
  }
  takeDiskLook(lookAtDisk(BallastStep::keep));
  return {};
}

void Transfers::take(KeyRecord record) {
  add(record);
  auto& transfer = *keys_.at(record.key);
  // A device-to-device key a receiver completed is over: its bytes went.
  if (!record.parked && record.downloadCount > 0) transfer.ended = std::string(kComplete);
  for (size_t i = 0; i < record.files.size(); ++i) {
    auto& file = transfer.files[i];
    if (!record.parked) {
      // A relay's bytes were for receivers that are gone: put again.
      removeRelayFile(transfer, i);
      continue;
    }
    if (std::filesystem::exists(pathOf(transfer, i, ""))) {
      file.arrived = record.files[i].size;
      file.whole = true;
    } else {
      file.arrived = std::min(fileSize(pathOf(transfer, i, ".part")), record.files[i].size);
    }
    charge(transfer, i);
  }
}

void Transfers::add(const KeyRecord& record, const std::string& address) {
  auto transfer = std::make_shared<Transfer>();
  transfer->record = record;
  transfer->announcer = addressAnnouncer(address);
  transfer->lastArrival = clock_.unixNow();
  transfer->files.resize(record.files.size());
  std::filesystem::path directory = root_ / record.storageId;
  std::filesystem::create_directories(directory);
  std::filesystem::permissions(directory, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  uploads_[record.storageId] = transfer;
  keys_[record.key] = transfer;
  {
    platform::MutexLock lock(sharedMutex_);
    listedFiles_[record.ownerDeviceId] += record.files.size();
  }
  if (record.parked) disk_[record.ownerDeviceId].parked += record.totalBytes();
  for (size_t i = 0; i < record.files.size(); ++i) charge(*transfer, i);
}

void Transfers::remove(const std::string& key, const std::string& storageId) {
  auto found = keys_.find(key);
  // The text may name a newer key by now: only the key removed goes.
  if (found == keys_.end() || found->second->record.storageId != storageId) return;
  retire(*found->second);
}

void Transfers::retire(Transfer& transfer) {
  if (transfer.gone) return;
  transfer.gone = true;
  unclaimListedFiles(transfer.record.files.size(), transfer.record.ownerDeviceId);
  uploads_.erase(transfer.record.storageId);
  for (const auto& [id, receiver] : transfer.receivers) downloads_.erase(receiver.token);
  for (size_t i = 0; i < transfer.files.size(); ++i) {
    unpipe(transfer, i);
    transfer.files[i].spill.reset();
    charge(transfer, i);
  }
  if (auto use = disk_.find(transfer.record.ownerDeviceId); use != disk_.end()) {
    if (transfer.record.parked) use->second.parked -= std::min(use->second.parked, transfer.record.totalBytes());
    if (use->second.parked == 0 && use->second.relay == 0) disk_.erase(use);
  }
  // Deleting a large file takes the file system a while: not on the loop.
  // A folder that stays (a removal the file system refused) is named in the
  // log, for the operator: its bytes serve no one.
  diskWork_.run([env = clock_.sharedEnv(), folder = root_ / transfer.record.storageId] {
    if (const std::error_code error = env->removeAll(folder)) {
      platform::logf("ferrovane-server: cannot remove the folder %@ of a key that ended: %@", folder.string(),
                     error.message());
    }
  });
  notify(transfer);
  keys_.erase(transfer.record.key);
}

uint64_t Transfers::heldBytes(const std::string& key, size_t index) const {
  auto found = keys_.find(key);
  if (found == keys_.end() || index >= found->second->files.size()) return 0;
  return found->second->files[index].arrived;
}

std::optional<Transfers::View> Transfers::view(const std::string& key) const {
  auto found = keys_.find(key);
  if (found == keys_.end() || found->second->gone) return std::nullopt;
  const Transfer& transfer = *found->second;
  View view;
  view.senderState = transfer.senderState;
  view.ended = transfer.ended;
  for (const auto& file : transfer.files) view.held.push_back(file.arrived);
  for (const auto& [deviceId, receiver] : transfer.receivers) view.receivers.push_back({deviceId, receiver.state});
  return view;
}

std::string Transfers::keyOfDataToken(const std::string& token) const {
  if (auto upload = uploads_.find(token); upload != uploads_.end()) {
    if (auto transfer = upload->second.lock()) return transfer->record.key;
  }
  if (auto download = downloads_.find(token); download != downloads_.end()) {
    if (auto transfer = download->second.first.lock()) return transfer->record.key;
  }
  return "";
}

bool Transfers::holdsFromStart(const std::string& token, size_t index) const {
  auto download = downloads_.find(token);
  auto transfer = download == downloads_.end() ? nullptr : download->second.first.lock();
  return transfer && index < transfer->files.size() && transfer->files[index].punched == 0;
}

// --- the disk ------------------------------------------------------------------

// What file `index` holds in the disk's accounts: a parked file's bytes yet
// to come (committed), a relay file's bytes on disk (its owner's and the
// instance's); nothing once the key is gone. Called after every change of
// what a file holds.
void Transfers::charge(Transfer& transfer, size_t index) {
  auto& file = transfer.files[index];
  const uint64_t size = transfer.record.files[index].size;
  uint64_t now = 0;
  if (!transfer.gone) {
    // A lapsed announcement holds nothing of the disk.
    now = transfer.record.parked ? (transfer.lapsed ? 0 : size - std::min(file.arrived, size))
                                 : saturatingSub(file.extent, file.punched) + file.lingerBytes;
  }
  if (transfer.record.parked) {
    counters_.committedBytes = counters_.committedBytes - file.charged + now;
    announce(transfer, static_cast<int64_t>(now) - static_cast<int64_t>(file.charged));
  } else {
    counters_.relayBytes = counters_.relayBytes - file.charged + now;
    auto& use = disk_[transfer.record.ownerDeviceId];
    use.relay = use.relay - file.charged + now;
  }
  file.charged = now;
  share(transfer.record.ownerDeviceId);
}

void Transfers::announce(const Transfer& transfer, int64_t bytes) {
  if (bytes == 0) return;
  platform::MutexLock lock(sharedMutex_);
  adjustAnnounced(announced_, deviceAnnouncer(transfer.record.ownerDeviceId), bytes);
  adjustAnnounced(announced_, transfer.announcer, bytes);
}

// Whether `bytes` more announced fit: within what the device and the
// address may hold announced, and on the disk (`free`) above the committed
// bytes and the reserve.
Transfers::Room Transfers::roomFor(uint64_t free, uint64_t bytes, const std::string& device,
                                   const std::string& address) const {
  if (saturatingAdd(heldAnnounced(announced_, device), bytes) > settings_.maxAnnouncedBytesPerDevice) {
    return Room::deviceFull;
  }
  if (!address.empty() &&
      saturatingAdd(heldAnnounced(announced_, address), bytes) > settings_.maxAnnouncedBytesPerAddress) {
    return Room::addressFull;
  }
  if (free != UINT64_MAX && saturatingSub(free, sharedCommitted_ + claimed_ + settings_.freeDiskReserveBytes) < bytes) {
    return Room::diskFull;
  }
  return Room::fits;
}

// Parked keys whose bytes stopped coming (or never began) hold the disk no
// longer: what they announced and have not sent is given back, so that
// announcing and sending nothing holds the disk for minutes, not for the
// keys' lifetimes. A PUT takes the room again (renewAnnouncement).
void Transfers::lapseStalledAnnouncements() {
  const int64_t now = clock_.unixNow();
  for (const auto& [key, transfer] : keys_) {
    if (!transfer->record.parked || transfer->lapsed || transfer->gone || transfer->allHeld()) continue;
    if (now - transfer->lastArrival < settings_.announcedBytesLapseSeconds) continue;
    transfer->lapsed = true;
    for (size_t i = 0; i < transfer->files.size(); ++i) charge(*transfer, i);
  }
}

// A PUT of a key whose announcement lapsed: the bytes still to come must
// fit again, as a new key's would.
Transfers::Room Transfers::renewAnnouncement(Transfer& transfer) {
  uint64_t missing = 0;
  for (size_t i = 0; i < transfer.files.size(); ++i) {
    missing += saturatingSub(transfer.record.files[i].size, transfer.files[i].arrived);
  }
  const std::string device = deviceAnnouncer(transfer.record.ownerDeviceId);
  {
    platform::MutexLock lock(sharedMutex_);
    if (Room room = roomFor(diskFree_, missing, device, transfer.announcer); room != Room::fits) return room;
    // Claimed while the files are charged again, as a new key's bytes are.
    claimed_ += missing;
    adjustAnnounced(announced_, device, static_cast<int64_t>(missing));
    adjustAnnounced(announced_, transfer.announcer, static_cast<int64_t>(missing));
  }
  transfer.lapsed = false;
  for (size_t i = 0; i < transfer.files.size(); ++i) charge(transfer, i);
  platform::MutexLock lock(sharedMutex_);
  claimed_ -= std::min(claimed_, missing);
  adjustAnnounced(announced_, device, -static_cast<int64_t>(missing));
  adjustAnnounced(announced_, transfer.announcer, -static_cast<int64_t>(missing));
  return Room::fits;
}

uint64_t Transfers::relayBytesOf(const std::string& deviceId) const {
  platform::MutexLock lock(sharedMutex_);
  auto use = sharedRelay_.find(deviceId);
  return use == sharedRelay_.end() ? 0 : use->second;
}

// Mirrors what the store workers read of the loop's accounts.
void Transfers::share(const std::string& deviceId) {
  auto use = disk_.find(deviceId);
  const uint64_t relay = use == disk_.end() ? 0 : use->second.relay;
  platform::MutexLock lock(sharedMutex_);
  sharedCommitted_ = counters_.committedBytes;
  if (relay == 0) {
    sharedRelay_.erase(deviceId);
  } else {
    sharedRelay_[deviceId] = relay;
  }
}

// What more a device's relays may put on disk: its quota less its parked
// keys and relays here, and the free disk above the committed bytes and
// the reserve.
uint64_t Transfers::spaceFor(const std::string& deviceId) const {
  auto use = disk_.find(deviceId);
  const uint64_t used = use == disk_.end() ? 0 : use->second.parked + use->second.relay;
  const uint64_t quota = saturatingSub(settings_.deviceQuotaBytes, used);
  if (diskFree_ == UINT64_MAX) return quota;
  return std::min(quota, saturatingSub(diskFree_, counters_.committedBytes + settings_.freeDiskReserveBytes));
}

// How far a relay's sender may write file `index` now: a window ahead of
// the slowest receiver, within the room its owner has (bytes put again
// below what the file holds take no more disk).
uint64_t Transfers::relayRoom(const Transfer& transfer, size_t index) const {
  const auto& file = transfer.files[index];
  const uint64_t window =
      saturatingSub(transfer.slowestReceiver(index) + settings_.relayWindowBytes, file.arrived);
  const uint64_t rewritten = saturatingSub(file.extent, file.arrived);
  return std::min(window, saturatingAdd(rewritten, spaceFor(transfer.record.ownerDeviceId)));
}

// --- the ballast -----------------------------------------------------------------
// The ballast is disk taken ahead, given back when the disk is full so that
// the store can still write (a delete is a write) and keys can be deleted
// and swept; made again once the disk has the room. Its file is made and
// removed off the loop (a disk worker, or a store worker about to write on
// a full disk), one at a time under ballastMutex_.

Transfers::DiskLook Transfers::lookAtDisk(BallastStep step) {
  DiskLook look;
  look.writtenBefore = written_.load();
  look.free = clock_.env().freeBytes(root_).value_or(UINT64_MAX);
  if (ballastSize_ == 0) return look;
  platform::MutexLock lock(ballastMutex_);
  const uint64_t held = ballastHeld_.load();
  if (held > 0 && (step == BallastStep::release || (look.free != UINT64_MAX && look.free < ballastSize_))) {
    if (const std::error_code error = clock_.env().removeFile(ballast_)) {
      // Still held: the next look tries again.
      if (!std::exchange(ballastStuck_, true)) {
        platform::logf("ferrovane-server: cannot release the ballast %@: %@", ballast_.string(), error.message());
      }
    } else {
      ballastStuck_ = false;
      ballastHeld_ = 0;
      look.released = held;
      if (look.free != UINT64_MAX) look.free = saturatingAdd(look.free, held);
    }
    return look;
  }
  if (held > 0 || step != BallastStep::keep) return look;
  if (std::filesystem::exists(ballast_)) {
    ballastHeld_ = fileSize(ballast_);
    return look;
  }
  if (look.free == UINT64_MAX || look.free < settings_.freeDiskReserveBytes + ballastSize_) return look;
  auto file = platform::FileHandle::adopt(clock_.env().openFile(ballast_, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!file.isOpen()) return look;
  const bool made = ::fallocate(file.descriptor(), 0, 0, static_cast<off_t>(ballastSize_)) == 0;
  (void)file.close();
  if (!made) {
    (void)clock_.env().removeFile(ballast_);
    return look;
  }
  ballastHeld_ = ballastSize_;
  look.free = saturatingSub(look.free, ballastSize_);
  return look;
}

uint64_t Transfers::freeNow(uint64_t free, uint64_t writtenBefore) const {
  return free == UINT64_MAX ? free : saturatingSub(free, written_.load() - writtenBefore);
}

void Transfers::noteWritten(uint64_t bytes) {
  written_ += bytes;
  if (diskFree_ != UINT64_MAX) diskFree_ = saturatingSub(diskFree_, bytes);
}

void Transfers::takeDiskLook(const DiskLook& look) {
  diskFree_ = freeNow(look.free, look.writtenBefore);
  if (look.released > 0) {
    platform::logf("ferrovane-server: the disk is full: released the ballast (%llu bytes)",
                   static_cast<unsigned long long>(look.released));
  }
}

std::optional<uint64_t> Transfers::fullDiskFree() const {
  constexpr uint64_t kLeastFree = 1 << 20;
  if (diskFree_ == UINT64_MAX || ballastHeld_.load() > 0 || diskFree_ >= std::max(ballastSize_, kLeastFree)) {
    return std::nullopt;
  }
  return diskFree_;
}

void Transfers::refreshDisk(BallastStep step) {
  if (lookingAtDisk_ && step != BallastStep::release) return;
  lookingAtDisk_ = true;
  const bool taken = diskWork_.tryRun([this, step] { return lookAtDisk(step); },
                                      [this](DiskLook look) {
                                        lookingAtDisk_ = false;
                                        takeDiskLook(look);
                                      });
  if (!taken) lookingAtDisk_ = false;
}

void Transfers::noteFreeBytes(std::optional<uint64_t> free, uint64_t writtenBefore) {
  diskFree_ = freeNow(free.value_or(UINT64_MAX), writtenBefore);
  if (ballastHeld_.load() > 0 && diskFree_ < ballastSize_) refreshDisk(BallastStep::leave);
}

Transfers::Room Transfers::claimRoom(uint64_t bytes, const std::string& deviceId, const std::string& address) {
  const DiskLook look = lookAtDisk(BallastStep::leave);
  if (look.released > 0) {
    boost::asio::post(io_, [this, look] { takeDiskLook(look); });
  }
  const std::string device = deviceAnnouncer(deviceId);
  const std::string group = addressAnnouncer(address);
  platform::MutexLock lock(sharedMutex_);
  if (Room room = roomFor(look.free, bytes, device, group); room != Room::fits) return room;
  claimed_ += bytes;
  adjustAnnounced(announced_, device, static_cast<int64_t>(bytes));
  adjustAnnounced(announced_, group, static_cast<int64_t>(bytes));
  return Room::fits;
}

bool Transfers::claimListedFiles(uint64_t files, const std::string& deviceId) {
  platform::MutexLock lock(sharedMutex_);
  uint64_t& listed = listedFiles_[deviceId];
  if (listed + files > settings_.maxListedFilesPerDevice) {
    if (listed == 0) listedFiles_.erase(deviceId);
    return false;
  }
  listed += files;
  return true;
}

void Transfers::unclaimListedFiles(uint64_t files, const std::string& deviceId) {
  if (files == 0) return;
  platform::MutexLock lock(sharedMutex_);
  auto found = listedFiles_.find(deviceId);
  if (found == listedFiles_.end()) return;
  found->second -= std::min(found->second, files);
  if (found->second == 0) listedFiles_.erase(found);
}

void Transfers::unclaimRoom(uint64_t bytes, const std::string& deviceId, const std::string& address) {
  if (bytes == 0) return;
  platform::MutexLock lock(sharedMutex_);
  claimed_ -= std::min(claimed_, bytes);
  adjustAnnounced(announced_, deviceAnnouncer(deviceId), -static_cast<int64_t>(bytes));
  adjustAnnounced(announced_, addressAnnouncer(address), -static_cast<int64_t>(bytes));
}

uint64_t Transfers::makeRoom() {
  const DiskLook look = lookAtDisk(BallastStep::leave);
  if (look.released > 0) {
    boost::asio::post(io_, [this, look] { takeDiskLook(look); });
  }
  if (look.free == UINT64_MAX) return UINT64_MAX;
  uint64_t committed = 0;
  {
    platform::MutexLock lock(sharedMutex_);
    committed = sharedCommitted_ + claimed_;
  }
  return saturatingSub(look.free, committed + settings_.freeDiskReserveBytes);
}

void Transfers::removeRelayFile(const Transfer& transfer, size_t index) {
  if (const std::error_code error = clock_.env().removeFile(pathOf(transfer, index, ".relay"))) {
    platform::logf("ferrovane-server: cannot remove a relay's file in %@: %@", transfer.record.storageId,
                   error.message());
  }
}

// A device-to-device transfer that ended keeps no bytes: nobody may take
// them any more.
void Transfers::dropRelay(Transfer& transfer) {
  if (transfer.record.parked) return;
  for (size_t i = 0; i < transfer.files.size(); ++i) {
    auto& file = transfer.files[i];
    removeRelayFile(transfer, i);
    unpipe(transfer, i);
    file.spill.reset();
    diskFree_ = saturatingAdd(diskFree_, file.charged);
    file.punched = std::max(file.punched, file.extent);
    file.lingering.clear();
    file.lingerBytes = 0;
    charge(transfer, i);
  }
}

void Transfers::end(Transfer& transfer, std::string_view word) {
  transfer.ended = std::string(word);
  dropRelay(transfer);
  notify(transfer);
}

std::shared_ptr<Transfers::Transfer> Transfers::live(const std::string& key) {
  auto found = keys_.find(key);
  if (found == keys_.end()) return nullptr;
  auto transfer = found->second;
  if (transfer->record.expiresTime <= clock_.unixNow()) {
    changeStore([storageId = transfer->record.storageId](Store& store) -> platform::Status {
      FERRO_TRY(store.removeKeyWithStorageId(storageId));
      return {};
    });
    ++counters_.keysExpired;
    retire(*transfer);
    return nullptr;
  }
  return transfer;
}

// Another instance sharing the store may have deleted or replaced the key:
// asked on the store's worker while the request goes on (one question at a
// time a key; none when the workers are all busy), and not again for
// kConfirmInterval once the store said the key is still this one: a folder's
// receiver GETs its files one after another, and asking for each of them
// made the store's workers the server's busiest threads. A removal through
// another instance is seen within that interval. Only the storage id is
// read: a key's whole record would cost each of its files the whole list.
void Transfers::confirm(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->confirming) return;
  const ServerEnv::TimePoint now = clock_.monotonicNow();
  if (transfer->confirmedAt && now - *transfer->confirmedAt < kConfirmInterval) return;
  transfer->confirming = true;
  auto& store = store_;
  const bool asked = storeWork_.tryRun(
      [&store, key = transfer->record.key]() -> std::optional<std::optional<std::string>> {
        // The store did not answer: nothing is concluded.
        return platform::valueOrNone(store.storageIdOfKey(key));
      },
      [this, transfer, now](std::optional<std::optional<std::string>> stored) {
        transfer->confirming = false;
        if (!stored || transfer->gone) return;
        if (!*stored || **stored != transfer->record.storageId) return retire(*transfer);
        transfer->confirmedAt = now;
      });
  if (!asked) transfer->confirming = false;
}

void Transfers::changeStore(std::function<platform::Status(Store&)> change) {
  storeWork_.run([&store = store_, change = std::move(change)] {
    if (auto changed = change(store); !changed) logStoreFailure("", changed.error());
  });
}

void Transfers::sweep() {
  // The free disk, and the ballast made again once there is room for it.
  refreshDisk(BallastStep::keep);
  // Keys known here whose time has passed (also those another instance
  // removed from the shared store).
  std::vector<std::shared_ptr<Transfer>> gone;
  for (const auto& [key, transfer] : keys_) {
    if (transfer->record.expiresTime <= clock_.unixNow()) gone.push_back(transfer);
  }
  for (auto& transfer : gone) retire(*transfer);
  lapseStalledAnnouncements();
  if (sweeping_ || stopping_) return;
  sweeping_ = true;
  sweepFetch();
}

void Transfers::sweepFetch() {
  auto& store = store_;
  const bool taken = storeWork_.tryRun(
      [&store, instance = settings_.publicUrl, now = clock_.unixNow()]() -> std::optional<std::vector<ExpiredKey>> {
        auto records = store.expiredKeys(instance, now);
        if (!records) {
          logStoreFailure("sweep: ", records.error());
          return std::nullopt;
        }
        std::vector<ExpiredKey> expired;
        for (const auto& record : *records) expired.push_back({record.key, record.storageId});
        return expired;
      },
      [this](std::optional<std::vector<ExpiredKey>> expired) {
        if (!expired || expired->empty() || stopping_) {
          sweeping_ = false;
          return;
        }
        sweepSlice(std::make_shared<std::vector<ExpiredKey>>(std::move(*expired)));
      });
  if (!taken) sweeping_ = false;
}

void Transfers::sweepSlice(std::shared_ptr<std::vector<ExpiredKey>> expired) {
  // Keys removed from the store in one call of a worker: few, so that the
  // store's other callers (and its write lock) are not held up long.
  const size_t count = std::min(expired->size(), settings_.sweepSliceKeys);
  std::vector<ExpiredKey> slice(expired->end() - static_cast<std::ptrdiff_t>(count), expired->end());
  expired->resize(expired->size() - count);
  auto& store = store_;
  const bool taken = storeWork_.tryRun(
      [&store, slice = std::move(slice)]() {
        // Removed by storage id: a key made meanwhile with the same text
        // (key/create, a wished key) is not the one that expired.
        std::vector<ExpiredKey> removed;
        bool whole = true;
        for (const auto& key : slice) {
          auto gone = store.removeKeyWithStorageId(key.storageId);
          if (!gone) {
            logStoreFailure("sweep: ", gone.error());
            whole = false;
            break;
          }
          removed.push_back(key);
        }
        return std::make_pair(std::move(removed), whole);
      },
      [this, expired](std::pair<std::vector<ExpiredKey>, bool> done) {
        for (const auto& key : done.first) {
          ++counters_.keysExpired;
          remove(key.text, key.storageId);
        }
        if (!done.second || stopping_) {
          sweeping_ = false;
          return;
        }
        // The next slice, or the next batch the store holds.
        if (!expired->empty()) return sweepSlice(expired);
        sweepFetch();
      });
  if (!taken) sweeping_ = false;
}

void Transfers::stop() {
  stopping_ = true;
  for (auto& [key, transfer] : keys_) notify(*transfer);
}

// --- waiting -------------------------------------------------------------------

void Transfers::notify(Transfer& transfer) {
  auto waiters = std::move(transfer.waiters);
  transfer.waiters.clear();
  for (auto& weak : waiters) {
    if (auto waiter = weak.lock(); waiter && !waiter->finished) {
      transfer.waiters.push_back(waiter);
      waiter->timer.cancel();
    }
  }
}

void Transfers::waitFor(const std::shared_ptr<Transfer>& transfer, double seconds, std::function<bool()> done,
                        std::function<void(bool)> then) {
  if (stopping_ || done()) return then(done());
  auto waiter = std::make_shared<Waiter>(clock_.env(), io_);
  waiter->deadline = clock_.monotonicNow() + envSeconds(seconds);
  waiter->done = std::move(done);
  waiter->then = std::move(then);
  transfer->waiters.push_back(waiter);
  arm(waiter);
}

void Transfers::arm(const std::shared_ptr<Waiter>& waiter) {
  waiter->timer.expiresAt(waiter->deadline);
  waiter->timer.asyncWait([this, waiter](const boost::system::error_code&) {
    if (waiter->finished) return;
    const bool done = waiter->done();
    if (!done && !stopping_ && clock_.monotonicNow() < waiter->deadline) return arm(waiter);
    waiter->finished = true;
    auto then = std::move(waiter->then);
    then(done);
  });
}

// --- file-list messages ------------------------------------------------------

void Transfers::fileListMessage(Side side, const std::string& deviceId, const platform::Dictionary& message,
                                std::function<void(FileListReply)> reply) {
  const platform::Value& key = message.get("key");
  const platform::Value& state = message.get("state");
  if (!key.isString() || !state.isString()) {
    return reply({400, platform::Dictionary{{"error", "\"key\" and \"state\" must be texts"}}});
  }
  if (!isStateWord(state.asString())) return reply({400, platform::Dictionary{{"error", "unknown state"}}});
  auto transfer = live(key.asString());
  if (!transfer || (side == Side::sender && transfer->record.ownerDeviceId != deviceId)) {
    return reply(answer(key.asString(), "wrong_key"));
  }
  confirm(transfer);
  if (transfer->record.parked) {
    // The file server holds a parked key's files: no sender takes part in a
    // receive ("passive").
    reply = [reply = std::move(reply)](FileListReply answered) {
      if (answered.status == 200) answered.body.set("passive", true);
      reply(std::move(answered));
    };
  }
  if (side == Side::receiver) return receiverMessage(transfer, deviceId, message, state.asString(), std::move(reply));
  // The sender hears how many receivers looked at the files and declined,
  // so that it can say so while it waits on for another.
  reply = [reply = std::move(reply), transfer](FileListReply answered) {
    if (answered.status == 200 && !transfer->declinedBy.empty())
      answered.body.set("declined", static_cast<int64_t>(transfer->declinedBy.size()));
    reply(std::move(answered));
  };

  const platform::Value& files = message.get("file");
  if (files.count() == transfer->record.files.size()) {
    std::vector<int64_t> times;
    bool changed = false;
    for (size_t i = 0; i < transfer->record.files.size(); ++i) {
      int64_t time = transfer->record.files[i].time;
      if (files[i]["time"].isNumber()) time = files[i]["time"].asInt();
      changed = changed || time != transfer->record.files[i].time;
      transfer->record.files[i].time = time;
      times.push_back(time);
    }
    if (changed) {
      // The reply waits for the store: what it says must be what a restart finds.
      auto& store = store_;
      return storeWork_.run(
          [&store, key = transfer->record.key, times] {
            if (auto kept = store.setFileTimes(key, times); !kept) logStoreFailure("", kept.error());
          },
          [this, transfer, state = std::string(state.asString()), reply = std::move(reply)]() mutable {
            senderMessage(transfer, state, std::move(reply));
          });
    }
  }
  senderMessage(transfer, state.asString(), std::move(reply));
}

void Transfers::senderMessage(const std::shared_ptr<Transfer>& transfer, const std::string& state,
                              std::function<void(FileListReply)> reply) {
  const std::string& key = transfer->record.key;
  if (!transfer->ended.empty()) return reply(endedForSender(*transfer));
  if (isEndWord(state)) {
    transfer->senderState = state;
    end(*transfer, state);
    return reply(answer(key, state));
  }
  if (state == kComplete && transfer->allHeld()) {
    transfer->senderState = state;
    notify(*transfer);
    return reply(answer(key, kComplete));
  }
  transfer->senderState = kTransfer;
  notify(*transfer);
  auto respond = [this, transfer, reply](bool) {
    if (transfer->gone) return reply(answer(transfer->record.key, "wrong_key"));
    if (!transfer->ended.empty()) return reply(endedForSender(*transfer));
    if (!transfer->record.parked && !transfer->receiverPresent()) {
      return reply(answer(transfer->record.key, "no_request"));
    }
    std::vector<uint64_t> held;
    for (const auto& file : transfer->files) held.push_back(file.arrived);
    FileListReply answered = answer(transfer->record.key, kTransfer);
    answered.body.set("file", fileList(*transfer, transfer->record.storageId, held));
    if (!transfer->lastReceiver.empty()) answered.body.set("peer_device_id", transfer->lastReceiver);
    reply(std::move(answered));
  };
  if (transfer->record.parked) return respond(true);
  waitFor(
      transfer, settings_.pairingWaitSeconds,
      [transfer] { return transfer->gone || !transfer->ended.empty() || transfer->receiverPresent(); },
      std::move(respond));
}

void Transfers::receiverMessage(const std::shared_ptr<Transfer>& transfer, const std::string& deviceId,
                                const platform::Dictionary& message, const std::string& state,
                                std::function<void(FileListReply)> reply) {
  const std::string& key = transfer->record.key;
  if (transfer->ended == kComplete) {
    // A device-to-device key its receiver completed is over: that
    // receiver's "complete" again is answered so; anyone else is answered
    // as for a key that no longer works.
    const bool again = state == kComplete && deviceId == transfer->deliveredTo;
    return reply(answer(key, again ? kComplete : "wrong_key"));
  }
  if (!transfer->ended.empty()) return reply(answer(key, transfer->ended));
  auto found = transfer->receivers.find(deviceId);
  // Whether this device asked for any byte (a message without "file"
  // starts its receive afresh below, but what it did stays done).
  const bool tookPart = found != transfer->receivers.end() &&
                        std::any_of(found->second.readers.begin(), found->second.readers.end(),
                                    [](uint64_t requests) { return requests > 0; });
  noteReceiver(transfer, deviceId, message.get("file"));
  Transfer::Receiver& receiver = transfer->receivers.find(deviceId)->second;
  if (isEndWord(state)) return receiverLeft(*transfer, deviceId, state, tookPart, std::move(reply));
  if (state == kComplete) return receiverCompleted(*transfer, deviceId, std::move(reply));
  receiver.state = kTransfer;
  transfer->lastReceiver = deviceId;
  notify(*transfer);
  waitFor(
      transfer, settings_.pairingWaitSeconds,
      [transfer] { return transfer->gone || !transfer->ended.empty() || transfer->senderPresent(); },
      [this, transfer, deviceId, reply = std::move(reply)](bool) { answerReceiver(*transfer, deviceId, reply); });
}

void Transfers::noteReceiver(const std::shared_ptr<Transfer>& transfer, const std::string& deviceId,
                             const platform::Value& reported) {
  const size_t count = transfer->files.size();
  auto found = transfer->receivers.find(deviceId);
  if (!reported.isArray() || found == transfer->receivers.end()) {
    // A receive that starts afresh: nothing of it counts as received.
    if (found != transfer->receivers.end()) downloads_.erase(found->second.token);
    Transfer::Receiver fresh;
    fresh.token = platform::randomHex(16);
    fresh.handedOut.assign(count, 0);
    fresh.held.assign(count, 0);
    fresh.readers.assign(count, 0);
    if (found != transfer->receivers.end()) fresh.counted = found->second.counted;
    downloads_[fresh.token] = {transfer, deviceId};
    found = transfer->receivers.insert_or_assign(deviceId, std::move(fresh)).first;
  }
  Transfer::Receiver& receiver = found->second;
  for (size_t i = 0; i < count; ++i) {
    receiver.held[i] = reported.count() == count ? nonNegative(reported[i]["size"]) : 0;
  }
}

// The receiver of `deviceId` (which noteReceiver() made) is gone.
void Transfers::receiverLeft(Transfer& transfer, const std::string& deviceId, const std::string& state, bool tookPart,
                             std::function<void(FileListReply)> reply) {
  transfer.receivers.find(deviceId)->second.state = state;
  // A receiver that leaves before it asked for a byte (one who looked at
  // the files and declined) ends nothing: the sender waits on.
  if (!transfer.record.parked && tookPart) {
    end(transfer, state);
  } else {
    if (!transfer.record.parked && state == kCancel && transfer.declinedBy.size() < kMaxDeclinesKept)
      transfer.declinedBy.insert(deviceId);
    notify(transfer);
  }
  reply(answer(transfer.record.key, state));
}

// The receiver of `deviceId` (which noteReceiver() made) has every byte.
void Transfers::receiverCompleted(Transfer& transfer, const std::string& deviceId,
                                  std::function<void(FileListReply)> reply) {
  const std::string& key = transfer.record.key;
  Transfer::Receiver& receiver = transfer.receivers.find(deviceId)->second;
  receiver.state = kComplete;
  const bool counted = receiver.counted;
  receiver.counted = true;
  // The receiver of a device-to-device key has its bytes: the transfer is
  // over for everyone, and the relay's bytes go (as the download counted
  // in the store says, after a restart too). Parked keys serve every
  // receiver until they expire.
  if (!transfer.record.parked) {
    transfer.deliveredTo = deviceId;
    end(transfer, kComplete);
  } else {
    notify(transfer);
  }
  if (counted) return reply(answer(key, kComplete));
  ++transfer.record.downloadCount;
  // Answered once the store has counted it: the owner who asks next sees it.
  auto& store = store_;
  storeWork_.run(
      [&store, key] {
        if (auto counted = store.countDownload(key); !counted) logStoreFailure("", counted.error());
      },
      [key, reply = std::move(reply)] { reply(answer(key, kComplete)); });
}

// A receiver's "transfer" once its sender is there (or the wait ended): the
// files and what it was sent of each.
void Transfers::answerReceiver(Transfer& transfer, const std::string& deviceId,
                               const std::function<void(FileListReply)>& reply) {
  const std::string& key = transfer.record.key;
  if (transfer.gone) return reply(answer(key, "wrong_key"));
  if (!transfer.ended.empty()) return reply(answer(key, transfer.ended));
  if (!transfer.senderPresent()) return reply(answer(key, "no_request"));
  auto current = transfer.receivers.find(deviceId);
  if (current == transfer.receivers.end()) return reply(answer(key, "no_request"));
  std::vector<uint64_t> sent;
  for (size_t i = 0; i < transfer.files.size(); ++i) {
    sent.push_back(transfer.receiverSent(current->second, i));
    if (sent[i] >= transfer.files[i].punched) continue;
    // A receiver that lost bytes the relay no longer holds: while the
    // sender still has the file to put, it puts it again from there;
    // otherwise the transfer fails for both sides rather than loop.
    if (transfer.files[i].arrived < transfer.record.files[i].size) {
      rewind(transfer, i, sent[i]);
      continue;
    }
    end(transfer, kFail);
    return reply(answer(key, kFail));
  }
  FileListReply answered = answer(key, kTransfer);
  answered.body.set("file", fileList(transfer, current->second.token, sent));
  answered.body.set("peer_device_id", transfer.record.ownerDeviceId);
  reply(std::move(answered));
}

// A receiver can complete before the sender's message ever saw it take
// part: files with no byte left to move (empty ones) need no data request.
// The sender's end then says what the "transfer" reply would have, every
// file delivered and to whom, or it would end a delivered send without its
// list or its peer.
FileListReply Transfers::endedForSender(const Transfer& transfer) const {
  FileListReply answered = answer(transfer.record.key, transfer.ended);
  if (transfer.ended == kComplete) {
    std::vector<uint64_t> delivered;
    for (const auto& file : transfer.record.files) delivered.push_back(file.size);
    answered.body.set("file", fileList(transfer, transfer.record.storageId, delivered));
  }
  const std::string& peer = transfer.deliveredTo.empty() ? transfer.lastReceiver : transfer.deliveredTo;
  if (!peer.empty()) answered.body.set("peer_device_id", peer);
  return answered;
}

platform::Array Transfers::fileList(const Transfer& transfer, const std::string& token,
                                    const std::vector<uint64_t>& sent) const {
  platform::Array list;
  for (size_t i = 0; i < transfer.record.files.size(); ++i) {
    const auto& file = transfer.record.files[i];
    platform::Dictionary entry;
    entry.set("name", file.name);
    entry.set("url", platform::format("%@data/%@/%u", transfer.record.instance, token, i));
    entry.set("sent", static_cast<int64_t>(sent[i]));
    entry.set("size", static_cast<int64_t>(file.size));
    entry.set("time", file.time);
    list.emplace_back(std::move(entry));
  }
  return list;
}

// --- data ----------------------------------------------------------------------

namespace {

// A parked file whole at `size`, on the disk: the CRC's last stretch is read
// and recorded with the file before its sync, so that the sync carries it
// where the file system allows. A disk worker's call.
bool syncWholeFile(const ServerEnv& env, const UploadFile& upload, RunningCrc* crc, uint64_t size) {
  struct stat before {};
  if (crc && ::fstat(upload.fd(), &before) == 0 && crc->advance(env, upload.fd(), size, size)) {
    if (auto done = crc->through(size)) {
      recordCrc(upload.fd(), *done, static_cast<uint64_t>(before.st_size),
                static_cast<int64_t>(before.st_mtim.tv_sec) * 1'000'000'000 + before.st_mtim.tv_nsec);
    }
  }
  return upload.sync();
}

}  // namespace

// What a PUT learns on a worker before it starts: whether the store still
// has the key (another instance may have removed or replaced it) and the
// free disk.
struct Transfers::PutFacts {
  bool answered = false;
  std::optional<std::string> storageId;
  std::optional<uint64_t> freeBytes;
  uint64_t writtenBefore = 0;  // written_ before the free disk was read
};

// One PUT's body going into its file: a parked file's ".part", or a relay's
// pipe to its one receiver and its spill. Each step waits for something (the
// body's next bytes, the relay's window, the receiver's pipe, the sync) and
// holds the PUT while it waits, so the PUT lives as long as the exchange or
// a wait still has a step of it to take.
//
// Easy to get wrong: another PUT of the same file may take the file over
// while this one waits (a new generation); from then on this one counts no
// byte and ends (current()). Bytes are counted as they are reported moved,
// after they were written.
class Transfers::Put : public std::enable_shared_from_this<Put> {
 public:
  Put(Transfers& owner, std::shared_ptr<Exchange> exchange, std::shared_ptr<Transfer> transfer, size_t index,
      uint64_t generation, std::shared_ptr<UploadFile> upload, uint64_t room)
      : owner_(owner), exchange_(std::move(exchange)), transfer_(std::move(transfer)), index_(index),
        generation_(generation), upload_(std::move(upload)), room_(room) {}
  Put(const Put&) = delete;
  Put& operator=(const Put&) = delete;

  // Takes the body's next bytes once the file may take them.
  void readOn();

 private:
  Transfer::File& file() const { return transfer_->files[index_]; }
  // Whether this PUT still writes the file.
  bool current() const;
  // A relay holds the sender while it is a window ahead of the receivers,
  // or its owner has no room left for it.
  bool roomInWindow() const { return transfer_->record.parked || owner_.relayRoom(*transfer_, index_) > 0; }
  bool heldByPipe() const { return owner_.pipeIsFull(*transfer_, index_, *exchange_); }
  void waitForPipe();
  void waitForWindow();
  void readPiece();
  std::optional<BodyTarget> target();
  void onMoved(uint64_t moved, BodyEvent event);
  void countForwarded(uint64_t moved);
  void countWritten(uint64_t moved);
  void readCrcBehind();
  void end(int status);
  void syncIntoPlace(int status);
  void answerSender(int status);

  Transfers& owner_;
  const std::shared_ptr<Exchange> exchange_;
  const std::shared_ptr<Transfer> transfer_;
  const size_t index_;
  const uint64_t generation_;
  const std::shared_ptr<UploadFile> upload_;
  // What the body may bring from where it starts (the file's size less the
  // first byte), and what it brought.
  const uint64_t room_;
  uint64_t taken_ = 0;
  // The receiver's pipe when the last target was it.
  std::shared_ptr<RelayPipe> piped_;
};

std::shared_ptr<Transfers::Transfer> Transfers::sending(const std::string& token) {
  auto upload = uploads_.find(token);
  auto transfer = upload == uploads_.end() ? nullptr : upload->second.lock();
  return transfer ? live(transfer->record.key) : nullptr;
}

Transfers::PutFacts Transfers::putFacts(const std::string& key, size_t index, std::optional<int64_t> time) const {
  PutFacts facts;
  facts.writtenBefore = written_.load();
  if (auto stored = store_.storageIdOfKey(key); !stored) {
    logStoreFailure("", stored.error());
  } else if (platform::Status kept = *stored && time ? store_.setFileTime(key, index, *time) : platform::Status();
             !kept) {
    logStoreFailure("", kept.error());
  } else {
    facts.storageId = std::move(*stored);
    facts.answered = true;
  }
  if (auto free = clock_.env().freeBytes(root_)) facts.freeBytes = *free;
  return facts;
}

void Transfers::put(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index) {
  auto transfer = sending(token);
  if (!transfer) return exchange->respond(Response{404, {}, "", "text/plain"});
  // The file's time from the sender is kept beside the question.
  std::optional<int64_t> time;
  if (index < transfer->files.size()) {
    time = platform::parseHttpDate(exchange->request().header("Last-Modified"));
    if (time && *time == transfer->record.files[index].time) time.reset();
  }
  const bool asked = storeWork_.tryRun(
      [this, key = transfer->record.key, index, time] { return putFacts(key, index, time); },
      [this, exchange, token, index](PutFacts facts) mutable {
        putChecked(std::move(exchange), token, index, std::move(facts));
      });
  if (!asked) exchange->respond(Response{503, {{"Retry-After", "1"}}, "", "text/plain"});
}

void Transfers::putChecked(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index,
                           PutFacts facts) {
  auto respond = [&](int status, Headers headers = {}) {
    exchange->respond(Response{status, std::move(headers), "", "text/plain"});
  };
  if (exchange->closed()) return;
  auto transfer = sending(token);
  if (!transfer) return respond(404);
  if (!facts.answered) return respond(503, {{"Retry-After", "1"}});
  if (!facts.storageId || *facts.storageId != transfer->record.storageId) {
    retire(*transfer);
    return respond(404);
  }
  if (index >= transfer->files.size()) return respond(404);
  if (!transfer->ended.empty()) return respond(410);
  const uint64_t size = transfer->record.files[index].size;
  auto& file = transfer->files[index];
  const Request& request = exchange->request();
  uint64_t first = 0;
  if (request.hasHeader("Content-Range")) {
    auto range = platform::parseContentRange(request.header("Content-Range"));
    if (!range || range->total != size || range->first > file.arrived) {
      return respond(416, {{"Content-Range", platform::format("bytes */%llu", size)}});
    }
    first = range->first;
  }
  if (!transfer->record.parked && first < file.punched) {
    return respond(416, {{"Content-Range", platform::format("bytes */%llu", size)}});
  }
  if (auto time = platform::parseHttpDate(request.header("Last-Modified"))) transfer->record.files[index].time = *time;
  if (file.whole && first == size) return respond(200);
  // The disk may have filled since the key was made (by something else
  // than this server): the reserve is kept whatever comes.
  noteFreeBytes(facts.freeBytes, facts.writtenBefore);
  if (diskFree_ != UINT64_MAX && diskFree_ < settings_.freeDiskReserveBytes) return respond(507);
  if (transfer->lapsed && renewAnnouncement(*transfer) != Room::fits) return respond(507);
  transfer->lastArrival = clock_.unixNow();
  // A parked file is written as ".part" and renamed when whole.
  const auto part = pathOf(*transfer, index, transfer->record.parked ? ".part" : ".relay");
  if (file.whole) {
    std::error_code ignored;
    std::filesystem::rename(pathOf(*transfer, index, ""), part, ignored);
    file.whole = false;
  }
  std::shared_ptr<UploadFile> written =
      transfer->record.parked ? UploadFile::open(clock_.sharedEnv(), part, UploadFile::Keep::firstBytes, first) : spillOf(*transfer, index);
  if (!written) return respond(500);
  // The bytes from `first` on are written anew: a CRC that may have gone past them starts over.
  if (transfer->record.parked && (!file.crc || file.crcAsked > first)) {
    file.crc = std::make_shared<RunningCrc>();
    file.crcAsked = 0;
    file.crcReading = false;
  }
  const uint64_t generation = ++file.writer;
  file.arrived = first;
  charge(*transfer, index);
  ++counters_.activeData;
  notify(*transfer);
  std::make_shared<Put>(*this, std::move(exchange), std::move(transfer), index, generation, std::move(written),
                       size - first)
      ->readOn();
}

bool Transfers::Put::current() const {
  return !owner_.stopping_ && !transfer_->gone && transfer_->ended.empty() && file().writer == generation_;
}

void Transfers::Put::readOn() {
  if (roomInWindow() && heldByPipe()) return waitForPipe();
  if (roomInWindow()) return readPiece();
  waitForWindow();
}

// A receiver that keeps up drains the pipe as the sender fills it: the
// sender waits for it a moment rather than spill, and spills only when the
// receiver has not taken anything in that time.
void Transfers::Put::waitForPipe() {
  owner_.waitFor(
      transfer_, kPipeGraceSeconds, [self = shared_from_this()] { return !self->current() || !self->heldByPipe(); },
      [self = shared_from_this()](bool) {
        if (self->heldByPipe()) self->file().pipeFull = true;
        self->readOn();
      });
}

void Transfers::Put::waitForWindow() {
  owner_.waitFor(
      transfer_, owner_.settings_.relayStallSeconds,
      [self = shared_from_this()] { return !self->current() || self->roomInWindow(); },
      [self = shared_from_this()](bool) {
        if (self->current() && self->roomInWindow()) return self->readPiece();
        // Held for want of room on the disk or in the owner's quota, rather
        // than by a receiver that does not read: 507.
        const bool full = self->current() && self->owner_.spaceFor(self->transfer_->record.ownerDeviceId) == 0;
        self->end(full ? 507 : 503);
      });
}

void Transfers::Put::readPiece() {
  piped_.reset();
  if (taken_ < room_) {
    return exchange_->readBodyInto([self = shared_from_this()] { return self->target(); },
                                   [self = shared_from_this()](uint64_t moved, BodyEvent event) {
                                     self->onMoved(moved, event);
                                   });
  }
  // The file is whole: the body must end here.
  exchange_->readBody([self = shared_from_this()](std::string_view piece, BodyEvent event) {
    self->onMoved(0, event == BodyEvent::piece && !piece.empty() ? BodyEvent::tooLong : event);
  });
}

std::optional<BodyTarget> Transfers::Put::target() {
  if (!current()) return std::nullopt;
  auto& file = this->file();
  // A relay's sender may fill the window, no further (a receiver that
  // starts afresh can leave it over-full: then nothing now).
  const uint64_t window = transfer_->record.parked ? UINT64_MAX : owner_.relayRoom(*transfer_, index_);
  const uint64_t left = room_ - taken_;
  piped_.reset();
  file.pipeMoving = false;
  if (const uint64_t forward = owner_.forwardRoom(*transfer_, index_, *exchange_); forward > 0 && window > 0) {
    owner_.startForwarding(*transfer_, index_);
    piped_ = file.pipe;
    file.pipeMoving = true;
    return BodyTarget{file.pipe->writingEnd(), 0, std::min({left, window, forward}), left, true};
  }
  return BodyTarget{upload_->fd(), file.arrived, std::min(left, window), left};
}

void Transfers::Put::onMoved(uint64_t moved, BodyEvent event) {
  auto& file = this->file();
  const auto pipe = std::exchange(piped_, nullptr);
  const bool samePipe = pipe && pipe == file.pipe;
  if (samePipe) file.pipeMoving = false;
  // A pipe without room for what the sender's socket holds: the spill
  // takes the bytes until the receiver has caught up.
  if (samePipe && moved == 0 && event == BodyEvent::piece) file.pipeFull = true;
  // The pipe went (its reader with it) while these bytes were on their
  // way into it: they are nowhere, and the body has gone past them. The
  // sender is told to ask where to go on from.
  if (pipe && !samePipe && moved > 0) return end(410);
  // Bytes are reported after they were written, and another PUT of the
  // file may have taken it over in between: then they are not ours to
  // count (it restarted from what had arrived).
  if (moved > 0 && samePipe && file.writer == generation_) countForwarded(moved);
  if (moved > 0 && !pipe && file.writer == generation_) countWritten(moved);
  if (event == BodyEvent::failed) return end(0);
  if (!current()) return end(410);
  if (event == BodyEvent::tooLong) return end(400);
  if (event == BodyEvent::unwritten) {
    // The file would not take the bytes: the disk is full.
    owner_.refreshDisk(BallastStep::release);
    return end(507);
  }
  if (event == BodyEvent::end) return end(200);
  readOn();
}

// Forwarded: in the pipe, never on the disk.
void Transfers::Put::countForwarded(uint64_t moved) {
  auto& file = this->file();
  file.arrived += moved;
  file.piped += moved;
  file.pipeEnd = file.arrived;
  file.extent = std::max(file.extent, file.arrived);
  file.punched = file.arrived;
  taken_ += moved;
  owner_.counters_.bytesReceived += moved;
  owner_.charge(*transfer_, index_);
  owner_.notify(*transfer_);
}

void Transfers::Put::countWritten(uint64_t moved) {
  auto& file = this->file();
  file.arrived += moved;
  if (transfer_->record.parked) transfer_->lastArrival = owner_.clock_.unixNow();
  taken_ += moved;
  owner_.counters_.bytesReceived += moved;
  owner_.noteWritten(moved);
  // Bytes of an ended relay go into a file already deleted.
  if (!transfer_->record.parked && transfer_->ended.empty()) file.extent = std::max(file.extent, file.arrived);
  if (transfer_->record.parked) readCrcBehind();
  owner_.charge(*transfer_, index_);
  owner_.notify(*transfer_);
}

// A parked file's CRC follows its bytes on the disk workers, a stretch at
// a time, so that only the last stretch is left to read once the file is
// whole. A full queue skips a turn: the end reads what is left.
void Transfers::Put::readCrcBehind() {
  auto& file = this->file();
  if (!file.crc || file.crcReading || file.arrived < file.crcAsked + kCrcBehind) return;
  const auto crc = file.crc;
  const uint64_t until = file.arrived;
  file.crcReading = owner_.diskWork_.tryRun(
      [&env = owner_.clock_.env(), crc, upload = upload_, until] {
        return crc->advance(env, upload->fd(), until, kCrcSlice);
      },
      [transfer = transfer_, index = index_, crc](bool) {
        auto& now = transfer->files[index];
        if (now.crc == crc) now.crcReading = false;
      });
  if (file.crcReading) file.crcAsked = std::min(until, file.crcAsked + kCrcSlice);
}

// `status` 0: the body failed, and nobody is answered.
void Transfers::Put::end(int status) {
  const auto& file = this->file();
  const uint64_t size = transfer_->record.files[index_].size;
  if (status == 200 && file.arrived != size) status = 400;
  if (transfer_->record.parked && file.writer == generation_ && file.arrived == size && !transfer_->gone) {
    return syncIntoPlace(status);
  }
  answerSender(status);
}

// Whole: on disk before it is called whole (the sync on a worker), then
// renamed into place unless another PUT of the file began meanwhile. A body
// whose sync failed is not answered as taken: its sender puts it again (the
// bytes stay in the ".part" for that).
void Transfers::Put::syncIntoPlace(int status) {
  auto& file = this->file();
  file.crcAsked = transfer_->record.files[index_].size;
  owner_.diskWork_.run([&env = owner_.clock_.env(), upload = upload_, crc = file.crc, size = file.crcAsked] {
                         return syncWholeFile(env, *upload, crc.get(), size);
                       },
                       [self = shared_from_this(), status](bool synced) {
                         auto& file = self->file();
                         if (synced && file.writer == self->generation_ && !self->transfer_->gone) {
                           std::error_code error;
                           std::filesystem::rename(self->owner_.pathOf(*self->transfer_, self->index_, ".part"),
                                                   self->owner_.pathOf(*self->transfer_, self->index_, ""), error);
                           file.whole = !error;
                         }
                         self->answerSender(synced ? status : 500);
                       });
}

// The upload's file closes once the last of the PUT's holders lets go of it.
void Transfers::Put::answerSender(int status) {
  --owner_.counters_.activeData;
  owner_.notify(*transfer_);
  if (status != 0) exchange_->respond(Response{status, {}, "", "text/plain"});
}

void Transfers::release(Transfer& transfer, size_t index) {
  if (transfer.record.parked) return;
  auto& file = transfer.files[index];
  const uint64_t slowest = transfer.slowestReceiver(index);
  // Kept behind the slowest receiver: a receiver that resumes after a broken
  // connection asks again for what its socket buffers held.
  const uint64_t margin = settings_.relayResumeMarginBytes;
  if (!file.lingering.empty() && slowest > margin) dropLinger(transfer, index, slowest - margin);
  if (slowest <= margin) return;
  const uint64_t upTo = (slowest - margin) & ~uint64_t{kPiece - 1};
  if (upTo <= file.punched) return;
  const auto spill = spillOf(transfer, index);
  if (spill && spill->punch(file.punched, upTo - file.punched)) {
    const uint64_t before = file.charged;
    file.punched = upTo;
    charge(transfer, index);
    diskFree_ = saturatingAdd(diskFree_, before - file.charged);
  }
}

// How many of a relay sender's next bytes may go straight to the receiver
// (0: into the spill). Only while one receiver takes the file through its
// pipe and has been handed every byte put (or the pipe holds the rest), the
// sender's body is spliced, and the file's last stretch (a window and the
// resume margin) is still to come: that stretch goes through the spill, so
// that a receiver cut after its sender has finished resumes from the disk.
uint64_t Transfers::forwardRoom(const Transfer& transfer, size_t index, const Exchange& exchange) const {
  const auto& file = transfer.files[index];
  if (transfer.record.parked || !file.pipe || file.pipeFull || !exchange.splicesBody()) return 0;
  size_t present = 0;
  for (const auto& [id, receiver] : transfer.receivers) {
    if (isEndWord(receiver.state)) continue;
    if (++present > 1 || id != file.pipeDevice) return 0;
  }
  if (file.piped == 0 ? file.readerAt != file.arrived : file.pipeEnd != file.arrived) return 0;
  const uint64_t size = transfer.record.files[index].size;
  const uint64_t tailStart = saturatingSub(size, saturatingAdd(settings_.relayWindowBytes, settings_.relayResumeMarginBytes));
  if (file.arrived >= tailStart) return 0;
  const uint64_t room = file.pipe->room();
  if (room < kLeastPipeRoom) return 0;
  return std::min(room, tailStart - file.arrived);
}

// Whether a relay would forward the sender's next bytes but for the pipe,
// which its receiver has not drained yet.
bool Transfers::pipeIsFull(const Transfer& transfer, size_t index, const Exchange& exchange) const {
  const auto& file = transfer.files[index];
  if (transfer.record.parked || !file.pipe || file.pipeFull || !exchange.splicesBody()) return false;
  if (file.pipe->room() >= kLeastPipeRoom || file.pipeEnd != file.arrived) return false;
  size_t present = 0;
  for (const auto& [id, receiver] : transfer.receivers) {
    if (isEndWord(receiver.state)) continue;
    if (++present > 1 || id != file.pipeDevice) return false;
  }
  const uint64_t size = transfer.record.files[index].size;
  return file.arrived < saturatingSub(size, saturatingAdd(settings_.relayWindowBytes, settings_.relayResumeMarginBytes));
}

// The receiver has every byte put: the pipe takes over (a receiver cut from
// now on asks the sender's side for what it lost). What the spill holds
// lingers until the receiver is a resume margin past it: the kernel may
// still be sending it from the file's pages, and a hole punched there can
// zero them in place (a large folio the hole covers in part).
void Transfers::startForwarding(Transfer& transfer, size_t index) {
  auto& file = transfer.files[index];
  if (file.piped > 0) return;
  file.pipeEnd = file.arrived;
  if (file.punched >= file.arrived) return;
  const uint64_t before = file.charged;
  file.lingering.emplace_back(file.punched, file.arrived);
  file.lingerBytes += file.arrived - file.punched;
  file.punched = file.arrived;
  charge(transfer, index);
  diskFree_ = saturatingAdd(diskFree_, saturatingSub(before, file.charged));
}

// Punches what lingers behind the points where forwarding began, up to
// `upTo` (all of it: UINT64_MAX).
void Transfers::dropLinger(Transfer& transfer, size_t index, uint64_t upTo) {
  auto& file = transfer.files[index];
  const uint64_t before = file.charged;
  bool dropped = false;
  while (!file.lingering.empty() && file.lingering.front().second <= upTo) {
    const auto [from, to] = file.lingering.front();
    if (file.spill) file.spill->punch(from, to - from);
    file.lingerBytes -= to - from;
    file.lingering.pop_front();
    dropped = true;
  }
  if (!dropped) return;
  charge(transfer, index);
  diskFree_ = saturatingAdd(diskFree_, saturatingSub(before, file.charged));
}

// The pipe's reader is gone (or another of its device takes its place): the
// bytes in the pipe not handed to it go into the spill, ahead of what the
// spill holds, and a reply still sending from the pipe meets its end.
void Transfers::unpipe(Transfer& transfer, size_t index) {
  auto& file = transfer.files[index];
  if (!file.pipe) return;
  const auto pipe = std::exchange(file.pipe, nullptr);
  // Bytes on their way into the pipe cannot be told from the others: then
  // none of it is kept (the receiver asks the sender's side).
  if (file.piped > 0 && !file.pipeMoving && transfer.ended.empty() && !transfer.gone) {
    const uint64_t from = file.pipeEnd - file.piped;
    pipe->discard(saturatingSub(pipe->held(), file.piped));
    const auto spill = spillOf(transfer, index);
    if (spill && pipe->spill(spill->fd(), from, file.piped) == file.piped) {
      file.punched = std::min(file.punched, from);
      charge(transfer, index);
      noteWritten(file.piped);
    }
  }
  pipe->closeWritingEnd();
  file.piped = 0;
  file.pipeFull = false;
  file.pipeMoving = false;
}

// A receiver lost bytes no file holds any more (they went by the pipe): the
// sender puts the file again from `from`. Its PUT under way ends (410), and
// its next file-list message is told where to start.
void Transfers::rewind(Transfer& transfer, size_t index, uint64_t from) {
  auto& file = transfer.files[index];
  file.piped = 0;
  unpipe(transfer, index);
  if (file.spill && file.extent > file.punched) file.spill->punch(file.punched, file.extent - file.punched);
  dropLinger(transfer, index, UINT64_MAX);
  const uint64_t before = file.charged;
  file.arrived = file.extent = file.punched = file.pipeEnd = from;
  ++file.writer;
  charge(transfer, index);
  diskFree_ = saturatingAdd(diskFree_, saturatingSub(before, file.charged));
  notify(transfer);
}

// A relay file's spill, opened (made when absent) the first time a side
// needs it and kept open while the relay lives.
std::shared_ptr<UploadFile> Transfers::spillOf(Transfer& transfer, size_t index) {
  auto& file = transfer.files[index];
  if (!file.spill && !transfer.gone && transfer.ended.empty()) {
    file.spill = UploadFile::open(clock_.sharedEnv(), pathOf(transfer, index, ".relay"), UploadFile::Keep::all);
  }
  return file.spill;
}

// A sender's bytes, served on the pages' origin: never a page there (no
// script, no plugin, nothing the bytes link to), only ever a file to save.
static Headers rawBytesHeaders() {
  return {{"Content-Security-Policy", "default-src 'none'; sandbox"}, {"Content-Disposition", "attachment"}};
}

Transfers::Receiving Transfers::receivingOf(const std::string& token) {
  auto download = downloads_.find(token);
  auto transfer = download == downloads_.end() ? nullptr : download->second.first.lock();
  if (transfer) transfer = live(transfer->record.key);
  if (!transfer) return {nullptr, "", 404};
  confirm(transfer);
  const std::string& deviceId = download->second.second;
  const auto& receiver = transfer->receivers.at(deviceId);
  const int refusal = !transfer->ended.empty() || isEndWord(receiver.state) ? 410 : 0;
  return {std::move(transfer), deviceId, refusal};
}

bool Transfers::readerWanted(const Transfer& transfer, const std::string& deviceId, const std::string& token,
                             size_t index, uint64_t generation) const {
  auto receiver = transfer.receivers.find(deviceId);
  return !stopping_ && !transfer.gone && transfer.ended.empty() && receiver != transfer.receivers.end() &&
         receiver->second.token == token && !isEndWord(receiver->second.state) &&
         receiver->second.readers[index] == generation;
}

void Transfers::get(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index) {
  auto respond = [&](int status, Headers headers = {}) {
    const Headers raw = rawBytesHeaders();
    headers.insert(headers.end(), raw.begin(), raw.end());
    exchange->respond(Response{status, std::move(headers), "", "text/plain"});
  };
  auto [transfer, deviceId, refusal] = receivingOf(token);
  // An index past the list is no file, whatever became of the transfer.
  if (refusal == 404 || (transfer && index >= transfer->files.size())) return respond(404);
  if (refusal != 0) return respond(refusal);
  auto& receiver = transfer->receivers.at(deviceId);
  const uint64_t size = transfer->record.files[index].size;
  const auto& file = transfer->files[index];
  uint64_t first = 0;
  uint64_t last = size == 0 ? 0 : size - 1;
  int status = 200;
  Headers headers;
  // A "Range" that does not parse is ignored, as HTTP has it: the whole file.
  if (auto range = platform::parseRange(exchange->request().header("Range"))) {
    if (range->first >= size || range->first < file.punched) {
      return respond(416, {{"Content-Range", platform::format("bytes */%llu", size)}});
    }
    first = range->first;
    last = std::min(range->last.value_or(last), last);
    status = 206;
    headers.push_back({"Content-Range", platform::format("bytes %llu-%llu/%llu", first, last, size)});
  } else if (file.punched > 0) {
    return respond(416, {{"Content-Range", platform::format("bytes */%llu", size)}});
  }
  headers.push_back({"Last-Modified", platform::formatHttpDate(transfer->record.files[index].time)});
  const Headers raw = rawBytesHeaders();
  headers.insert(headers.end(), raw.begin(), raw.end());
  const uint64_t length = size == 0 ? 0 : last - first + 1;
  if (length == 0) return exchange->respond(Response{status, std::move(headers), "", "application/octet-stream"});
  const auto path = pathOf(*transfer, index, file.whole ? "" : transfer->record.parked ? ".part" : ".relay");
  // Nothing put yet: an empty spill that the sender's PUT will fill.
  if (!transfer->record.parked) spillOf(*transfer, index);
  const int opened = clock_.env().openFile(path, O_RDONLY);
  if (opened < 0) return respond(500);
  auto reader = std::make_shared<Reader>(*this, transfer, deviceId, token, index, ++receiver.readers[index],
                                         platform::FileHandle::adopt(opened, path.string()), first);
  notify(*transfer);
  exchange->respondStreamed(status, std::move(headers), length, reader);
}

void Transfers::getRun(std::shared_ptr<Exchange> exchange, const std::string& token, size_t first, size_t last) {
  auto refuse = [&](int status, std::string_view why) {
    Headers headers = rawBytesHeaders();
    exchange->respond(Response{status, std::move(headers), std::string(why) + "\n", "text/plain"});
  };
  auto [transfer, deviceId, refusal] = receivingOf(token);
  if (refusal == 404 || (transfer && last >= transfer->files.size())) return refuse(404, "no such files");
  if (refusal != 0) return refuse(refusal, "the transfer has ended");
  if (first > last) return refuse(400, "the run ends before it starts");
  if (last - first >= kMostRunFiles) return refuse(400, "too many files in one run");
  // The body's length is the files' sizes as listed: a range of a run
  // would name bytes of no one file.
  if (exchange->request().hasHeader("Range")) return refuse(400, "a run is fetched whole");
  // Only a parked key's whole files: their bytes do not change while sent,
  // and a relay's come as its sender puts them.
  uint64_t length = 0;
  for (size_t index = first; index <= last; ++index) {
    length += transfer->record.files[index].size;
    if (length > kMostRunBytes) return refuse(400, "too many bytes in one run");
  }
  if (!transfer->record.parked) return refuse(409, "only a parked key's files come in runs");
  for (size_t index = first; index <= last; ++index) {
    if (!transfer->files[index].whole) return refuse(409, "a file of the run is not whole yet");
  }
  Headers headers = rawBytesHeaders();
  if (length == 0) return exchange->respond(Response{200, std::move(headers), "", "application/octet-stream"});
  auto reader = std::make_shared<RunReader>(*this, transfer, deviceId, token, first, last);
  notify(*transfer);
  exchange->respondStreamed(200, std::move(headers), length, reader);
}

// --- runs of files put in one request -------------------------------------------

// How many files of a run may wait, whole, for their sync while its body
// goes on: past it the body waits (each holds a descriptor).
constexpr size_t kMostUnsyncedRunFiles = 64;

// One run PUT's body going into its files' ".part"s in turn, split at their
// listed sizes. Each file is the run's from the start (its writer
// generation taken then); once whole it is synced on a disk worker (those
// that came whole meanwhile together, in one job) and renamed into place,
// as its single PUT would be. The run is answered once every file it made
// whole is in place.
//
// Easy to get wrong: a single PUT of a file of the run takes that file over
// (a new generation); the run then stops there (410) and keeps what it
// made whole before it. A file's sync may come back after the run's body
// ended any way: it is renamed all the same when still the run's.
class Transfers::RunPut : public std::enable_shared_from_this<RunPut> {
 public:
  RunPut(Transfers& owner, std::shared_ptr<Exchange> exchange, std::shared_ptr<Transfer> transfer, size_t first,
         size_t last, std::vector<uint64_t> generations)
      : owner_(owner), exchange_(std::move(exchange)), transfer_(std::move(transfer)), at_(first), first_(first),
        last_(last), generations_(std::move(generations)) {}
  RunPut(const RunPut&) = delete;
  RunPut& operator=(const RunPut&) = delete;

  void start() {
    if (!passEmptyFiles()) return end(500);
    readOn();
  }

 private:
  // A file whole and written, waiting for its sync.
  struct Whole {
    size_t index;
    uint64_t generation;
    std::shared_ptr<UploadFile> upload;
    std::shared_ptr<RunningCrc> crc;
  };

  uint64_t sizeOf(size_t index) const { return transfer_->record.files[index].size; }
  bool current(size_t index) const {
    return !owner_.stopping_ && !transfer_->gone && transfer_->ended.empty() &&
           transfer_->files[index].writer == generations_[index - first_];
  }

  void readOn() {
    if (bodyOver_) return;
    // Too many files wait for their sync: the body waits for them.
    if (syncing_ && waiting_.size() >= kMostUnsyncedRunFiles) {
      heldForSync_ = true;
      return;
    }
    exchange_->readBody([self = shared_from_this()](std::string_view piece, BodyEvent event) {
      self->onPiece(piece, event);
    });
  }

  void onPiece(std::string_view piece, BodyEvent event) {
    if (event == BodyEvent::failed) return end(0);
    if (event == BodyEvent::end) return end(at_ > last_ ? 200 : 400);
    while (!piece.empty()) {
      if (at_ > last_) return end(400);  // more than the files' sizes
      if (!current(at_)) return end(410);
      if (!upload_ && !(upload_ = open(at_))) return end(500);
      auto& file = transfer_->files[at_];
      const auto count = static_cast<size_t>(std::min<uint64_t>(piece.size(), sizeOf(at_) - file.arrived));
      const uint64_t written = writeAll(upload_->fd(), piece.substr(0, count), file.arrived);
      countWritten(written);
      if (written < count) {
        // The file would not take the bytes: the disk is full.
        owner_.refreshDisk(BallastStep::release);
        return end(507);
      }
      piece.remove_prefix(count);
      if (file.arrived == sizeOf(at_)) {
        finishFile();
        if (!passEmptyFiles()) return end(500);
      }
    }
    readOn();
  }

  // Writes all of `bytes` at `offset`; how many were written before the
  // file refused the rest (as a single PUT's body is written).
  static uint64_t writeAll(int fd, std::string_view bytes, uint64_t offset) {
    uint64_t written = 0;
    while (written < bytes.size()) {
      const ssize_t wrote =
          ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(offset + written));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      written += static_cast<uint64_t>(wrote);
    }
    return written;
  }

  std::shared_ptr<UploadFile> open(size_t index) {
    return UploadFile::open(owner_.clock_.sharedEnv(), owner_.pathOf(*transfer_, index, ".part"),
                            UploadFile::Keep::firstBytes, 0);
  }

  void countWritten(uint64_t moved) {
    if (moved == 0) return;
    auto& file = transfer_->files[at_];
    file.arrived += moved;
    // Each file's bytes renew the key's announcement, as a single PUT's do.
    transfer_->lastArrival = owner_.clock_.unixNow();
    owner_.counters_.bytesReceived += moved;
    owner_.noteWritten(moved);
    owner_.charge(*transfer_, at_);
  }

  // The files in turn that have no bytes are whole as they stand.
  bool passEmptyFiles() {
    while (at_ <= last_ && sizeOf(at_) == 0 && current(at_)) {
      if (!(upload_ = open(at_))) return false;
      finishFile();
    }
    return true;
  }

  void finishFile() {
    auto& file = transfer_->files[at_];
    file.crcAsked = sizeOf(at_);
    waiting_.push_back({at_, generations_[at_ - first_], std::exchange(upload_, nullptr), file.crc});
    ++at_;
    syncWaiting();
  }

  // Syncs the files that wait, together, on a disk worker; each is renamed
  // into place once its own sync succeeded.
  void syncWaiting() {
    if (syncing_ || waiting_.empty()) return;
    syncing_ = true;
    owner_.diskWork_.run(
        [&env = owner_.clock_.env(), files = waiting_, sizes = sizesOf(waiting_)] {
          std::vector<char> synced;
          for (size_t i = 0; i < files.size(); ++i) {
            synced.push_back(syncWholeFile(env, *files[i].upload, files[i].crc.get(), sizes[i]));
          }
          return synced;
        },
        [self = shared_from_this(), count = waiting_.size()](std::vector<char> synced) {
          self->placeSynced(count, synced);
        });
  }

  std::vector<uint64_t> sizesOf(const std::vector<Whole>& files) const {
    std::vector<uint64_t> sizes;
    for (const auto& whole : files) sizes.push_back(sizeOf(whole.index));
    return sizes;
  }

  void placeSynced(size_t count, const std::vector<char>& synced) {
    for (size_t i = 0; i < count; ++i) {
      const Whole& whole = waiting_[i];
      auto& file = transfer_->files[whole.index];
      if (!synced[i]) {
        failedSync_ = true;
        continue;
      }
      if (file.writer != whole.generation || transfer_->gone) continue;
      std::error_code error;
      std::filesystem::rename(owner_.pathOf(*transfer_, whole.index, ".part"),
                              owner_.pathOf(*transfer_, whole.index, ""), error);
      file.whole = !error;
    }
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(count));
    syncing_ = false;
    owner_.notify(*transfer_);
    syncWaiting();
    if (heldForSync_) {
      heldForSync_ = false;
      readOn();
    }
    answerWhenPlaced();
  }

  // `status` 0: the body failed, and nobody is answered. The files made
  // whole before are placed all the same.
  void end(int status) {
    if (bodyOver_) return;
    bodyOver_ = true;
    heldForSync_ = false;
    upload_.reset();
    status_ = status;
    answerWhenPlaced();
  }

  void answerWhenPlaced() {
    if (!bodyOver_ || syncing_ || !waiting_.empty() || answered_) return;
    answered_ = true;
    --owner_.counters_.activeData;
    owner_.notify(*transfer_);
    // A file whose sync failed is not answered as taken: the sender puts
    // it again (its bytes stay in the ".part").
    const int status = status_ == 200 && failedSync_ ? 500 : status_;
    if (status != 0) exchange_->respond(Response{status, {}, "", "text/plain"});
  }

  Transfers& owner_;
  const std::shared_ptr<Exchange> exchange_;
  const std::shared_ptr<Transfer> transfer_;
  // The file the body's next bytes are of, and its ".part" once opened.
  size_t at_;
  std::shared_ptr<UploadFile> upload_;
  const size_t first_;
  const size_t last_;
  const std::vector<uint64_t> generations_;
  std::vector<Whole> waiting_;
  bool syncing_ = false;
  bool heldForSync_ = false;
  bool failedSync_ = false;
  bool bodyOver_ = false;
  bool answered_ = false;
  int status_ = 0;
};

Transfers::Refusal Transfers::refuseRunPut(const Transfer& transfer, const Request& request, size_t first,
                                           size_t last) const {
  if (last >= transfer.files.size()) return {404, "no such files"};
  if (first > last) return {400, "the run ends before it starts"};
  if (last - first >= kMostRunFiles) return {400, "too many files in one run"};
  // A run is whole files: a file begun is gone on with alone.
  if (request.hasHeader("Content-Range")) return {400, "a run is put whole"};
  uint64_t length = 0;
  for (size_t index = first; index <= last; ++index) {
    length += transfer.record.files[index].size;
    if (length > kMostRunBytes) return {400, "too many bytes in one run"};
  }
  if (!transfer.ended.empty()) return {410, "the transfer has ended"};
  // A relay's receiver takes its files one at a time, as they are put.
  if (!transfer.record.parked) return {409, "only a parked key's files go in runs"};
  for (size_t index = first; index <= last; ++index) {
    const auto& file = transfer.files[index];
    if (file.arrived > 0 || file.whole) return {409, "a file of the run is here already: put it alone"};
  }
  // Its length says where the body ends: the files' sizes together, known
  // before a byte is taken.
  if (!request.hasHeader("Content-Length")) return {411, "a run's length is its files' sizes"};
  const auto announced = platform::parseInt64(request.header("Content-Length"));
  if (!announced || *announced < 0 || static_cast<uint64_t>(*announced) != length) {
    return {400, "a run's length is its files' sizes"};
  }
  return {};
}

void Transfers::putRun(std::shared_ptr<Exchange> exchange, const std::string& token, size_t first, size_t last) {
  auto transfer = sending(token);
  if (!transfer) return exchange->respond(Response{404, {}, "no such files\n", "text/plain"});
  if (auto refusal = refuseRunPut(*transfer, exchange->request(), first, last); refusal.status != 0) {
    return exchange->respond(Response{refusal.status, {}, std::string(refusal.why) + "\n", "text/plain"});
  }
  const bool asked = storeWork_.tryRun(
      [this, key = transfer->record.key, first] { return putFacts(key, first, std::nullopt); },
      [this, exchange, token, first, last](PutFacts facts) mutable {
        putRunChecked(std::move(exchange), token, first, last, std::move(facts));
      });
  if (!asked) exchange->respond(Response{503, {{"Retry-After", "1"}}, "", "text/plain"});
}

void Transfers::putRunChecked(std::shared_ptr<Exchange> exchange, const std::string& token, size_t first,
                              size_t last, PutFacts facts) {
  auto respond = [&](int status, std::string_view why = {}) {
    exchange->respond(Response{status, status == 503 ? Headers{{"Retry-After", "1"}} : Headers{},
                               why.empty() ? "" : std::string(why) + "\n", "text/plain"});
  };
  if (exchange->closed()) return;
  auto transfer = sending(token);
  if (!transfer) return respond(404);
  if (!facts.answered) return respond(503);
  if (!facts.storageId || *facts.storageId != transfer->record.storageId) {
    retire(*transfer);
    return respond(404);
  }
  // Other PUTs may have come meanwhile.
  if (auto refusal = refuseRunPut(*transfer, exchange->request(), first, last); refusal.status != 0) {
    return respond(refusal.status, refusal.why);
  }
  noteFreeBytes(facts.freeBytes, facts.writtenBefore);
  if (diskFree_ != UINT64_MAX && diskFree_ < settings_.freeDiskReserveBytes) return respond(507);
  if (transfer->lapsed && renewAnnouncement(*transfer) != Room::fits) return respond(507);
  transfer->lastArrival = clock_.unixNow();
  // Every file of the run is its from now on, from its first byte.
  std::vector<uint64_t> generations;
  for (size_t index = first; index <= last; ++index) {
    auto& file = transfer->files[index];
    file.crc = std::make_shared<RunningCrc>();
    file.crcAsked = 0;
    file.crcReading = false;
    generations.push_back(++file.writer);
  }
  ++counters_.activeData;
  notify(*transfer);
  std::make_shared<RunPut>(*this, std::move(exchange), std::move(transfer), first, last, std::move(generations))
      ->start();
}

}  // namespace fvserver
