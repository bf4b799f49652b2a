/*
 * Scripts a resumable-upload server on a LoopbackServer: a POST creates a session with its
 * announced total and answers its URL, and each PUT to a session path parses its Content-Range,
 * stores the chunk at its offset and answers 200 or 308. Scripted faults are taken one per valid
 * PUT in the order added and change what is stored and answered. All state sits behind mutex_,
 * since handlers run on server threads while tests read the accessors.
 */
#include "testing/ResumableUploadServer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace fvtest {

struct ResumableUploadServer::Session {
  std::uint64_t total = 0;
  std::string data;  // bytes 0 .. data.size()-1 are held
};

namespace {

struct UploadContentRange {
  bool query = false;
  std::uint64_t first = 0, last = 0, total = 0;
};

// Parses a leading decimal number and consumes it; returns false on no digits or overflow, leaving
// text untouched.
bool readUploadNumber(std::string_view& text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool skipUploadText(std::string_view& text, std::string_view expected) {
  if (text.substr(0, expected.size()) != expected) return false;
  text.remove_prefix(expected.size());
  return true;
}

// "bytes a-b/N" or "bytes */N".
std::optional<UploadContentRange> parseUploadContentRange(std::string_view text) {
  UploadContentRange range;
  if (!skipUploadText(text, "bytes ")) return std::nullopt;
  if (skipUploadText(text, "*")) {
    range.query = true;
  } else if (!readUploadNumber(text, range.first) || !skipUploadText(text, "-") || !readUploadNumber(text, range.last) ||
             range.last < range.first) {
    return std::nullopt;
  }
  // Nothing may follow the total, so "bytes 0-9/10x" is rejected, as "bytes 5-4/10" already was
  // because last precedes first.
  if (!skipUploadText(text, "/") || !readUploadNumber(text, range.total) || !text.empty()) return std::nullopt;
  return range;
}

}  // namespace

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

ResumableUploadServer::ResumableUploadServer() { install(); }

ResumableUploadServer::ResumableUploadServer(const ServerCertificate& certificate) : server_(certificate) { install(); }

// The handlers capture this, so the server is stopped here, before the members they touch are
// destroyed.
ResumableUploadServer::~ResumableUploadServer() { server_.stop(); }

void ResumableUploadServer::install() {
  server_.route("POST", "/upload", [this](ServerRequest& in, ServerResponse& out) { handlePost(in, out); });
  // The route is kept by address so CutChunk can cut its answer and tests can reach it through
  // putRoute().
  putRoute_ = &server_.route("PUT", PathMatch::prefix("/session/"),
                             [this](ServerRequest& in, ServerResponse& out) { handlePut(in, out); });
}

std::string ResumableUploadServer::startUrl() const { return server_.url("/upload"); }

void ResumableUploadServer::addFault(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void ResumableUploadServer::handlePost(ServerRequest& in, ServerResponse& out) {
  std::lock_guard lock(mutex_);
  ++posts_;
  announcedLength_ = in.header("X-Upload-Content-Length");
  announcedType_ = in.header("X-Upload-Content-Type");
  auto session = std::make_shared<Session>();
  std::uint64_t total = 0;
  std::string_view length = announcedLength_;
  if (readUploadNumber(length, total)) session->total = total;
  const std::string path = "/session/" + std::to_string(nextSession_++);
  sessions_.emplace_back(path, session);
  // stored() reports this newest session, even while PUTs still go to an older one.
  latest_ = session;
  out.setStatus(200);
  out.setHeader("Location", server_.url(path));
}

void ResumableUploadServer::handlePut(ServerRequest& in, ServerResponse& out) {
  std::lock_guard lock(mutex_);
  const std::string& body = in.body();
  puts_.push_back(Put{in.path(), in.header("Content-Range"), in.header("Content-Length"), in.header("Content-Type"),
                      in.header("User-Agent"), body.size()});
  auto found = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s.first == in.path(); });
  const auto range = parseUploadContentRange(in.header("Content-Range"));
  // An unknown path answers 404 ahead of a malformed range's 400; neither takes a fault from the
  // queue.
  if (found == sessions_.end() || !range) {
    out.setStatus(found == sessions_.end() ? 404 : 400);
    return;
  }
  Session& session = *found->second;
  std::optional<Fault> fault;
  if (!faults_.empty()) {
    fault = std::move(faults_.front());
    faults_.pop_front();
  }
  using Kind = Fault::Kind;
  if (fault && fault->kind == Kind::FailWithStatus) {
    out.setStatus(fault->status);
    return;
  }

  const bool storesNothing = fault && fault->kind == Kind::HoldNothing;
  // A chunk is stored only when it starts at or before the held end, so no gap forms: with 10
  // bytes held, "bytes 5-14/20" rewrites 5..9 and appends 10..14, while "bytes 12-15/20" stores
  // nothing.
  if (!range->query && !storesNothing && range->first <= session.data.size()) {
    // count is the smaller of the body and the range length: range 0-99 with a 60-byte body stores
    // 60 bytes.
    std::uint64_t count = std::min<std::uint64_t>(body.size(), range->last - range->first + 1);
    if (fault && fault->kind == Kind::CutChunk) count = std::min(count, fault->bytes);
    const std::uint64_t end = range->first + count;
    if (session.data.size() < end) session.data.resize(end);
    session.data.replace(range->first, count, body.substr(0, count));
  }

  // Complete means every announced byte is held and the request's total agrees; any fault still
  // forces the 308 path below.
  const bool complete = session.total == session.data.size() && range->total == session.total;
  if (complete && !fault) {
    out.setStatus(200);
    out.setBody(kCompletedBody, "application/json");
    return;
  }
  out.setStatus(308);
  // AnswerRange and HoldNothing send only the scripted Range; otherwise the held prefix is
  // reported, so 10 bytes held gives "bytes=0-9", and no Range when empty.
  if (fault && (fault->kind == Kind::AnswerRange || fault->kind == Kind::HoldNothing)) {
    if (!fault->text.empty()) out.setHeader("Range", fault->text);
  } else if (!session.data.empty()) {
    out.setHeader("Range", "bytes=0-" + std::to_string(session.data.size() - 1));
  }
  if (fault && fault->kind == Kind::MoveLocation) {
    const std::string path = "/session/" + std::to_string(nextSession_++);
    // The new path shares the same Session, so bytes sent under either path land in one buffer.
    sessions_.emplace_back(path, found->second);
    out.setHeader("Location", fault->text.empty() ? server_.url(path) : fault->text);
  }
  if (fault && fault->kind == Kind::CutChunk) {
    // The answer never arrives whole: the client sees the connection lost.
    out.setBody("resume incomplete", "text/plain");
    // The cut chunk's bytes were already stored above, so the server keeps them although the
    // client loses this answer.
    putRoute_->cutNext(0);
  }
}

std::vector<ResumableUploadServer::Put> ResumableUploadServer::puts() const {
  std::lock_guard lock(mutex_);
  return puts_;
}

int ResumableUploadServer::posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

std::string ResumableUploadServer::announcedLength() const {
  std::lock_guard lock(mutex_);
  return announcedLength_;
}

std::string ResumableUploadServer::announcedType() const {
  std::lock_guard lock(mutex_);
  return announcedType_;
}

std::string ResumableUploadServer::stored() const {
  std::lock_guard lock(mutex_);
  return latest_ ? latest_->data : std::string();
}

// Hashes a copy taken under the lock, so the hashing itself runs unlocked.
std::string ResumableUploadServer::storedSha256() const { return sha256Hex(stored()); }

}  // namespace fvtest
