#pragma once
// NotificationService stands in for a desktop's notification server on a
// test's own session bus: it owns org.freedesktop.Notifications, answers
// GetCapabilities ("actions", "body"), GetServerInformation, Notify (each
// notification recorded with its application, summary, body and actions,
// and given an id) and CloseNotification, and emits ActionInvoked and
// NotificationClosed when the test says, as a person's click on a
// notification's button or its close does. A test reads what a program
// showed and clicks its buttons.
//
// Threads: the service answers on a thread of its own (its own GLib main
// context), so that the test's thread may block meanwhile; every public
// call is safe from any thread. The connection is the service's own: a
// program under test, in this process or another, talks to it through the
// bus like to any server.
//
// Easy to get wrong: GLib picks its notification backend per program; this
// server is the one a program finds when the bus has neither a portal nor
// org.gtk.Notifications (and GTK_USE_PORTAL is not 1).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Result.h"

namespace fvtest {

class NotificationService {
 public:
  static constexpr const char* kBusName = "org.freedesktop.Notifications";
  static constexpr const char* kObjectPath = "/org/freedesktop/Notifications";

  // The reasons NotificationClosed gives.
  enum class CloseReason : std::uint32_t { Expired = 1, DismissedByUser = 2, Closed = 3, Undefined = 4 };

  struct Notification {
    std::uint32_t id = 0;
    std::string appName;
    std::uint32_t replacesId = 0;
    std::string icon;
    std::string summary;
    std::string body;
    // (action key, label) pairs, in the order sent.
    std::vector<std::pair<std::string, std::string>> actions;
    // The hints a server reads for how long it keeps the notification and
    // whose it is: "urgency" (0 low, 1 normal, 2 critical, which a server
    // keeps until it is answered; -1 when not given), "resident" and
    // "desktop-entry"; and the time-out asked for (-1: the server's).
    int urgency = -1;
    bool resident = false;
    std::string desktopEntry;
    // The "image-path" hint: an icon's name or a picture's file.
    std::string imagePath;
    std::int32_t expireTimeout = -1;
    bool closed = false;

    // The key of the action labelled `label`, if there is one.
    std::optional<std::string> actionLabelled(const std::string& label) const;
  };

  // Connects to the bus at `busAddress` and takes the name; an error when
  // the bus cannot be reached or the name has an owner already.
  static platform::Result<std::unique_ptr<NotificationService>> start(const std::string& busAddress);
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Every notification shown so far, oldest first (a replaced one under its
  // id with what replaced it).
  std::vector<Notification> notifications() const;
  // The first notification for which `wanted` holds, waiting at most
  // `timeout` for it to be shown.
  std::optional<Notification> waitForNotification(const std::function<bool(const Notification&)>& wanted,
                                                   std::chrono::milliseconds timeout) const;

  // As a click on the notification's button with `actionKey` ("default":
  // the notification itself): emits ActionInvoked. False when no open
  // notification has that id and action.
  bool invokeAction(std::uint32_t id, const std::string& actionKey);
  // Emits NotificationClosed and marks the notification closed; false when
  // none with that id is open.
  bool close(std::uint32_t id, CloseReason reason);
  // ActionInvoked as any other program on the bus at `busAddress` can emit
  // it (from a connection of its own, which owns no notification server's
  // name): what a program must not take for a click. False when the bus
  // cannot be reached.
  static bool forgeActionInvoked(const std::string& busAddress, std::uint32_t id, const std::string& actionKey);

 private:
  struct Core;
  explicit NotificationService(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace fvtest
