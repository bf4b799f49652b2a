#include "platform/core/Log.h"

#include <atomic>
#include <cstdio>
#include <set>
#include <utility>

#include "platform/core/Data.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"

namespace platform {

namespace {

struct LogState {
  Mutex mutex;
  LogSink sink GUARDED_BY(mutex);
  // The lines logOnce has written.
  std::set<std::string, std::less<>> said GUARDED_BY(mutex);
};

LogState& state() {
  // Never destroyed: background threads may still log while the process exits.
  static auto* s = new LogState;
  return *s;
}

// discardLogLine is the sink; read without the lock, on every line.
std::atomic<bool> discarding{false};

bool isDiscardingSink(const LogSink& sink) {
  auto* function = sink.target<void (*)(std::string_view)>();
  return function && *function == &discardLogLine;
}

void writeToStandardError(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

void discardLogLine(std::string_view) {}

bool isLogging() { return !discarding.load(std::memory_order_relaxed); }

void log(std::string_view text) {
  if (!isLogging()) return;
  if (text.ends_with('\n')) text.remove_suffix(1);
  LogState& s = state();
  MutexLock lock(s.mutex);
  if (s.sink)
    s.sink(text);
  else
    writeToStandardError(text);
}

void logOnce(std::string_view text) {
  {
    LogState& s = state();
    MutexLock lock(s.mutex);
    if (!s.said.emplace(text).second) return;
  }
  log(text);
}

LogSink setLogSink(LogSink sink) {
  LogState& s = state();
  MutexLock lock(s.mutex);
  std::swap(s.sink, sink);
  discarding.store(isDiscardingSink(s.sink), std::memory_order_relaxed);
  return sink;
}

// A capture starts with no once-only line said, so that a test hears the
// line its own code says even when an earlier test said it first, and puts
// the process's record back when it ends.
LogCapture::LogCapture() {
  {
    LogState& s = state();
    MutexLock lock(s.mutex);
    previousSaid_ = std::exchange(s.said, {});
  }
  previous_ = setLogSink([this](std::string_view line) {
    MutexLock lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  setLogSink(std::move(previous_));
  LogState& s = state();
  MutexLock lock(s.mutex);
  s.said = std::move(previousSaid_);
}

std::vector<std::string> LogCapture::lines() const {
  MutexLock lock(mutex_);
  return lines_;
}

bool LogCapture::contains(std::string_view text) const {
  MutexLock lock(mutex_);
  for (const auto& line : lines_)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  MutexLock lock(mutex_);
  lines_.clear();
}

std::string redact(std::string_view) { return std::string(kRedactedMask); }

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

// `i` is at an opening quote; answers the index just past the closing one,
// or the end of the text when the string is cut off.
std::size_t endOfString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return s.size();
}

// `i` is at the first character of a value; answers the index just past it.
std::size_t endOfValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return endOfString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = endOfString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isJsonSpace(s[i])) ++i;
  return i;
}

// The text of a string token (quotes included) with its escapes resolved,
// so that "pass\u0077ord" matches like "password".
std::string unescapedContent(std::string_view token) {
  token.remove_prefix(1);
  if (token.ends_with('"')) token.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '\\' || i + 1 >= token.size()) {
      out += token[i];
      continue;
    }
    const char e = token[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto unit = hexDecode(token.substr(i + 1, 4));
        if (!unit || unit->size() != 2) {
          out += e;
          break;
        }
        appendUtf8(out, static_cast<char32_t>((*unit)[0] << 8 | (*unit)[1]));
        i += 4;
        break;
      }
      default: out += e;  // \" \\ \/ and anything else
    }
  }
  return out;
}

template <class Names>
std::string redactMembers(std::string_view json, const Names& names) {
  const auto isSecret = [&](std::string_view key) {
    for (const auto& name : names)
      if (equalsIgnoringCase(key, name)) return true;
    return false;
  };
  std::string out;
  out.reserve(json.size());
  std::size_t i = 0;
  while (i < json.size()) {
    if (json[i] != '"') {
      out += json[i++];
      continue;
    }
    const std::size_t tokenEnd = endOfString(json, i);
    const std::string_view token = json.substr(i, tokenEnd - i);
    out.append(token);
    i = tokenEnd;
    const std::size_t colon = skipSpace(json, i);
    if (colon >= json.size() || json[colon] != ':' || !isSecret(unescapedContent(token))) continue;
    const std::size_t valueStart = skipSpace(json, colon + 1);
    out.append(json.substr(i, valueStart - i));
    i = endOfValue(json, valueStart);
    if (i > valueStart) out.append("\"").append(kRedactedMask).append("\"");
  }
  return out;
}

}  // namespace

std::string redactJsonMembers(std::string_view json, std::initializer_list<std::string_view> names) {
  return redactMembers(json, names);
}

std::string redactJsonMembers(std::string_view json, const std::vector<std::string>& names) {
  return redactMembers(json, names);
}

}  // namespace platform
