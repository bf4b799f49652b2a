/*
 * Plays the desktop notification server on a given bus: it registers an object for the
 * notifications interface, owns the bus name, and answers calls on a private GLib main loop run by
 * its own thread. Notify calls are recorded in `Core::shown`, where test threads read them, wait
 * on `changed` for new ones, click their actions or close them, which emits the interface's
 * signals. start() has to build the interface, context and loop first, then register the object
 * while that context is the thread default, take the name, and only then start the loop thread.
 * `Core` holds all state and tears it down in reverse order.
 */
#include "testing/notifications/NotificationService.h"

#include <gio/gio.h>

#include <algorithm>
#include <thread>

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"

namespace fvtest {

namespace {

constexpr const char* kInterface = "org.freedesktop.Notifications";

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
</node>)";

// Takes ownership of `error`, which may be null: its message is appended to the reason and the
// error is freed. The result is a platform error whose localized description carries the reason.
platform::Error serviceError(const std::string& what, GError* error) {
  std::string reason = what;
  if (error) reason += ": " + std::string(error->message);
  g_clear_error(&error);
  return platform::Error("fvtest.NotificationService", 1,
                         platform::Dictionary{{platform::kLocalizedDescriptionKey, reason}});
}

}  // namespace

// `actions` holds key and label pairs; this answers the key of the first pair whose label matches
// exactly.
std::optional<std::string> NotificationService::Notification::actionLabelled(const std::string& label) const {
  for (const auto& [key, shown] : actions)
    if (shown == label) return key;
  return std::nullopt;
}

// The connection, its loop and what was shown. Fields by who touches them:
// fixed at start; guarded by `mutex`.
struct NotificationService::Core {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::thread thread;

  mutable platform::Mutex mutex;
  mutable platform::Condition changed;
  std::vector<Notification> shown GUARDED_BY(mutex);
  std::uint32_t nextId GUARDED_BY(mutex) = 1;

  // The loop thread is stopped and joined before the object is unregistered and the connection
  // closed, so no method call runs on a half-destroyed Core. Each later step checks its field,
  // because a failed start() leaves only part of the state built.
  ~Core() {
    if (thread.joinable()) {
      // Quit from inside the loop: a quit made before the thread has
      // started running it would be forgotten, and the join wait for ever.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer running) {
            g_main_loop_quit(static_cast<GMainLoop*>(running));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(quit, context);
      g_source_unref(quit);
      thread.join();
    }
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node) g_dbus_node_info_unref(node);
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }

  // A null destination broadcasts the signal, and the flush sends it before returning, so a test
  // that acts right after an emit finds it already on the bus.
  void emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kInterface, signal, parameters, nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }

  // Runs on the loop thread, because calls are dispatched to the context that was the thread
  // default at registration.
  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* core = static_cast<Core*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      const gchar* capabilities[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fvtest-notifications", "fvtest", "1", "1.2"));
    } else if (name == "Notify") {
      core->notify(parameters, invocation);
    } else if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      // The empty reply is queued before NotificationClosed is emitted, so the caller sees its
      // call answered before the signal. An unknown or already closed id still gets the reply but
      // no signal.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      (void)core->closeNotification(id, CloseReason::Closed);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  void notify(GVariant* parameters, GDBusMethodInvocation* invocation) {
    Notification n;
    const gchar *appName = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // The "&s" strings borrow from `parameters` and are copied into `n` before the call returns.
    // The action iterator and the "@a{sv}" hints reference are owned here, which is why both are
    // freed below.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &appName, &n.replacesId, &icon, &summary, &body, &actions,
                  &hints, &n.expireTimeout);
    guchar urgency = 0;
    // Hints that are absent, or that carry another type, leave the Notification's defaults in
    // place.
    if (g_variant_lookup(hints, "urgency", "y", &urgency)) n.urgency = urgency;
    gboolean resident = FALSE;
    if (g_variant_lookup(hints, "resident", "b", &resident)) n.resident = resident;
    const gchar* entry = nullptr;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktopEntry = entry;
    const gchar* image = nullptr;
    if (g_variant_lookup(hints, "image-path", "&s", &image)) n.imagePath = image;
    g_variant_unref(hints);
    n.appName = appName;
    n.icon = icon;
    n.summary = summary;
    n.body = body;
    // The actions array alternates key and label, so ["open", "Open", "x"] yields one pair and
    // drops the unpaired "x".
    for (const gchar *key = nullptr, *label = nullptr;
         g_variant_iter_next(actions, "&s", &key) && g_variant_iter_next(actions, "&s", &label);)
      n.actions.emplace_back(key, label);
    g_variant_iter_free(actions);
    {
      platform::MutexLock lock(mutex);
      // An id is reused only when `replacesId` is nonzero and names a notification already shown.
      // With ids 1 and 2 shown, replacesId 2 keeps id 2, while replacesId 0 or 7 takes a new id,
      // 3.
      auto replaced = std::find_if(shown.begin(), shown.end(),
                                   [&](const Notification& s) { return n.replacesId != 0 && s.id == n.replacesId; });
      n.id = replaced != shown.end() ? replaced->id : nextId++;
    }
    // Answered before the test can see it, so that the program knows the
    // id before any click the test makes on it arrives.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    {
      platform::MutexLock lock(mutex);
      auto replaced = std::find_if(shown.begin(), shown.end(), [&](const Notification& s) { return s.id == n.id; });
      // Replacing swaps the whole record in place, so the old entry's fields, its closed flag
      // included, give way to the new Notify.
      if (replaced != shown.end()) *replaced = std::move(n);
      else shown.push_back(std::move(n));
    }
    changed.notifyAll();
  }

  // Answers false for an unknown or already closed id, so NotificationClosed goes out at most once
  // per notification. The entry stays in `shown`, marked closed. The signal is emitted after the
  // lock is released.
  bool closeNotification(std::uint32_t id, CloseReason reason) {
    {
      platform::MutexLock lock(mutex);
      auto it = std::find_if(shown.begin(), shown.end(), [&](const Notification& s) { return s.id == id; });
      if (it == shown.end() || it->closed) return false;
      it->closed = true;
    }
    changed.notifyAll();
    emit("NotificationClosed", g_variant_new("(uu)", id, static_cast<guint32>(reason)));
    return true;
  }
};

// Each early return drops `core`, and ~Core frees whatever had been built so far. Its thread is
// not yet started there, so no join happens.
platform::Result<std::unique_ptr<NotificationService>> NotificationService::start(const std::string& busAddress) {
  auto core = std::make_shared<Core>();
  GError* error = nullptr;
  core->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!core->node) return serviceError("the interface", error);
  core->context = g_main_context_new();
  core->loop = g_main_loop_new(core->context, FALSE);
  // Calls are dispatched to the context that is the thread's default when
  // the object is registered: the service's own.
  g_main_context_push_thread_default(core->context);
  core->connection = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (core->connection) {
    // The vtable is static because the registration keeps a pointer to it. The raw `core.get()`
    // stays valid because ~Core unregisters the object before Core is freed.
    static const GDBusInterfaceVTable vtable = {Core::onMethodCall, nullptr, nullptr, {nullptr}};
    core->registration = g_dbus_connection_register_object(core->connection, kObjectPath, core->node->interfaces[0],
                                                           &vtable, core.get(), nullptr, &error);
  }
  // Popped before any failure return below, so the caller's thread-default context is restored on
  // every path after the push.
  g_main_context_pop_thread_default(core->context);
  if (!core->connection) return serviceError("the session bus at " + busAddress, error);
  if (!core->registration) return serviceError("the object", error);

  // DBUS_NAME_FLAG_DO_NOT_QUEUE: the name now, or an error.
  GVariant* reply = g_dbus_connection_call_sync(
      core->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kBusName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) return serviceError(std::string("asking for ") + kBusName, error);
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != 1) return serviceError(std::string(kBusName) + " has an owner already", nullptr);

  // The thread captures the context and loop rather than Core, and makes the context its own
  // default while running the loop, so the registered object's calls are served there.
  core->thread = std::thread([context = core->context, loop = core->loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  return std::unique_ptr<NotificationService>(new NotificationService(std::move(core)));
}

NotificationService::NotificationService(std::shared_ptr<Core> core) : core_(std::move(core)) {}

NotificationService::~NotificationService() = default;

std::vector<NotificationService::Notification> NotificationService::notifications() const {
  platform::MutexLock lock(core_->mutex);
  return core_->shown;
}

std::optional<NotificationService::Notification> NotificationService::waitForNotification(
    const std::function<bool(const Notification&)>& wanted, std::chrono::milliseconds timeout) const {
  platform::SystemClock clock;
  // The timeout is converted to seconds for the deadline: 1500 ms becomes 1.5 s.
  const platform::MonoTime deadline = clock.monotonicNow() + platform::Duration(timeout.count() / 1000.0);
  platform::MutexLock lock(core_->mutex);
  // Every wake rescans all of `shown` and returns a copy of the first match. Once the deadline
  // passes, the answer is nullopt without a final scan.
  for (;;) {
    for (const auto& n : core_->shown)
      if (wanted(n)) return n;
    if (!core_->changed.waitUntil(core_->mutex, deadline, clock)) return std::nullopt;
  }
}

// Emits only for a notification that is still open and offers `actionKey`. The lock is released
// before the signal goes out from the service's own connection.
bool NotificationService::invokeAction(std::uint32_t id, const std::string& actionKey) {
  {
    platform::MutexLock lock(core_->mutex);
    auto it = std::find_if(core_->shown.begin(), core_->shown.end(),
                           [&](const Notification& s) { return s.id == id && !s.closed; });
    if (it == core_->shown.end()) return false;
    if (!std::any_of(it->actions.begin(), it->actions.end(), [&](const auto& a) { return a.first == actionKey; }))
      return false;
  }
  core_->emit("ActionInvoked", g_variant_new("(us)", id, actionKey.c_str()));
  return true;
}

bool NotificationService::close(std::uint32_t id, CloseReason reason) { return core_->closeNotification(id, reason); }

// Opens a second bus connection, so the ActionInvoked signal comes from a sender other than the
// service's own connection. The id and key are not checked against `shown`. The answer is whether
// the emit call succeeded; the result of the flush is ignored.
bool NotificationService::forgeActionInvoked(const std::string& busAddress, std::uint32_t id,
                                             const std::string& actionKey) {
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!other) return false;
  const bool sent = g_dbus_connection_emit_signal(other, nullptr, kObjectPath, kInterface, "ActionInvoked",
                                                  g_variant_new("(us)", id, actionKey.c_str()), nullptr);
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  g_object_unref(other);
  return sent;
}

}  // namespace fvtest
