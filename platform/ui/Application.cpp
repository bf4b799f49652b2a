/*
 * Records, under one mutex, the local notifications presented and the URLs opened through the
 * process-wide application object, and hands back copies on request.
 */
#include "platform/ui/Application.h"

#include "platform/core/Url.h"

namespace platform {

// A function-local static is built once on first call; C++ makes that first construction
// thread-safe.
Application& Application::sharedApplication() {
  static Application application;
  return application;
}

void Application::presentLocalNotificationNow(LocalNotification notification) {
  std::lock_guard lock(mutex_);
  presented_.push_back(std::move(notification));
}

bool Application::openURL(const std::string& url) {
  auto parsed = Url::parse(url);
  // Text that does not parse, or parses without a scheme, is refused and not recorded.
  if (!parsed || parsed->scheme().empty()) return false;
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return true;
}

// Returns a copy made under the lock, so callers never see the vector while another thread appends
// to it.
std::vector<LocalNotification> Application::presentedLocalNotifications() const {
  std::lock_guard lock(mutex_);
  return presented_;
}

std::vector<std::string> Application::openedURLs() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace platform
