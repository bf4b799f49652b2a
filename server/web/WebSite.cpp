#include "server/web/WebSite.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <list>
#include <map>
#include <unordered_map>

#include <zlib.h>

#include "platform/core/Data.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/net/HttpDate.h"
#include "platform/net/HttpFields.h"
#include "platform/security/Digest.h"
#include "platform/security/Encoding.h"
#include "platform/storage/FileHandle.h"
#include "server/files/FileCrc.h"
#include "server/web/Assets.h"
#include "server/web/FileNames.h"
#include "server/web/FolderWatch.h"
#include "server/web/Pages.h"
#include "server/web/ZipWriter.h"

namespace fvserver::web {
namespace {

constexpr std::string_view kLinkPrefix = "/r/";
constexpr std::string_view kStaticPrefix = "/static/";
constexpr std::string_view kZipName = "all.zip";
constexpr std::string_view kStreamPart = "stream";
// What a download serves: a file of a plain key, or a stream of an encrypted one.
enum class Served { file, stream };
constexpr size_t kPiece = 64 * 1024;
// What a download hands the kernel at once from a file.
constexpr size_t kSpan = 1024 * 1024;
// A ZIP's entry this large or larger goes from its file to the socket by
// the kernel; a smaller one is read into the piece with the archive's own
// bytes around it, which costs less than a system call of its own.
constexpr uint64_t kSentFromFile = 64 * 1024;
constexpr int kNotReadyRetrySeconds = 60;
constexpr int kSenderAwayRetrySeconds = 30;
// Device-to-device keys being received by browsers at once.
constexpr size_t kMaxRelays = 10'000;

enum class Cache { noStore, revalidate, assets };

Headers headersFor(Cache cache) {
  Headers headers = securityHeaders();
  switch (cache) {
    case Cache::noStore: headers.push_back({"Cache-Control", "no-store"}); break;
    case Cache::revalidate: headers.push_back({"Cache-Control", "no-cache"}); break;
    case Cache::assets: headers.push_back({"Cache-Control", "public, max-age=3600"}); break;
  }
  return headers;
}

Response html(int status, std::string body, Cache cache) {
  return Response{status, headersFor(cache), std::move(body), "text/html; charset=utf-8"};
}

Response redirect(int status, const std::string& location) {
  Response response = html(status, "", Cache::noStore);
  response.headers.push_back({"Location", location});
  return response;
}

// The path of the public URL ("/" or "/prefix/"): where the pages link to.
std::string basePath(const std::string& publicUrl) {
  const auto scheme = publicUrl.find("://");
  const auto slash = publicUrl.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string path = slash == std::string::npos ? "/" : publicUrl.substr(slash);
  if (!path.ends_with('/')) path += '/';
  return path;
}

// Whether another site's page asks for this as a part of itself (an image,
// a script, a frame, a fetch): a key's page or download so asked would
// spend its visitor's look-ups and wrong keys, and make the visitor's own
// links answer "too many tries". A navigation (a link followed, a key
// typed) is a "document"; a client that is no browser sends neither header.
bool partOfAnotherSitesPage(const Request& request) {
  return platform::equalsIgnoringCase(request.header("Sec-Fetch-Site"), "cross-site") &&
         !platform::equalsIgnoringCase(request.header("Sec-Fetch-Dest"), "document");
}

std::string retryAfterOf(const Response& refusal) {
  for (const auto& header : refusal.headers) {
    if (platform::equalsIgnoringCase(header.name, "Retry-After")) return header.value;
  }
  return "60";
}

// What a whole parked file is on disk. A sender may put a file again, which
// writes it anew: then these change, and with them a download's validator.
struct OnDisk {
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  uint64_t inode = 0;
  bool operator==(const OnDisk&) const = default;
  // Built without the formatter: a ZIP of many files makes one per file.
  std::string text() const {
    std::string out = std::to_string(size);
    out += ' ';
    out += std::to_string(modifiedNs);
    out += ' ';
    out += std::to_string(inode);
    return out;
  }
};

OnDisk onDisk(const struct stat& facts) {
  return {static_cast<uint64_t>(facts.st_size),
          static_cast<int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec,
          static_cast<uint64_t>(facts.st_ino)};
}

// Opens the parked file of entry `entry` in its key's folder, open at
// `folder` (a file's name there is its index: pathOf): the kernel looks up
// one name, not the whole path. A descriptor, or -1.
int openIn(int folder, size_t entry) {
  char name[24];
  *std::to_chars(name, name + sizeof name - 1, entry).ptr = '\0';
  int fd;
  do {
    fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A file of a parked key as a download takes it.
struct Source {
  std::filesystem::path path;
  OnDisk facts;
  // Names the bytes: the same id, the same bytes.
  std::string id() const { return path.string() + "|" + facts.text(); }
};

// A strong validator: the key's storage (a new upload of the key's text
// gets a new one), what is served of it, and its files as they lie on disk.
std::string strongTag(const KeyRecord& record, std::string_view what, const std::vector<Source>& sources) {
  std::string text = record.storageId + "\n" + std::string(what);
  for (const auto& file : record.files) {
    text += '\n';
    text += std::to_string(file.size);
    text += ' ';
    text += std::to_string(file.time);
    text += ' ';
    text += file.name;
  }
  // Appended piece by piece: `"\n" + a temporary` makes GCC 12 at -O3 warn wrongly (-Wrestrict).
  for (const auto& source : sources) {
    text += '\n';
    text += source.facts.text();
  }
  std::string tag = "\"";
  tag += platform::hexEncode(platform::sha256(platform::byteView(text))).substr(0, 32);
  tag += '"';
  return tag;
}

// The CRC-32s of files that ZIPs have sent whole, so that a ZIP resumed in
// the middle need not read the entries before the resume point again.
class CrcCache {
 public:
  explicit CrcCache(size_t most) : most_(most) {}
  std::optional<uint32_t> find(const std::string& id) const {
    auto found = crcs_.find(id);
    return found == crcs_.end() ? std::nullopt : std::optional<uint32_t>(found->second);
  }
  void remember(const std::string& id, uint32_t crc) {
    if (most_ == 0) return;
    if (crcs_.size() >= most_) crcs_.clear();
    crcs_[id] = crc;
  }

 private:
  const size_t most_;
  std::unordered_map<std::string, uint32_t> crcs_;
};

// Which bytes of `size` a GET asks for: all of them (200), a range (206) or
// none it can have (416). An "If-Range" that is not the current ETag asks
// for all of them, as does a "Range" that does not parse.
struct Slice {
  int status = 200;
  uint64_t first = 0;
  uint64_t length = 0;
  Headers headers;
};
Slice sliceOf(const Request& request, uint64_t size, const std::string& etag) {
  Slice slice{200, 0, size, {}};
  if (!request.hasHeader("Range")) return slice;
  if (request.hasHeader("If-Range") && request.header("If-Range") != etag) return slice;
  auto range = platform::parseRange(request.header("Range"));
  if (!range || (range->last && *range->last < range->first)) return slice;
  if (range->first >= size) {
    slice.status = 416;
    slice.headers.push_back({"Content-Range", platform::format("bytes */%llu", static_cast<unsigned long long>(size))});
    return slice;
  }
  const uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
  slice.status = 206;
  slice.first = range->first;
  slice.length = last - range->first + 1;
  slice.headers.push_back({"Content-Range", platform::format("bytes %llu-%llu/%llu",
                                                             static_cast<unsigned long long>(range->first),
                                                             static_cast<unsigned long long>(last),
                                                             static_cast<unsigned long long>(size))});
  return slice;
}

// One parked file's bytes from `first`: sent by the kernel from the file
// over plain TCP, read piece by piece for TLS.
class FileBody : public BodySource {
 public:
  FileBody(ServerEnv& env, platform::FileHandle file, uint64_t first, uint64_t length)
      : env_(env), file_(std::move(file)), position_(first), end_(first + length) {}

  void next(std::function<void(std::string_view)> deliver) override {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, end_ - position_));
    buffer_.resize(want);
    const ssize_t got = want == 0 ? 0 : env_.readAt(file_.descriptor(), buffer_.data(), want, position_);
    if (got <= 0) return deliver({});
    position_ += static_cast<uint64_t>(got);
    deliver(std::string_view(buffer_.data(), static_cast<size_t>(got)));
  }
  bool inFile() const override { return true; }
  void nextSpan(std::function<void(FileSpan)> deliver) override {
    if (!file_.isOpen() || position_ >= end_) return deliver({});
    FileSpan span{file_.descriptor(), position_, static_cast<size_t>(std::min<uint64_t>(kSpan, end_ - position_))};
    position_ += span.length;
    deliver(span);
  }
  void finished(bool) override { file_ = platform::FileHandle(); }

 private:
  ServerEnv& env_;
  platform::FileHandle file_;
  uint64_t position_;
  uint64_t end_;
  std::vector<char> buffer_;
};

// The CRC-32 of a parked file's bytes [0, until), read on a disk worker a
// slice at a time (each slice one job, so that other work gets the workers
// in between); `done` gets nullopt when the file is no longer these bytes.
constexpr uint64_t kCrcPerJob = 64ull << 20;

void crcOffLoop(BlockingWork& disk, const Source& source, uint64_t until, uint64_t from, uint32_t crc,
                std::function<void(std::optional<uint32_t>)> done) {
  struct Step {
    bool ok = false;
    uint64_t reached = 0;
    uint32_t crc = 0;
  };
  const bool taken = disk.tryRun(
      [&env = disk.env(), path = source.path, facts = source.facts, until, from, crc]() {
        Step step{false, from, crc};
        const auto file = platform::FileHandle::adopt(env.openFile(path, O_RDONLY));
        if (!file.isOpen()) return step;
        const int fd = file.descriptor();
        struct stat now {};
        if (::fstat(fd, &now) == 0 && onDisk(now) == facts) {
          const uint64_t stop = std::min(until, from + kCrcPerJob);
          // No larger than what is read: a small file's costs no megabyte zeroed.
          std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(kSpan, std::max<uint64_t>(stop - from, 1))));
          step.ok = true;
          while (step.reached < stop) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), stop - step.reached));
            const ssize_t got = env.readAt(fd, buffer.data(), want, step.reached);
            if (got <= 0) {
              step.ok = false;
              break;
            }
            step.crc = static_cast<uint32_t>(
                ::crc32_z(step.crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<size_t>(got)));
            step.reached += static_cast<uint64_t>(got);
          }
          // Kept with the file for the facts checked before its bytes were
          // read, so that a restart need not read it again.
          if (step.ok && step.reached >= until && until == facts.size) recordCrc(fd, step.crc, facts.size, facts.modifiedNs);
        }
        return step;
      },
      [&disk, source, until, done](Step step) mutable {
        if (!step.ok) return done(std::nullopt);
        if (step.reached >= until) return done(step.crc);
        crcOffLoop(disk, source, until, step.reached, step.crc, std::move(done));
      });
  if (!taken) done(std::nullopt);
}

// What a ZIP of a parked key's files needs that stays the same while its
// files do: the record's files it was made for, its folder as it lay (a file
// put, put again or renamed changes the folder's time), each file's facts,
// the archive laid out (names made safe and distinct, CRCs filled in as
// they are learned) and its validator. Made once while every file is whole
// and kept for the next downloads (KeyArchives), so that a download of a
// thousand files costs one look at the folder before its first byte.
//
// A kept archive also holds its files open (the first kMostHeldPerArchive
// that have bytes, as the budget of held files allows), opened when it was
// made, so that its downloads read them without an open, a look and a close
// apiece: its folder is watched (FolderWatch), and anything that changes one
// of its files, or the name that leads to it, lets them all go and makes
// the archive stale. The facts in `sources` of a held file are its own.
struct KeyArchive {
  std::string storageId;
  std::vector<StoredFile> files;
  OnDisk folder;
  std::vector<Source> sources;
  ZipWriter layout;
  std::string etag;
  int64_t modified = 0;
  // A download found a file no longer what `sources` says (written in place
  // behind the server's back): the next one makes it again.
  bool stale = false;
  size_t bytes = 0;  // roughly what it holds, for the cache's bound
  // By entry (empty, or none for an entry not held): shared with the one
  // download that sends from it at a time, so that a file let go while its
  // bytes are being sent stays open until that entry ends.
  std::vector<std::shared_ptr<const platform::FileHandle>> held;
  size_t heldCount = 0;
  std::optional<int> watch;  // its folder's, while it holds files
  // The held small entries whose bytes it keeps, by entry, once a download
  // has read them (counted in `bytes` from the start): its next downloads
  // copy them from here, a system call fewer apiece. Let go with the files.
  std::vector<bool> keeps;
  std::vector<std::string> keptBytes;

  std::shared_ptr<const platform::FileHandle> heldFile(size_t entry) const {
    return entry < held.size() ? held[entry] : nullptr;
  }
  bool keepsBytesOf(size_t entry) const { return entry < keeps.size() && keeps[entry] && heldFile(entry); }

  bool madeFor(const KeyRecord& record) const {
    if (stale || storageId != record.storageId || files.size() != record.files.size()) return false;
    for (size_t i = 0; i < files.size(); ++i) {
      const StoredFile& mine = files[i];
      const StoredFile& theirs = record.files[i];
      if (mine.size != theirs.size || mine.time != theirs.time || mine.name != theirs.name) return false;
    }
    return true;
  }
};

// The keys' archives made lately, the last used kept: at most kArchives of
// them and kArchiveBytes in all (one larger than that is not kept). One a
// key: made again once its files change, and gone when it is pushed out.
// The files they hold open count against `mostHeld` in all (what
// mostHeldArchiveFiles gives, kept beside the connections' descriptors),
// and at most kMostHeldPerArchive of one key's, so that a key of many files
// leaves room for others; an archive made when the budget is spent pushes
// out the least recently used ones that hold files. So a client that asks
// for the ZIPs of many keys makes the server hold no more than the budget,
// whichever keys it names, and a key whose archive is pushed out is served
// as one that holds nothing (each file opened for each download).
constexpr size_t kArchives = 64;
constexpr size_t kArchiveBytes = 64u << 20;
constexpr size_t kMostHeldPerArchive = 1024;
// The bytes of its held small entries (read into the pieces, not sent from
// their files) an archive keeps, at most, within kArchiveBytes in all.
constexpr size_t kMostKeptBytesPerArchive = 16u << 20;
// What an entry costs a kept archive beside its name and path: the record's
// file, its source, its entry and layout in the writer.
constexpr size_t kArchiveEntryBytes = 256;

class KeyArchives {
 public:
  KeyArchives(size_t mostHeld, std::shared_ptr<FolderWatch> watch) : mostHeld_(mostHeld), watch_(std::move(watch)) {}

  std::shared_ptr<KeyArchive> find(const std::string& storageId) {
    auto found = byKey_.find(storageId);
    if (found == byKey_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return *found->second;
  }
  // The archive whose folder has watch `watch`.
  std::shared_ptr<KeyArchive> watchedBy(int watch) const {
    auto found = byWatch_.find(watch);
    if (found == byWatch_.end()) return nullptr;
    auto kept = byKey_.find(found->second);
    return kept == byKey_.end() ? nullptr : *kept->second;
  }
  // Watches `folder` for an archive about to be made that may hold files:
  // nothing when it cannot (then it holds none). Before its files are
  // looked at, so that what changes after the look is told.
  std::optional<int> watch(const std::string& storageId, const std::filesystem::path& folder) {
    // The folder's earlier archive unwatches first: the watch is the folder's.
    drop(storageId);
    if (!watch_ || mostHeld_ == 0) return std::nullopt;
    return watch_->watch(folder);
  }
  // Makes room for `files` more held files, pushing out the least recently
  // used archives that hold some: how many may be held.
  size_t roomFor(size_t files) {
    files = std::min(files, mostHeld_);
    while (held_ + files > mostHeld_) {
      auto holding = std::find_if(order_.rbegin(), order_.rend(), [](const auto& kept) { return kept->heldCount > 0; });
      if (holding == order_.rend()) break;
      drop((*holding)->storageId);
    }
    return std::min(files, mostHeld_ - std::min(held_, mostHeld_));
  }
  void keep(std::shared_ptr<KeyArchive> archive) {
    drop(archive->storageId);
    if (archive->bytes > kArchiveBytes) return letGo(*archive);
    bytes_ += archive->bytes;
    held_ += archive->heldCount;
    if (archive->watch) byWatch_[*archive->watch] = archive->storageId;
    order_.push_front(archive);
    byKey_[archive->storageId] = order_.begin();
    while (order_.size() > kArchives || bytes_ > kArchiveBytes) drop(order_.back()->storageId);
  }
  void drop(const std::string& storageId) {
    auto found = byKey_.find(storageId);
    if (found == byKey_.end()) return;
    KeyArchive& archive = **found->second;
    bytes_ -= archive.bytes;
    held_ -= archive.heldCount;
    if (archive.watch) byWatch_.erase(*archive.watch);
    letGo(archive);
    order_.erase(found->second);
    byKey_.erase(found);
  }
  // Something changed that a kept archive was made from: downloads under
  // way stop before their next entry, and the next one makes it again.
  void retire(const std::shared_ptr<KeyArchive>& archive) {
    archive->stale = true;
    drop(archive->storageId);
  }
  void retireAll() {
    while (!order_.empty()) retire(order_.front());
  }

 private:
  // Closes what `archive` holds (a download sending from one of its files
  // keeps that one until its entry ends) and ends its folder's watch.
  void letGo(KeyArchive& archive) {
    archive.held.clear();
    archive.heldCount = 0;
    archive.keeps.clear();
    archive.keptBytes.clear();
    if (archive.watch && watch_) watch_->unwatch(*archive.watch);
    archive.watch.reset();
  }

  const size_t mostHeld_;
  const std::shared_ptr<FolderWatch> watch_;
  std::list<std::shared_ptr<KeyArchive>> order_;
  std::unordered_map<std::string, std::list<std::shared_ptr<KeyArchive>>::iterator> byKey_;
  std::unordered_map<int, std::string> byWatch_;
  size_t bytes_ = 0;
  size_t held_ = 0;
};

// A key's files as one ZIP, written as it is sent, from `first` on. Each
// entry's CRC goes in its local header, so it is known before the entry's
// bytes: from the key's archive, or recorded with the file when its PUT
// ended (FileCrc.h), or remembered from earlier ZIPs, else read on the disk
// workers (the loop only ever reads what it sends). A resumed ZIP needs the
// same CRCs, no more. Each file is taken from those the archive holds open,
// or opened and checked (that it is still the file the validator named),
// before its local header goes out; its bytes then go from the file to the
// socket by the kernel on a plain connection (inFile, nextSpan), or are
// read into the piece over TLS and for small files, whose bytes are copied
// at less cost than a system call's apiece. Before each piece, while the
// archive holds files, what changed in its folder is read (FolderWatch):
// an archive made stale stops the reply before its next entry.
class ZipBody : public BodySource, public std::enable_shared_from_this<ZipBody> {
 public:
  ZipBody(BlockingWork& disk, std::shared_ptr<KeyArchive> archive, uint64_t first, std::shared_ptr<CrcCache> crcs,
          std::weak_ptr<FolderWatch> watch)
      : disk_(disk), archive_(std::move(archive)), writer_(archive_->layout), first_(first), crcs_(std::move(crcs)),
        watch_(std::move(watch)) {
    pending_.reserve(2 * kPiece);
    handed_.reserve(2 * kPiece);
  }
  ~ZipBody() override { closeFile(); }

  void next(std::function<void(std::string_view)> deliver) override { produce(std::move(deliver)); }
  bool inFile() const override { return spanLeft_ > 0 && pending_.empty(); }
  void nextSpan(std::function<void(FileSpan)> deliver) override {
    if (spanLeft_ == 0 || !pending_.empty()) return deliver({});
    FileSpan span{file_->descriptor(), spanOffset_, static_cast<size_t>(std::min<uint64_t>(kSpan, spanLeft_))};
    writer_.passData(span.length);
    spanOffset_ += span.length;
    spanLeft_ -= span.length;
    // The file stays open until the next call: the kernel reads this span from it.
    deliver(span);
  }
  void finished(bool) override {
    gone_ = true;
    closeFile();
    folder_ = platform::FileHandle();
  }

 private:
  void produce(std::function<void(std::string_view)> deliver) {
    if (archive_->heldCount > 0) {
      if (auto watch = watch_.lock()) watch->drain();
    }
    while (pending_.size() < kPiece) {
      if (spanLeft_ > 0) {
        // Before an entry whose bytes the kernel sends: what is gathered goes
        // first; over TLS (asked for bytes with nothing gathered) they are read here.
        if (!pending_.empty()) break;
        if (!readInto(static_cast<size_t>(std::min<uint64_t>(kPiece, spanLeft_)))) return deliver({});
        continue;
      }
      if (const auto entry = writer_.headerNext(); entry && prepared_ != entry) {
        if (!prepare(*entry, deliver)) return;
        prepared_ = entry;
        continue;
      }
      const uint64_t at = writer_.position();
      ZipWriter::Part part = writer_.next();
      if (part.kind == ZipWriter::Part::Kind::end) break;
      if (part.kind == ZipWriter::Part::Kind::bytes) {
        take(at, part.bytes);
        continue;
      }
      // The entry's bytes before the point the reply starts from are not sent.
      const uint64_t before = first_ > at ? std::min(first_ - at, part.length) : 0;
      if (before == part.length) {
        writer_.skipData(writer_.crcOf(part.entry));
        continue;
      }
      if (before > 0) writer_.skipPrefix(before, writer_.crcOf(part.entry));
      if (!openEntry(part.entry)) return deliver({});
      spanOffset_ = before;
      spanLeft_ = part.length - before;
      if (spanLeft_ < kSentFromFile && !readInto(static_cast<size_t>(spanLeft_))) return deliver({});
    }
    if (pending_.empty()) return deliver({});
    // The two buffers trade places, keeping what they hold room for: fresh
    // memory costs a page fault per page, which a key of many small files
    // pays for every piece.
    handed_.swap(pending_);
    pending_.clear();
    deliver(handed_);
  }
  // Reads `want` bytes of the open entry into the piece; false when the
  // file holds fewer (cut under us): the client sees a short reply.
  bool readInto(size_t want) {
    const size_t at = pending_.size();
    const bool kept = spanOffset_ == 0 && want == spanLeft_ && archive_->keepsBytesOf(fileEntry_);
    if (kept && archive_->keptBytes[fileEntry_].size() == want) {
      pending_.append(archive_->keptBytes[fileEntry_]);
      passed(want);
      return true;
    }
    pending_.resize(at + want);
    size_t got = 0;
    while (got < want) {
      const ssize_t read = disk_.env().readAt(file_->descriptor(), pending_.data() + at + got, want - got, spanOffset_ + got);
      if (read <= 0) return false;
      got += static_cast<size_t>(read);
    }
    if (kept) archive_->keptBytes[fileEntry_].assign(pending_, at, want);
    passed(want);
    return true;
  }
  // The open entry's next `count` bytes are in the piece.
  void passed(size_t count) {
    writer_.passData(count);
    spanOffset_ += count;
    spanLeft_ -= count;
    if (spanLeft_ == 0) closeFile();
  }
  // Before entry `entry`'s local header: its file opened and checked when
  // its bytes are sent (the header's CRC is then that file's), and its CRC
  // learned. False when it is being read on the disk workers (produce goes
  // on once it is known) or the reply ends (the file is not the one named,
  // or something the archive was made from changed since the reply began).
  bool prepare(size_t entry, const std::function<void(std::string_view)>& deliver) {
    const Source& source = archive_->sources[entry];
    const bool sent = sentFrom(entry);
    if (sent && (archive_->stale || !openEntry(entry))) {
      deliver({});
      return false;
    }
    if (writer_.crcKnown(entry)) return true;
    auto recorded = sent ? recordedCrc(file_->descriptor(), source.facts.size, source.facts.modifiedNs)
                         : recordedCrc(source.path, source.facts.size, source.facts.modifiedNs);
    if (!recorded) recorded = crcs_->find(source.id());
    if (recorded) {
      know(entry, *recorded);
      return true;
    }
    crcOffLoop(disk_, source, source.facts.size, 0, emptyCrc(),
               [self = shared_from_this(), entry, deliver](std::optional<uint32_t> crc) mutable {
                 if (self->gone_) return;
                 if (!crc) return deliver({});
                 self->know(entry, *crc);
                 self->crcs_->remember(self->archive_->sources[entry].id(), *crc);
                 self->produce(std::move(deliver));
               });
    return false;
  }
  void know(size_t entry, uint32_t crc) {
    writer_.knowCrc(entry, crc);
    // The key's next downloads have it too.
    if (!archive_->layout.crcKnown(entry)) archive_->layout.knowCrc(entry, crc);
  }
  // Whether any of entry `entry`'s bytes are at or past where the reply starts.
  bool sentFrom(size_t entry) const {
    const uint64_t end = writer_.dataEndOf(entry);
    return end > first_ && archive_->sources[entry].facts.size > 0;
  }
  // Opens entry `entry`'s file (kept open from its CRC's look to its
  // bytes), or takes it from those the archive holds. False when it was
  // written anew since the key's archive was made (its validator with it):
  // the reply is cut short, the archive made again, and the browser's next
  // request gets the new bytes whole.
  bool openEntry(size_t entry) {
    if (file_ && fileEntry_ == entry) return true;
    closeFile();
    if (auto held = archive_->heldFile(entry)) {
      file_ = std::move(held);
      fileEntry_ = entry;
      return true;
    }
    const Source& source = archive_->sources[entry];
    // Each file by its name in the key's folder, held open for the reply
    // (through the env): the kernel then looks up one name, not the whole path.
    if (!folder_.isOpen() && !folderTried_) {
      folderTried_ = true;
      folder_ = platform::FileHandle::adopt(disk_.env().openFile(source.path.parent_path(), O_RDONLY | O_DIRECTORY));
    }
    platform::FileHandle opened;
    if (folder_.isOpen()) {
      opened = platform::FileHandle::adopt(openIn(folder_.descriptor(), entry));
    } else {
      opened = platform::FileHandle::adopt(disk_.env().openFile(source.path, O_RDONLY));
    }
    struct stat facts {};
    if (!opened.isOpen() || ::fstat(opened.descriptor(), &facts) != 0 || onDisk(facts) != source.facts) {
      archive_->stale = true;
      return false;
    }
    file_ = std::make_shared<const platform::FileHandle>(std::move(opened));
    fileEntry_ = entry;
    return true;
  }
  // The part of `bytes` (at `at` in the archive) from the first byte asked for.
  void take(uint64_t at, std::string_view bytes) {
    if (at + bytes.size() <= first_) return;
    if (at < first_) bytes.remove_prefix(static_cast<size_t>(first_ - at));
    pending_.append(bytes);
  }
  void closeFile() { file_.reset(); }

  BlockingWork& disk_;
  const std::shared_ptr<KeyArchive> archive_;
  ZipWriter writer_;
  const uint64_t first_;
  const std::shared_ptr<CrcCache> crcs_;
  const std::weak_ptr<FolderWatch> watch_;
  platform::FileHandle folder_;
  bool folderTried_ = false;
  // The open entry's file: the archive's own when it holds it, else this reply's.
  std::shared_ptr<const platform::FileHandle> file_;
  size_t fileEntry_ = 0;
  std::optional<size_t> prepared_;
  // The open entry's bytes still to send, and where they start in its file.
  uint64_t spanLeft_ = 0;
  uint64_t spanOffset_ = 0;
  bool gone_ = false;
  std::string pending_;
  std::string handed_;
};

// What the file server answered to a GET made inside the server.
struct Answer {
  int status = 500;
  Headers headers;
  uint64_t length = 0;
  std::shared_ptr<BodySource> body;  // none: an empty body
};

// An exchange inside the server: the file server's answer to a GET of
// relayed bytes goes to `then` instead of a connection, for the page's own
// reply (its headers, the file's name, a ZIP around the bytes) to take.
class Captured : public Exchange {
 public:
  Captured(Request request, std::function<void(Answer)> then)
      : request_(std::move(request)), then_(std::move(then)) {}
  const Request& request() const override { return request_; }
  void setLogName(std::string) override {}
  void readBody(std::function<void(std::string_view, BodyEvent)> onPiece) override { onPiece({}, BodyEvent::end); }
  void respond(Response response) override {
    if (then_) std::exchange(then_, nullptr)(Answer{response.status, std::move(response.headers), 0, nullptr});
  }
  void respondStreamed(int status, Headers headers, uint64_t length, std::shared_ptr<BodySource> body) override {
    if (!then_) {
      if (body) body->finished(false);
      return;
    }
    std::exchange(then_, nullptr)(Answer{status, std::move(headers), length, std::move(body)});
  }
  bool closed() const override { return false; }

 private:
  Request request_;
  std::function<void(Answer)> then_;
};

// A relayed file's bytes as the file server streams them, telling `whole`
// when they have all gone out.
class Watched : public BodySource {
 public:
  // `hold`: kept as long as the body is (what the download holds while it goes on).
  Watched(std::shared_ptr<BodySource> inner, std::function<void()> whole, std::shared_ptr<void> hold = nullptr)
      : inner_(std::move(inner)), whole_(std::move(whole)), hold_(std::move(hold)) {}
  void next(std::function<void(std::string_view)> deliver) override { inner_->next(std::move(deliver)); }
  bool inFile() const override { return inner_->inFile(); }
  void nextSpan(std::function<void(FileSpan)> deliver) override { inner_->nextSpan(std::move(deliver)); }
  void finished(bool complete) override {
    inner_->finished(complete);
    if (complete && whole_) std::exchange(whole_, nullptr)();
    hold_.reset();
  }

 private:
  std::shared_ptr<BodySource> inner_;
  std::function<void()> whole_;
  std::shared_ptr<void> hold_;
};

// A device-to-device key's files as one ZIP, written as the relay hands
// their bytes out (`open` gives an entry's bytes from its first), from
// `first` on; the CRCs of the entries wholly before `first` are in `crcs`.
class RelayZipBody : public BodySource, public std::enable_shared_from_this<RelayZipBody> {
 public:
  using Open = std::function<void(size_t entry, std::function<void(std::shared_ptr<BodySource>)> then)>;
  RelayZipBody(std::vector<ZipEntry> entries, std::vector<std::string> ids, uint64_t first,
               std::shared_ptr<CrcCache> crcs, Open open, std::function<void()> whole, std::shared_ptr<void> hold)
      : writer_(std::move(entries)), ids_(std::move(ids)), first_(first), crcs_(std::move(crcs)),
        open_(std::move(open)), whole_(std::move(whole)), hold_(std::move(hold)) {
    pending_.reserve(2 * kPiece);
    handed_.reserve(2 * kPiece);
  }
  ~RelayZipBody() override { closeEntry(false); }

  void next(std::function<void(std::string_view)> deliver) override { produce(std::move(deliver)); }
  void finished(bool complete) override {
    gone_ = true;
    closeEntry(false);
    if (complete && whole_) std::exchange(whole_, nullptr)();
    hold_.reset();
  }

 private:
  // What a call that may answer at once or later did: answered now (the
  // loop goes on), or will answer later (produce is called again then).
  enum class Came { waiting, now, later };

  void produce(std::function<void(std::string_view)> deliver) {
    while (pending_.size() < kPiece) {
      if (reader_ && dataLeft_ > 0) {
        auto came = std::make_shared<Came>(Came::waiting);
        auto failed = std::make_shared<bool>(false);
        reader_->next([self = shared_from_this(), deliver, came, failed](std::string_view piece) {
          if (self->gone_) return;
          *failed = !self->accept(piece);
          if (*came == Came::waiting) {
            *came = Came::now;
            return;
          }
          if (*failed) return deliver({});
          self->produce(deliver);
        });
        if (*came == Came::waiting) {
          *came = Came::later;
          return;
        }
        if (*failed) return deliver({});
        continue;
      }
      if (reader_) closeEntry(true);
      const uint64_t at = writer_.position();
      ZipWriter::Part part = writer_.next();
      if (finished_) {
        crcs_->remember(ids_[*finished_], writer_.crcOf(*finished_));
        finished_.reset();
      }
      if (part.kind == ZipWriter::Part::Kind::end) break;
      if (part.kind == ZipWriter::Part::Kind::bytes) {
        take(at, part.bytes);
        continue;
      }
      if (at + part.span <= first_) {
        auto crc = crcs_->find(ids_[part.entry]);
        if (!crc) return deliver({});
        writer_.skipData(*crc);
        continue;
      }
      auto came = std::make_shared<Came>(Came::waiting);
      auto failed = std::make_shared<bool>(false);
      open_(part.entry, [self = shared_from_this(), part, deliver, came, failed](std::shared_ptr<BodySource> reader) {
        if (self->gone_) {
          if (reader) reader->finished(false);
          return;
        }
        *failed = !reader;
        self->reader_ = std::move(reader);
        self->entry_ = part.entry;
        self->dataLeft_ = part.length;
        if (*came == Came::waiting) {
          *came = Came::now;
          return;
        }
        if (*failed) return deliver({});
        self->produce(deliver);
      });
      if (*came == Came::waiting) {
        *came = Came::later;
        return;
      }
      if (*failed) return deliver({});
    }
    handed_.swap(pending_);
    pending_.clear();
    deliver(handed_);
  }
  // A piece of the current entry's bytes; false when the relay ended it.
  bool accept(std::string_view piece) {
    if (piece.empty()) return false;
    piece = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(piece.size(), dataLeft_)));
    // The entry's bytes go out inside DEFLATE blocks: the writer adds their headers.
    uint64_t at = writer_.position();
    writer_.addData(piece, [&](std::string_view bytes) {
      take(at, bytes);
      at += bytes.size();
    });
    dataLeft_ -= piece.size();
    if (dataLeft_ == 0) finished_ = entry_;
    return true;
  }
  void take(uint64_t at, std::string_view bytes) {
    if (at + bytes.size() <= first_) return;
    if (at < first_) bytes.remove_prefix(static_cast<size_t>(first_ - at));
    pending_.append(bytes);
  }
  void closeEntry(bool complete) {
    if (reader_) std::exchange(reader_, nullptr)->finished(complete);
  }

  ZipWriter writer_;
  const std::vector<std::string> ids_;
  const uint64_t first_;
  const std::shared_ptr<CrcCache> crcs_;
  const Open open_;
  std::function<void()> whole_;
  std::shared_ptr<void> hold_;
  std::shared_ptr<BodySource> reader_;
  size_t entry_ = 0;
  uint64_t dataLeft_ = 0;
  std::optional<size_t> finished_;
  bool gone_ = false;
  std::string pending_;
  std::string handed_;
};

}  // namespace

Headers securityHeaders(std::string_view inlineScriptHash) {
  std::string scripts = "script-src 'self'";
  if (!inlineScriptHash.empty()) scripts += " " + std::string(inlineScriptHash);
  return {{"Content-Security-Policy",
           "default-src 'none'; " + scripts +
               "; style-src 'self'; img-src 'self' data:; connect-src 'self'; worker-src 'self'; form-action 'self'; "
               "base-uri 'none'; frame-ancestors 'none'"},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"}};
}

namespace {

// A body that ends before its first byte: a HEAD reply's. The connection
// sends the GET's headers (its Content-Length too) and then closes, which a
// client that sent HEAD expects no body after anyway.
class NoBody : public BodySource {
 public:
  void next(std::function<void(std::string_view piece)> deliver) override { deliver({}); }
};

// HEAD answered as GET without a body: the same status and headers.
class HeadExchange : public Exchange {
 public:
  explicit HeadExchange(std::shared_ptr<Exchange> inner) : inner_(std::move(inner)) {}
  const Request& request() const override { return inner_->request(); }
  void setLogName(std::string name) override { inner_->setLogName(std::move(name)); }
  void readBody(std::function<void(std::string_view piece, BodyEvent event)> onPiece) override {
    inner_->readBody(std::move(onPiece));
  }
  void respond(Response response) override {
    response.headers.push_back({"Content-Type", response.contentType});
    inner_->respondStreamed(response.status, std::move(response.headers), response.body.size(),
                            std::make_shared<NoBody>());
  }
  void respondStreamed(int status, Headers headers, uint64_t length, std::shared_ptr<BodySource> body) override {
    if (body) body->finished(false);
    inner_->respondStreamed(status, std::move(headers), length, std::make_shared<NoBody>());
  }
  bool closed() const override { return inner_->closed(); }

 private:
  std::shared_ptr<Exchange> inner_;
};

}  // namespace

class WebSite::Impl {
 public:
  Impl(const ServerSettings& settings, Keys keys)
      : settings_(settings), keys_(std::move(keys)), base_(basePath(settings.publicUrl)),
        root_(std::filesystem::path(settings.dataDirectory) / "files"),
        watch_(keys_.disk ? FolderWatch::start(keys_.disk->loop(),
                                               [this](const FolderWatch::Event& event) { changed(event); })
                          : nullptr),
        archives_(mostHeldArchiveFiles(openFileLimit()), watch_),
        importMapHash_("'sha256-" + platform::base64Encode(platform::sha256(platform::byteView(importMap(base_)))) +
                       "'") {}

  void handle(const std::shared_ptr<Exchange>& exchange) {
    const Request& request = exchange->request();
    const std::string_view path = request.path();
    if (path == "/") {
      exchange->setLogName("home");
      return exchange->respond(withImportMap(html(
          200, homePage(base_, settings_.invitationsRequired ? Invitations::required : Invitations::open),
          Cache::revalidate)));
    }
    if (path == "/r") return openTyped(exchange);
    if (path.starts_with(kStaticPrefix)) return asset(exchange, path.substr(kStaticPrefix.size()));
    keyRoute(exchange, path.substr(kLinkPrefix.size()));
  }

 private:
  // The key field's form without JavaScript: "/r?key=964+126" to the key's page.
  void openTyped(const std::shared_ptr<Exchange>& exchange) {
    exchange->setLogName("open");
    const std::string& target = exchange->request().target;
    const auto question = target.find('?');
    std::string typed;
    if (question != std::string::npos) {
      auto items = platform::parseQuery(std::string_view(target).substr(question + 1), platform::QueryEncoding::Form);
      for (const auto& item : items.value_or(std::vector<platform::QueryItem>{})) {
        if (item.name == "key" && item.value) typed = *item.value;
      }
    }
    std::string key = normalizedKey(typed);
    // A pasted link: the key it names.
    if (auto at = key.rfind(kLinkPrefix); at != std::string::npos) {
      key = normalizedKey(platform::percentUnescape(key.substr(at + kLinkPrefix.size())).value_or(""));
    }
    if (key.empty()) return exchange->respond(redirect(303, settings_.publicUrl));
    exchange->respond(
        redirect(303, settings_.publicUrl + "r/" + platform::percentEscape(key, platform::kAllReservedCharacters)));
  }

  void asset(const std::shared_ptr<Exchange>& exchange, std::string_view name) {
    exchange->setLogName("static");
    const Asset* found = findAsset(name);
    if (!found) return exchange->respond(html(404, missingKeyPage(base_, ""), Cache::revalidate));
    Headers headers = headersFor(Cache::assets);
    headers.push_back({"ETag", std::string(found->etag)});
    if (exchange->request().header("If-None-Match") == found->etag) {
      return exchange->respond(Response{304, std::move(headers), "", std::string(found->contentType)});
    }
    exchange->respond(Response{200, std::move(headers), std::string(found->body), std::string(found->contentType)});
  }

  // "/r/<key>", "/r/<key>/all.zip", "/r/<key>/<index>/<name>".
  void keyRoute(const std::shared_ptr<Exchange>& exchange, std::string_view rest) {
    if (partOfAnotherSitesPage(exchange->request())) {
      exchange->setLogName("refused");
      return exchange->respond(html(403, "", Cache::noStore));
    }
    const std::vector<std::string> parts = platform::split(rest, "/");
    const std::string typed = platform::percentUnescape(parts[0]).value_or("");
    const std::string key = normalizedKey(typed);
    if (parts.size() == 1 || (parts.size() == 2 && parts[1].empty())) return page(exchange, key, typed);
    if (parts.size() == 2 && parts[1] == kZipName) return download(exchange, key, std::nullopt);
    if (parts.size() == 3 && parts[1] == kStreamPart) {
      auto index = platform::parseInt64(parts[2]);
      if (index && *index >= 0 && parts[2].find_first_not_of("0123456789") == std::string::npos) {
        return download(exchange, key, static_cast<size_t>(*index), Served::stream);
      }
    }
    auto index = parts.size() >= 2 ? platform::parseInt64(parts[1]) : std::nullopt;
    if (index && *index >= 0 && parts[1].find_first_not_of("0123456789") == std::string::npos) {
      return download(exchange, key, static_cast<size_t>(*index));
    }
    exchange->setLogName("page");
    exchange->respond(html(404, missingKeyPage(base_, ""), Cache::noStore));
  }

  // Looks the key up (off the loop: the store may be slow) and calls `then`
  // with the live key on the loop, or answers the refusal (spending what a
  // look-up spends).
  void lookUp(const std::shared_ptr<Exchange>& exchange, const std::string& key, const std::string& typed,
              LookupCost cost, std::function<void(std::optional<KeyRecord>)> then) {
    keys_.find(exchange->request().clientAddress, key, cost,
               [this, exchange, typed, then = std::move(then)](Found found) {
                 if (exchange->closed()) return;
                 if (found.refused) {
                   if (found.refused->status != 429) return exchange->respond(std::move(*found.refused));
                   const std::string wait = retryAfterOf(*found.refused);
                   Response response = html(
                       429, limitedPage(base_, static_cast<int>(platform::parseInt64(wait).value_or(60))),
                       Cache::noStore);
                   response.headers.push_back({"Retry-After", wait});
                   return exchange->respond(std::move(response));
                 }
                 if (found.ended) return exchange->respond(html(410, endedPage(base_), Cache::noStore));
                 if (!found.record) return exchange->respond(html(404, missingKeyPage(base_, typed), Cache::noStore));
                 then(std::move(found.record));
               });
  }

  void page(const std::shared_ptr<Exchange>& exchange, const std::string& key, const std::string& typed) {
    exchange->setLogName("page");
    lookUp(exchange, key, typed, LookupCost::spend,
           [this, exchange](std::optional<KeyRecord> record) { showPage(exchange, *record); });
  }

  void showPage(const std::shared_ptr<Exchange>& exchange, const KeyRecord& found) {
    const KeyRecord* record = &found;
    // The page decrypts it, given the ciphertext: parked, or relayed from
    // the waiting sender as a plain key's files are.
    if (record->e2e) return showEncryptedPage(exchange, *record);
    KeyPageModel model;
    model.key = record->key;
    model.parked = record->parked;
    model.expiresTime = record->expiresTime;
    const std::string keyPath = base_ + "r/" + platform::percentEscape(record->key, platform::kAllReservedCharacters);
    model.zipHref = keyPath + "/" + std::string(kZipName);
    const std::vector<std::string> names = distinctNames(namesOf(*record));
    for (size_t i = 0; i < record->files.size(); ++i) {
      PageFile file;
      file.name = names[i];
      file.size = record->files[i].size;
      // A device-to-device key's bytes come as they are downloaded.
      file.arrived = !record->parked || arrived(*record, i);
      file.href = keyPath + "/" + std::to_string(i) + "/" + platform::percentEscape(names[i], platform::kAllReservedCharacters);
      model.files.push_back(std::move(file));
    }
    // A device-to-device key whose files went out alone: those the relay
    // no longer holds whole cannot be in a ZIP.
    if (auto relay = relays_.find(record->key);
        !record->parked && relay != relays_.end() && relay->second->storageId == record->storageId &&
        !relay->second->token.empty()) {
      for (size_t i = 0; i < record->files.size(); ++i) {
        if (!keys_.holdsFromStart(relay->second->token, i)) model.zipOffered = false;
      }
    }
    exchange->respond(html(200, keyPage(base_, model), Cache::noStore));
  }

  void showEncryptedPage(const std::shared_ptr<Exchange>& exchange, const KeyRecord& record) {
    EncryptedPageModel model;
    model.key = record.key;
    model.expiresTime = record.expiresTime;
    model.parked = record.parked;
    for (const auto& file : record.files) model.streamSizes.push_back(file.size);
    if (!record.slot.empty()) {
      model.slot = platform::base64Encode(record.slot, platform::Base64Alphabet::UrlSafe, platform::Base64Padding::Unpadded);
    }
    model.streamHref = base_ + "r/" + platform::percentEscape(record.key, platform::kAllReservedCharacters) + "/" +
                       std::string(kStreamPart) + "/";
    exchange->respond(withImportMap(html(200, encryptedFilesPage(base_, model), Cache::noStore)));
  }

  // A page with the import map (importMap), the one inline script a page
  // has: let in by its hash.
  Response withImportMap(Response response) const {
    for (auto& header : response.headers) {
      if (header.name == "Content-Security-Policy") header = securityHeaders(importMapHash_).front();
    }
    return response;
  }

  // One file (`index`) or all of them as a ZIP (none); or an encrypted
  // key's stream `index` for its page's script.
  void download(const std::shared_ptr<Exchange>& exchange, const std::string& key, std::optional<size_t> index,
                Served served = Served::file) {
    exchange->setLogName(served == Served::stream ? "stream" : index ? "download" : "zip");
    // A stream is ciphertext for the page's fetch: a navigation (a link
    // followed, a frame) would save it as if it were a file.
    if (served == Served::stream) {
      const std::string dest = exchange->request().header("Sec-Fetch-Dest");
      if (!dest.empty() && !platform::equalsIgnoringCase(dest, "empty")) {
        return exchange->respond(html(403, encryptedKeyPage(base_), Cache::noStore));
      }
    }
    lookUp(exchange, key, key, LookupCost::checkOnly, [this, exchange, index, served](std::optional<KeyRecord> record) {
      // Always a record here; saying so spares GCC a false "may be used uninitialized".
      if (record) serve(exchange, *record, index, served);
    });
  }

  void serve(const std::shared_ptr<Exchange>& exchange, const KeyRecord& found, std::optional<size_t> index,
             Served served) {
    const KeyRecord* record = &found;
    // Ciphertext is never served as if it were the files (nor zipped), and
    // a plain key's files never as streams.
    if (record->e2e != (served == Served::stream)) {
      return exchange->respond(html(403, encryptedKeyPage(base_), Cache::noStore));
    }
    if (index && *index >= record->files.size()) {
      return exchange->respond(html(404, missingKeyPage(base_, ""), Cache::noStore));
    }
    // Another instance holds the bytes: the same request goes there.
    if (record->instance != settings_.publicUrl) {
      const std::string& target = exchange->request().target;
      return exchange->respond(redirect(307, record->instance + target.substr(target.starts_with('/') ? 1 : 0)));
    }
    if (!record->parked) return serveRelayed(exchange, *record, index, Attempt::first);
    if (!index) return serveZip(exchange, *record);
    auto facts = wholeFile(*record, *index);
    if (!facts) return exchange->respond(notReady());
    const std::vector<Source> sources{{pathOf(*record, *index), *facts}};
    const std::string etag = strongTag(*record, std::to_string(*index), sources);
    const uint64_t size = record->files[*index].size;
    const Slice slice = sliceOf(exchange->request(), size, etag);
    Headers headers = downloadHeaders(slice, etag, record->files[*index].time);
    if (slice.status == 416) return exchange->respond(Response{416, std::move(headers), "", "text/plain"});
    const std::vector<std::string> names = distinctNames(namesOf(*record));
    headers.push_back({"Content-Disposition", attachmentDisposition(names[*index])});
    headers.push_back({"Content-Type", "application/octet-stream"});
    if (slice.length == 0) {
      return exchange->respond(Response{slice.status, std::move(headers), "", "application/octet-stream"});
    }
    ServerEnv& env = keys_.disk->env();
    auto file = platform::FileHandle::adopt(env.openFile(sources[0].path, O_RDONLY));
    struct stat now {};
    // Written anew between the look and the open: the validator just made is not this file's.
    if (!file.isOpen() || ::fstat(file.descriptor(), &now) != 0 || onDisk(now) != sources[0].facts) {
      return exchange->respond(html(503, notReadyPage(base_), Cache::noStore));
    }
    exchange->respondStreamed(slice.status, std::move(headers), slice.length,
                              std::make_shared<FileBody>(env, std::move(file), slice.first, slice.length));
  }

  // "Download all" of a parked key, from the key's archive (KeyArchive).
  void serveZip(const std::shared_ptr<Exchange>& exchange, const KeyRecord& record) {
    // What changed in the kept archives' folders up to now, told before one is used.
    if (watch_) watch_->drain();
    auto archive = archiveOf(record);
    if (!archive) return exchange->respond(notReady());
    const Slice slice = sliceOf(exchange->request(), archive->layout.size(), archive->etag);
    Headers headers = downloadHeaders(slice, archive->etag, archive->modified);
    if (slice.status == 416) return exchange->respond(Response{416, std::move(headers), "", "text/plain"});
    headers.push_back({"Content-Disposition", attachmentDisposition("ferrovane-" + record.key + ".zip")});
    headers.push_back({"Content-Type", "application/zip"});
    exchange->respondStreamed(slice.status, std::move(headers), slice.length,
                              std::make_shared<ZipBody>(*keys_.disk, std::move(archive), slice.first, crcs_, watch_));
  }

  // The key's archive: the one kept while the key's record and folder are
  // as they were, else made now; none while a file is not whole. The
  // folder is looked at first, so that a file renamed while the others are
  // looked at changes what the next download finds; and watched before
  // that, so that a change after the look is told (FolderWatch).
  std::shared_ptr<KeyArchive> archiveOf(const KeyRecord& record) {
    const std::filesystem::path folderPath = root_ / record.storageId;
    OnDisk folder;
    struct stat folderFacts {};
    if (::stat(folderPath.c_str(), &folderFacts) == 0) folder = onDisk(folderFacts);
    if (auto kept = archives_.find(record.storageId); kept && kept->madeFor(record) && kept->folder == folder) {
      return kept;
    }
    std::vector<Source> sources;
    std::vector<ZipEntry> entries;
    int64_t modified = 0;
    size_t bytes = sizeof(KeyArchive);
    size_t withBytes = 0;
    for (size_t i = 0; i < record.files.size(); ++i) {
      const StoredFile& file = record.files[i];
      entries.push_back({file.name, file.size, file.time});
      modified = std::max(modified, file.time);
      bytes += 3 * file.name.size() + pathOf(record, i).native().size() + kArchiveEntryBytes;
      if (file.size > 0) ++withBytes;
    }
    // Its files held open only when it is kept, and its folder watched.
    std::optional<int> watch;
    if (bytes <= kArchiveBytes && withBytes > 0) watch = archives_.watch(record.storageId, folderPath);
    size_t toHold = watch ? archives_.roomFor(std::min(withBytes, kMostHeldPerArchive)) : 0;
    std::vector<std::shared_ptr<const platform::FileHandle>> held;
    if (toHold > 0) held.resize(record.files.size());
    size_t heldCount = 0;
    const auto openFolder = platform::FileHandle::adopt(
        toHold > 0 ? keys_.disk->env().openFile(folderPath, O_RDONLY | O_DIRECTORY) : -1);
    for (size_t i = 0; i < record.files.size(); ++i) {
      std::optional<OnDisk> facts;
      auto file = platform::FileHandle::adopt(
          heldCount < toHold && openFolder.isOpen() && record.files[i].size > 0 ? openIn(openFolder.descriptor(), i)
                                                                               : -1);
      if (file.isOpen()) {
        // Its facts are those of the file held, not of a look at its name before.
        struct stat now {};
        if (::fstat(file.descriptor(), &now) == 0 && S_ISREG(now.st_mode) &&
            static_cast<uint64_t>(now.st_size) == record.files[i].size) {
          facts = onDisk(now);
          held[i] = std::make_shared<const platform::FileHandle>(std::move(file));
          ++heldCount;
        }
      } else {
        // Not to be held, or not opened (not there yet, or no descriptor left): looked at by name.
        facts = wholeFile(record, i);
      }
      if (!facts) {
        if (watch) watchFailed(*watch);
        archives_.drop(record.storageId);
        return nullptr;
      }
      sources.push_back({pathOf(record, i), *facts});
    }
    if (heldCount == 0) {
      if (watch) watchFailed(*watch);
      watch.reset();
      held.clear();
    }
    // Up to its last held entry: a key of many files pays for the ones it holds.
    while (!held.empty() && !held.back()) held.pop_back();
    held.shrink_to_fit();
    // The small held entries whose bytes it will keep, counted now.
    std::vector<bool> keeps(held.size(), false);
    size_t keptBytes = 0;
    for (size_t i = 0; i < held.size(); ++i) {
      const uint64_t size = record.files[i].size;
      if (!held[i] || size >= kSentFromFile || keptBytes + size > kMostKeptBytesPerArchive ||
          bytes + size > kArchiveBytes) {
        continue;
      }
      keeps[i] = true;
      keptBytes += size;
      bytes += size;
    }
    std::string etag = strongTag(record, kZipName, sources);
    const size_t keptEntries = keptBytes > 0 ? keeps.size() : 0;
    auto made = std::make_shared<KeyArchive>(KeyArchive{record.storageId, record.files, folder, std::move(sources),
                                                        ZipWriter(std::move(entries), ZipWriter::CrcAt::header),
                                                        std::move(etag), modified, false, bytes, std::move(held),
                                                        heldCount, watch, std::move(keeps),
                                                        std::vector<std::string>(keptEntries)});
    archives_.keep(made);
    return made;
  }
  // A watch made for an archive that is not kept holding files.
  void watchFailed(int watch) {
    if (watch_) watch_->unwatch(watch);
  }

  // What changed in a kept archive's folder (FolderWatch): any change to a
  // file it serves, or to the name that leads to it, retires the archive
  // (its files let go, its downloads stopped before their next entry, the
  // next one made anew); a key that ended removes its folder, which does the
  // same. Names that are no entry's ("<index>.part" of a PUT under way) are
  // none of its business until renamed into place. Attributes alone (a CRC
  // recorded with the file) change nothing while the held file's facts stay
  // those it was served by.
  void changed(const FolderWatch::Event& event) {
    if (event.watch < 0) return archives_.retireAll();
    auto archive = archives_.watchedBy(event.watch);
    if (!archive) return;
    if (event.name.empty()) {
      if ((event.mask & ~(IN_ATTRIB | IN_ISDIR)) != 0) archives_.retire(archive);
      return;
    }
    size_t entry = 0;
    const auto [end, error] = std::from_chars(event.name.data(), event.name.data() + event.name.size(), entry);
    if (error != std::errc() || end != event.name.data() + event.name.size() || entry >= archive->sources.size()) {
      return;
    }
    if ((event.mask & ~(IN_ATTRIB | IN_CLOSE_WRITE)) == 0) {
      auto held = archive->heldFile(entry);
      struct stat now {};
      if (!held || (::fstat(held->descriptor(), &now) == 0 && onDisk(now) == archive->sources[entry].facts)) return;
    }
    archives_.retire(archive);
  }

  // The process's open-file limit, of which kept archives hold a share.
  static uint64_t openFileLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    return files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(files.rlim_cur);
  }

  Response notReady() const {
    Response response = html(503, notReadyPage(base_), Cache::noStore);
    response.headers.push_back({"Retry-After", std::to_string(kNotReadyRetrySeconds)});
    return response;
  }

  // A parked download's headers but its name and type.
  static Headers downloadHeaders(const Slice& slice, const std::string& etag, int64_t modified) {
    Headers headers = headersFor(Cache::noStore);
    headers.insert(headers.end(), slice.headers.begin(), slice.headers.end());
    headers.push_back({"Accept-Ranges", "bytes"});
    headers.push_back({"ETag", etag});
    if (modified > 0) headers.push_back({"Last-Modified", platform::formatHttpDate(modified)});
    return headers;
  }

  // --- device-to-device keys --------------------------------------------------
  // The browsers' receive of one key: the receiver's token the file server
  // gave (empty while its "recv" is answered) and which files have gone
  // out whole; "complete" is said once they all have.
  struct Relay {
    std::string storageId;
    std::string token;
    std::vector<uint64_t> sizes;
    std::vector<bool> sent;
    // Downloads under way that read each file. The relay has one receiver,
    // and a second reader of a file would take the first one's place (as a
    // device that asks again after a cut does): one download a file at a time.
    std::vector<int> claimed;
    std::vector<std::function<void(std::optional<Response>)>> waiting;
    bool completing = false;
  };
  enum class Attempt { first, again };

  // A download's hold on the files it reads, let go when it ends (or is
  // refused), whichever object holds it last.
  class Claim {
   public:
    Claim(std::shared_ptr<Relay> relay, std::vector<size_t> files) : relay_(std::move(relay)), files_(std::move(files)) {
      for (size_t i : files_) ++relay_->claimed[i];
    }
    ~Claim() { release(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    void release() {
      for (size_t i : std::exchange(files_, {})) --relay_->claimed[i];
    }

   private:
    std::shared_ptr<Relay> relay_;
    std::vector<size_t> files_;
  };

  // The key's receive for browsers, joined or begun: `then` gets nothing
  // (the token is in the relay) or the page that refuses.
  void joinRelay(const KeyRecord& record, std::function<void(std::shared_ptr<Relay>, std::optional<Response>)> then) {
    auto found = relays_.find(record.key);
    if (found != relays_.end() && found->second->storageId != record.storageId) {
      relays_.erase(found);
      found = relays_.end();
    }
    if (found == relays_.end()) {
      // One entry a key a browser receives, gone when its receive ends; a
      // bound all the same.
      if (relays_.size() >= kMaxRelays) relays_.erase(relays_.begin());
      auto fresh = std::make_shared<Relay>();
      fresh->storageId = record.storageId;
      for (const auto& file : record.files) fresh->sizes.push_back(file.size);
      fresh->sent.assign(record.files.size(), false);
      fresh->claimed.assign(record.files.size(), 0);
      found = relays_.emplace(record.key, std::move(fresh)).first;
    }
    auto relay = found->second;
    if (!relay->token.empty()) return then(relay, std::nullopt);
    relay->waiting.push_back([relay, then = std::move(then)](std::optional<Response> refused) { then(relay, std::move(refused)); });
    if (relay->waiting.size() > 1) return;
    keys_.receive(platform::Dictionary{{"key", record.key}, {"state", "transfer"}},
                  [this, relay, key = record.key](FileListReply reply) {
                    std::optional<Response> refused;
                    const std::string state = reply.body.get("state").asString().str();
                    if (reply.status == 200 && state == "transfer") relay->token = tokenOf(reply.body.get("file"));
                    if (relay->token.empty()) {
                      refused = refusalOf(reply.status, state);
                      forget(key, relay);
                    }
                    auto waiting = std::move(relay->waiting);
                    relay->waiting.clear();
                    for (auto& waiter : waiting) waiter(refused);
                  });
  }

  // The receiver's token in a file list's data URLs ("<server>data/<token>/<index>").
  static std::string tokenOf(const platform::Value& files) {
    if (files.count() == 0) return "";
    const std::string url = files[0]["url"].asString().str();
    const auto at = url.rfind("/data/");
    if (at == std::string::npos) return "";
    const auto end = url.find('/', at + 6);
    return end == std::string::npos ? "" : url.substr(at + 6, end - at - 6);
  }

  Response refusalOf(int status, const std::string& state) {
    if (status == 200 && state == "no_request") {
      Response response = html(503, senderAwayPage(base_), Cache::noStore);
      response.headers.push_back({"Retry-After", std::to_string(kSenderAwayRetrySeconds)});
      return response;
    }
    // "wrong_key" too: the key was live a moment ago, so it has just ended.
    if (status == 200) return html(410, endedPage(base_), Cache::noStore);
    Response response = html(503, notReadyPage(base_), Cache::noStore);
    response.headers.push_back({"Retry-After", "5"});
    return response;
  }

  void forget(const std::string& key, const std::shared_ptr<Relay>& relay) {
    if (auto found = relays_.find(key); found != relays_.end() && found->second == relay) relays_.erase(found);
  }

  // Files of the key that went out whole to a browser: once all have, the
  // browser's receive is complete, as a receiving device would say.
  void sent(const std::string& key, const std::shared_ptr<Relay>& relay, const std::vector<size_t>& indexes) {
    for (size_t i : indexes) relay->sent[i] = true;
    if (relay->completing || std::find(relay->sent.begin(), relay->sent.end(), false) != relay->sent.end()) return;
    relay->completing = true;
    platform::Array held;
    for (uint64_t size : relay->sizes) held.emplace_back(platform::Dictionary{{"size", static_cast<int64_t>(size)}});
    keys_.receive(platform::Dictionary{{"key", key}, {"state", "complete"}, {"file", std::move(held)}},
                  [this, key, relay](FileListReply) { forget(key, relay); });
  }

  void serveRelayed(const std::shared_ptr<Exchange>& exchange, const KeyRecord& record, std::optional<size_t> index,
                    Attempt attempt) {
    const std::vector<std::string> names = distinctNames(namesOf(record));
    const std::string etag = strongTag(record, index ? "relay " + std::to_string(*index) : "relay all.zip", {});
    Headers headers = headersFor(Cache::noStore);
    headers.push_back({"Accept-Ranges", "bytes"});
    headers.push_back({"ETag", etag});
    headers.push_back({"Content-Disposition",
                       attachmentDisposition(index ? names[*index] : "ferrovane-" + record.key + ".zip")});
    headers.push_back({"Content-Type", index ? "application/octet-stream" : "application/zip"});
    std::vector<ZipEntry> entries;
    for (size_t i = 0; i < record.files.size(); ++i) {
      entries.push_back({names[i], record.files[i].size, record.files[i].time});
    }
    const uint64_t size = index ? record.files[*index].size : ZipWriter(entries).size();
    // A HEAD starts no receive: what a GET would get, without asking the relay.
    if (exchange->request().method == "HEAD") return exchange->respondStreamed(200, std::move(headers), size, nullptr);
    const Slice slice = sliceOf(exchange->request(), size, etag);
    if (slice.status == 416) {
      headers.insert(headers.end(), slice.headers.begin(), slice.headers.end());
      return exchange->respond(Response{416, std::move(headers), "", "text/plain"});
    }
    joinRelay(record, [this, exchange, record, index, attempt, slice, entries, headers = std::move(headers)](
                          std::shared_ptr<Relay> relay, std::optional<Response> refused) mutable {
      if (exchange->closed()) return;
      if (refused) return exchange->respond(std::move(*refused));
      // The files this download reads: one, or for a ZIP each whose entry
      // is not wholly before the point it starts from (those it reads whole).
      std::vector<size_t> reads;
      if (index) {
        reads.push_back(*index);
      } else {
        ZipWriter layout(entries);
        for (;;) {
          const uint64_t at = layout.position();
          ZipWriter::Part part = layout.next();
          if (part.kind == ZipWriter::Part::Kind::end) break;
          if (part.kind != ZipWriter::Part::Kind::data) continue;
          if (at + part.span > slice.first) reads.push_back(part.entry);
          layout.skipData(0);
        }
      }
      // Refused before a byte is promised: a second download of a file
      // under way (a double click), or a ZIP of files that went out alone
      // and are no longer held whole.
      if (std::any_of(reads.begin(), reads.end(), [&](size_t i) { return relay->claimed[i] > 0; })) {
        return exchange->respond(html(409, underWayPage(base_), Cache::noStore));
      }
      if (!index && !std::all_of(reads.begin(), reads.end(),
                                 [&](size_t i) { return keys_.holdsFromStart(relay->token, i); })) {
        return exchange->respond(html(410, takenPage(base_), Cache::noStore));
      }
      auto claim = std::make_shared<Claim>(relay, std::move(reads));
      if (index) return relayFile(exchange, record, relay, *index, slice, std::move(headers), attempt, std::move(claim));
      relayZip(exchange, record, relay, std::move(entries), slice, std::move(headers), std::move(claim));
    });
  }

  void relayFile(const std::shared_ptr<Exchange>& exchange, const KeyRecord& record, std::shared_ptr<Relay> relay,
                 size_t index, const Slice& slice, Headers headers, Attempt attempt, std::shared_ptr<Claim> claim) {
    Request inner;
    inner.method = "GET";
    inner.target = "/data/" + relay->token + "/" + std::to_string(index);
    inner.clientAddress = exchange->request().clientAddress;
    const uint64_t size = record.files[index].size;
    if (slice.status == 206) {
      inner.headers.push_back({"Range", platform::format("bytes=%llu-%llu", static_cast<unsigned long long>(slice.first),
                                                         static_cast<unsigned long long>(slice.first + slice.length - 1))});
    }
    const bool toTheEnd = slice.first + slice.length == size;
    auto then = [this, exchange, record, relay, index, attempt, toTheEnd, claim,
                 headers = std::move(headers)](Answer answer) mutable {
      if (exchange->closed()) {
        if (answer.body) answer.body->finished(false);
        return;
      }
      if (answer.status == 404 && attempt == Attempt::first) {
        // The receive this token was of is over (the sender started again,
        // or the server did): a new one.
        claim->release();
        forget(record.key, relay);
        return serveRelayed(exchange, record, index, Attempt::again);
      }
      if (answer.status == 416) return exchange->respond(html(410, passedPage(base_), Cache::noStore));
      if (answer.status == 410 || answer.status == 404) return exchange->respond(html(410, endedPage(base_), Cache::noStore));
      if (answer.status != 200 && answer.status != 206) {
        if (answer.body) answer.body->finished(false);
        Response response = html(503, notReadyPage(base_), Cache::noStore);
        response.headers.push_back({"Retry-After", "5"});
        return exchange->respond(std::move(response));
      }
      for (auto& header : answer.headers) {
        if (platform::equalsIgnoringCase(header.name, "Content-Range") ||
            platform::equalsIgnoringCase(header.name, "Last-Modified")) {
          headers.push_back(std::move(header));
        }
      }
      const std::string key = record.key;
      auto whole = [this, key, relay, index, toTheEnd] {
        if (toTheEnd) sent(key, relay, {index});
      };
      if (!answer.body) {
        exchange->respond(Response{answer.status, std::move(headers), "", "application/octet-stream"});
        return whole();
      }
      exchange->respondStreamed(answer.status, std::move(headers), answer.length,
                                std::make_shared<Watched>(std::move(answer.body), std::move(whole), std::move(claim)));
    };
    keys_.relayed(std::make_shared<Captured>(std::move(inner), std::move(then)), relay->token, index);
  }

  void relayZip(const std::shared_ptr<Exchange>& exchange, const KeyRecord& record, std::shared_ptr<Relay> relay,
                std::vector<ZipEntry> entries, const Slice& slice, Headers headers, std::shared_ptr<Claim> claim) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < record.files.size(); ++i) ids.push_back("relay|" + record.storageId + "|" + std::to_string(i));
    // A ZIP resumed in the middle needs the CRCs of the entries before the
    // point it resumes from: those its earlier replies sent whole are known.
    {
      ZipWriter layout(entries);
      for (;;) {
        const uint64_t at = layout.position();
        ZipWriter::Part part = layout.next();
        if (part.kind == ZipWriter::Part::Kind::end || at >= slice.first) break;
        if (part.kind != ZipWriter::Part::Kind::data) continue;
        if (at + part.span > slice.first) break;
        auto crc = crcs_->find(ids[part.entry]);
        if (!crc) return exchange->respond(html(410, passedPage(base_), Cache::noStore));
        layout.skipData(*crc);
      }
    }
    headers.insert(headers.end(), slice.headers.begin(), slice.headers.end());
    auto open = [this, relay, address = exchange->request().clientAddress](
                    size_t entry, std::function<void(std::shared_ptr<BodySource>)> then) {
      Request inner;
      inner.method = "GET";
      inner.target = "/data/" + relay->token + "/" + std::to_string(entry);
      inner.clientAddress = address;
      keys_.relayed(std::make_shared<Captured>(std::move(inner),
                                               [then = std::move(then)](Answer answer) {
                                                 if (answer.status != 200 || !answer.body) {
                                                   if (answer.body) answer.body->finished(false);
                                                   return then(nullptr);
                                                 }
                                                 then(std::move(answer.body));
                                               }),
                    relay->token, entry);
    };
    std::vector<size_t> all(record.files.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    auto whole = [this, key = record.key, relay, all] { sent(key, relay, all); };
    exchange->respondStreamed(slice.status, std::move(headers), slice.length,
                              std::make_shared<RelayZipBody>(std::move(entries), std::move(ids), slice.first, crcs_,
                                                             std::move(open), std::move(whole), std::move(claim)));
  }

  static std::vector<std::string> namesOf(const KeyRecord& record) {
    std::vector<std::string> names;
    for (const auto& file : record.files) names.push_back(file.name);
    return names;
  }
  // Where a parked file lies once whole: Transfers renames "<index>.part"
  // to "<index>" after the last byte is on disk, and only then.
  std::filesystem::path pathOf(const KeyRecord& record, size_t index) const {
    return root_ / record.storageId / std::to_string(index);
  }
  // The file on disk when it is whole (an empty file need not be there).
  std::optional<OnDisk> wholeFile(const KeyRecord& record, size_t index) const {
    if (record.files[index].size == 0) return OnDisk{};
    struct stat facts {};
    if (::stat(pathOf(record, index).c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
        static_cast<uint64_t>(facts.st_size) != record.files[index].size) {
      return std::nullopt;
    }
    return onDisk(facts);
  }
  bool arrived(const KeyRecord& record, size_t index) const {
    if (record.instance != settings_.publicUrl) return true;  // the holder knows; the download goes there
    return wholeFile(record, index).has_value();
  }

  const ServerSettings& settings_;
  Keys keys_;
  const std::string base_;
  const std::filesystem::path root_;
  const std::shared_ptr<CrcCache> crcs_ = std::make_shared<CrcCache>(settings_.maxRememberedCrcs);
  // Before archives_, which unwatches through it.
  const std::shared_ptr<FolderWatch> watch_;
  KeyArchives archives_;
  const std::string importMapHash_;
  std::map<std::string, std::shared_ptr<Relay>> relays_;
};

WebSite::WebSite(const ServerSettings& settings, Keys keys)
    : impl_(std::make_unique<Impl>(settings, std::move(keys))) {}
WebSite::~WebSite() = default;

size_t mostHeldArchiveFiles(uint64_t openFiles) { return static_cast<size_t>(std::min<uint64_t>(4096, openFiles / 8)); }

bool WebSite::serves(std::string_view path) {
  return path == "/" || path == "/r" || path.starts_with(kLinkPrefix) || path.starts_with(kStaticPrefix);
}

void WebSite::handle(const std::shared_ptr<Exchange>& exchange) {
  if (exchange->request().method == "HEAD") return impl_->handle(std::make_shared<HeadExchange>(exchange));
  impl_->handle(exchange);
}

}  // namespace fvserver::web
