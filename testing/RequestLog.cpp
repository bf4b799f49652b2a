/*
 * Keeps requests received by server threads behind one mutex: append wakes waitForCount's
 * condition variable, readers get copies, and header lookups ignore ASCII case through the
 * transparent comparator.
 */
#include "testing/RequestLog.h"

#include <stdexcept>

#include "platform/core/Strings.h"

namespace fvtest {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return platform::compareIgnoringCase(a, b) < 0;
}

std::string firstHeaderValue(const HeaderMap& headers, std::string_view name) {
  // The transparent comparator lets find take a string_view, so "content-type" finds
  // "Content-Type" without building a std::string.
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void RequestLog::append(LoggedRequest request) {
  // Only the body is dropped; bodyLength stays, so bodyOmitted() then reports true. shrink_to_fit
  // asks to release the memory that clear alone may keep.
  if (request.body.size() > kBodyLimit) {
    request.body.clear();
    request.body.shrink_to_fit();
  }
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(request));
  }
  appended_.notify_all();
}

size_t RequestLog::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

LoggedRequest RequestLog::at(size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= entries_.size()) {
    throw std::out_of_range("request log has " + std::to_string(entries_.size()) + " entries, asked for #" +
                            std::to_string(index));
  }
  return entries_[index];
}

bool RequestLog::waitForCount(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock before any wait, so a count already reached returns
  // true at once, and spurious wakeups are absorbed.
  return appended_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace fvtest
