/*
 * Records a file's CRC-32 in an extended attribute as "<size> <mtime ns> <crc>" in decimal, and
 * returns it only when the size and mtime a reader passes match those recorded. RunningCrc extends
 * a CRC over a file's bytes under its mutex, one read of up to 1 MiB at a time, keeping the offset
 * it has reached so that later calls go on from it.
 */
#include "server/files/FileCrc.h"

#include <sys/xattr.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include <zlib.h>

namespace fvserver {
namespace {

constexpr const char* kCrcAttribute = "user.ferrovane.crc32";
// What one read of a running CRC takes at once.
constexpr uint64_t kCrcReadBytes = 1024 * 1024;

// "<size> <modified ns> <crc>", in decimal: what a reader checks the file against.
std::string attributeText(uint64_t size, int64_t modifiedNs, uint32_t crc) {
  std::string text = std::to_string(size);
  text += ' ';
  text += std::to_string(modifiedNs);
  text += ' ';
  text += std::to_string(crc);
  return text;
}

// The CRC an attribute's text records, when it was recorded for these facts.
std::optional<uint32_t> crcIn(const char* text, ssize_t length, uint64_t size, int64_t modifiedNs) {
  // A getxattr failure returns -1 (including a value larger than the buffer), and an empty value
  // returns 0. Both give no CRC.
  if (length <= 0) return std::nullopt;
  const char* at = text;
  const char* const end = text + length;
  uint64_t recordedSize = 0;
  int64_t recordedNs = 0;
  uint32_t crc = 0;
  auto field = [&](auto& value, bool last) {
    const auto [next, error] = std::from_chars(at, end, value);
    // Each field but the last must be followed by exactly one space; the last must end the text.
    // For example, "10000 x 7" fails at its second field.
    if (error != std::errc() || (last ? next != end : next == end || *next != ' ')) return false;
    at = last ? next : next + 1;
    return true;
  };
  if (!field(recordedSize, false) || !field(recordedNs, false) || !field(crc, true)) return std::nullopt;
  // A record made for other facts, such as after a rewrite or growth, is ignored, so the caller
  // reads the bytes.
  if (recordedSize != size || recordedNs != modifiedNs) return std::nullopt;
  return crc;
}

}  // namespace

uint32_t emptyCrc() { return static_cast<uint32_t>(::crc32_z(0, nullptr, 0)); }

bool recordCrc(int fd, uint32_t crc, uint64_t size, int64_t modifiedNs) {
  const std::string text = attributeText(size, modifiedNs, crc);
  return ::fsetxattr(fd, kCrcAttribute, text.data(), text.size(), 0) == 0;
}

std::optional<uint32_t> recordedCrc(int fd, uint64_t size, int64_t modifiedNs) {
  char text[64];
  // The 64-byte buffer holds any record this code writes, since three decimal numbers take at most
  // 20 characters each.
  return crcIn(text, ::fgetxattr(fd, kCrcAttribute, text, sizeof text), size, modifiedNs);
}

std::optional<uint32_t> recordedCrc(const std::filesystem::path& path, uint64_t size, int64_t modifiedNs) {
  char text[64];
  return crcIn(text, ::getxattr(path.c_str(), kCrcAttribute, text, sizeof text), size, modifiedNs);
}

bool RunningCrc::advance(const ServerEnv& env, int fd, uint64_t until, uint64_t most) {
  platform::MutexLock lock(mutex_);
  // For example, with reached_ at 0, until 1000 and most 300, stop is 300. An until at or behind
  // reached_ gives stop = reached_, so nothing is read.
  const uint64_t stop = reached_ + std::min(most, until > reached_ ? until - reached_ : 0);
  std::vector<char> buffer(static_cast<size_t>(std::min(kCrcReadBytes, stop - reached_)));
  while (reached_ < stop) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), stop - reached_));
    const ssize_t got = env.readAt(fd, buffer.data(), want, reached_);
    // reached_ and crc_ keep only the bytes read so far, so a later call resumes at the failed
    // offset.
    if (got <= 0) return false;
    crc_ = static_cast<uint32_t>(::crc32_z(crc_, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<size_t>(got)));
    reached_ += static_cast<uint64_t>(got);
  }
  return true;
}

std::optional<uint32_t> RunningCrc::through(uint64_t size) const {
  platform::MutexLock lock(mutex_);
  // A CRC short of `size`, or past it, is no CRC of those bytes.
  if (reached_ != size) return std::nullopt;
  return crc_;
}

}  // namespace fvserver
