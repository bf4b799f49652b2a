#include "platform/storage/UserDefaults.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "platform/core/Mutex.h"
#include "platform/core/Try.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FileLock.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"

namespace platform {

namespace {

std::string_view withoutLeadingSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// The number at the start of a text, 0 when there is none ("1.5kg" is 1.5).
double doubleFromText(std::string_view text) {
  std::string_view s = withoutLeadingSpace(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

// The whole number at the start of a text ("1.5" is 1), saturating.
std::int64_t integerFromText(std::string_view text) {
  std::string_view s = withoutLeadingSpace(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    int digit = c - '0';
    if (v > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    v = v * 10 + digit;
  }
  return negative ? -v : v;
}

// True for a text that starts (after space, a sign and zeros) with Y, T or a
// non-zero digit: "YES", "true", "1", "0002".
bool boolFromText(std::string_view text) {
  std::string_view s = withoutLeadingSpace(text);
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  if (s.empty()) return false;
  char c = s.front();
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int64_t nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  MutexLock lock(mutex_);
  // An unreadable file starts empty; its stamp is left unset, so the next
  // access tries again.
  auto contents = readFile(loaded_);
  stored_ = contents ? std::move(*contents) : Dictionary();
}

UserDefaults::~UserDefaults() {
  bool dirty;
  {
    MutexLock lock(mutex_);
    dirty = !pending_.empty();
  }
  if (dirty) (void)synchronize();
}

UserDefaults& UserDefaults::standard() { return Sandbox::current()->userDefaults(); }

UserDefaults::FileStamp UserDefaults::stampOf(const struct stat& st) {
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

UserDefaults::FileStamp UserDefaults::stampOnDisk() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return {};
  return stampOf(st);
}

Result<Dictionary> UserDefaults::readFile(FileStamp& stamp) const {
  stamp = {};
  auto file = FileHandle::openForReading(path_);
  if (!file) {
    if (file.error().code() == cocoa_error::kFileReadNoSuchFile) return Dictionary();
    return file.error();
  }
  struct stat st;
  if (::fstat(file->descriptor(), &st) != 0) return fileError(errno, FileAccess::Reading, path_);
  // The stamp is that of the file actually read, even if another writer
  // replaces it meanwhile.
  stamp = stampOf(st);
  auto bytes = FERRO_TRY(FileManager::readContents(*file, PropertyList::kMaxFileSize));
  // A damaged file reads as empty; the next synchronize replaces it.
  auto value = PropertyList::parse(bytes);
  if (!value || !value->isDictionary()) return Dictionary();
  return value->asDictionary();
}

void UserDefaults::applyChange(std::string_view key, const Value& value) {
  if (value.isNull()) {
    stored_.remove(key);
  } else {
    stored_.set(std::string(key), value);
  }
}

void UserDefaults::applyPending() {
  for (const auto& [key, value] : pending_) applyChange(key, value);
}

void UserDefaults::reloadIfChanged() {
  if (stampOnDisk() == loaded_) return;
  FileStamp stamp;
  auto contents = readFile(stamp);
  if (!contents) return;  // keep what was read last; the next access tries again
  stored_ = std::move(*contents);
  loaded_ = stamp;
  applyPending();
}

const Value* UserDefaults::lookup(std::string_view key) const {
  if (const Value* v = stored_.find(key)) return v;
  return registered_.find(key);
}

Value UserDefaults::objectForKey(std::string_view key) {
  MutexLock lock(mutex_);
  reloadIfChanged();
  const Value* v = lookup(key);
  return v ? *v : Value();
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) {
  Value v = objectForKey(key);
  if (v.isString()) return v.asString();
  if (v.isNumber()) return v.description();
  return std::nullopt;
}

std::int64_t UserDefaults::integerForKey(std::string_view key) {
  Value v = objectForKey(key);
  if (v.isString()) return integerFromText(v.asString());
  return v.isNumber() ? v.asInt() : 0;
}

double UserDefaults::doubleForKey(std::string_view key) {
  Value v = objectForKey(key);
  if (v.isString()) return doubleFromText(v.asString());
  return v.isNumber() ? v.asDouble() : 0;
}

bool UserDefaults::boolForKey(std::string_view key) {
  Value v = objectForKey(key);
  if (v.isString()) return boolFromText(v.asString());
  return v.isNumber() && v.asDouble() != 0;
}

std::optional<Bytes> UserDefaults::dataForKey(std::string_view key) {
  Value v = objectForKey(key);
  if (!v.isData()) return std::nullopt;
  return v.asData();
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) {
  Value v = objectForKey(key);
  if (!v.isArray()) return std::nullopt;
  return v.asArray();
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) {
  Value v = objectForKey(key);
  if (!v.isDictionary()) return std::nullopt;
  return v.asDictionary();
}

void UserDefaults::setObject(std::string_view key, Value value) {
  // Checked here, as the platform does, rather than failing every later
  // synchronize.
  if (!value.isNull() && !PropertyList::isPropertyList(value)) {
    throw Exception(exception_names::kInvalidArgument,
                    "Attempt to insert non-property list object " + value.description() + " for key " +
                        std::string(key));
  }
  MutexLock lock(mutex_);
  reloadIfChanged();
  applyChange(key, value);
  pending_.insert_or_assign(std::string(key), std::move(value));
}

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  MutexLock lock(mutex_);
  for (const auto& [key, value] : defaults) registered_.set(key, value);
}

Dictionary UserDefaults::dictionaryRepresentation() {
  MutexLock lock(mutex_);
  reloadIfChanged();
  Dictionary all = registered_;
  for (const auto& [key, value] : stored_) all.set(key, value);
  return all;
}

Status UserDefaults::synchronize() {
  MutexLock lock(mutex_);
  if (pending_.empty()) {
    reloadIfChanged();
    return {};
  }
  const std::string directory = std::filesystem::path(path_).parent_path().string();
  if (!directory.empty()) {
    FERRO_TRY(FileManager::createDirectory(directory, Intermediates::Create, 0700));
  }
  auto fileLock = FERRO_TRY(FileLock::acquireFor(path_));
  // Merge into what is on disk now: another instance may have written since.
  // A file that exists but cannot be read is not replaced: that would lose
  // every key but the pending ones.
  FileStamp stamp;
  auto contents = FERRO_TRY(readFile(stamp));
  stored_ = std::move(contents);
  loaded_ = stamp;
  applyPending();
  FERRO_TRY(PropertyList::writeFile(path_, Value(stored_), PropertyListFormat::Binary));
  pending_.clear();
  loaded_ = stampOnDisk();
  return {};
}

}  // namespace platform
