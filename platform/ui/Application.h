#pragma once
// Application is the one application object of the process: what the rest of
// the system asks of the platform's application as a whole. For now that is
// presenting a local notification and opening a URL outside the
// application; there is no notification centre or browser to hand them to
// yet, so both are recorded, in order, and can be read back (the screens and
// the tests do). Safe to use from any thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Value.h"

namespace platform {

// The sound name that stands for the platform's default notification sound.
inline constexpr const char* kLocalNotificationDefaultSoundName = "UILocalNotificationDefaultSoundName";

enum class NotificationTimeZone {
  None,     // the fire date is an absolute moment
  Default,  // the fire date follows the device's time zone
};

struct LocalNotification {
  Date fireDate;
  NotificationTimeZone timeZone = NotificationTimeZone::None;
  std::string alertBody;
  std::optional<std::string> soundName;  // none: silent
  Dictionary userInfo;
};

class Application {
 public:
  static Application& sharedApplication();

  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void presentLocalNotificationNow(LocalNotification notification);
  // False when the text is not a URL with a scheme.
  bool openURL(const std::string& url);

  std::vector<LocalNotification> presentedLocalNotifications() const;
  std::vector<std::string> openedURLs() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LocalNotification> presented_;
  std::vector<std::string> opened_;
};

}  // namespace platform
