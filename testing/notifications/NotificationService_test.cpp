// The notification server stand-in, spoken to over a real session bus
// (dbus-daemon, started by the test) as a program's notification backend
// speaks to it.

#include "testing/notifications/NotificationService.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"

namespace fvtest {
namespace {

using namespace std::chrono_literals;

// Returns the first of the two usual paths that is executable, or an empty string when neither is,
// which SetUp takes as the cue to skip the test.
std::string dbusDaemon() {
  for (const char* candidate : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return {};
}

// A program on the bus: a connection of its own, dispatching on its own
// context, hearing the server's signals.
class Client {
 public:
  // The new context is the thread default only while connecting and subscribing, so the
  // connection's signal callbacks are dispatched on context_. Only signalsHeard and the destructor
  // iterate that context, so the test's thread hears signals only when it asks for them.
  explicit Client(const std::string& address) : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    // Authenticates as a client and registers with the message bus, as any program joining a bus
    // does; a null connection (no bus at the address) leaves connected() false and no subscription
    // made.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The match names sender kBusName, the interface and the object path, with any member, so only
    // signals from that name's owner on that path and interface reach onSignal.
    if (connection_)
      subscription_ = g_dbus_connection_signal_subscribe(
          connection_, NotificationService::kBusName, "org.freedesktop.Notifications", nullptr,
          NotificationService::kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
    g_main_context_pop_thread_default(context_);
  }
  // Unsubscribes before closing so that onSignal cannot run with a Client that is going away; then
  // the context is drained and released.
  ~Client() {
    if (connection_) {
      g_dbus_connection_signal_unsubscribe(connection_, subscription_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // Whatever the unsubscription left to run on the context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  // A copy would share context_ and connection_ and unref them twice, and the subscription's
  // `this` would point at only one of the copies.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connection_ != nullptr; }

  // The reply's body, or null with the error's message in `error`.
  GVariant* call(const char* method, GVariant* parameters, const char* replyType, std::string* error = nullptr) {
    GError* failure = nullptr;
    // Blocks for at most 10 s. GDBus checks the reply against replyType, so a reply of the wrong
    // shape also comes back null. Null `parameters` sends no arguments. The caller owns a non-null
    // reply and must unref it.
    GVariant* reply = g_dbus_connection_call_sync(connection_, NotificationService::kBusName,
                                                  NotificationService::kObjectPath, "org.freedesktop.Notifications",
                                                  method, parameters, G_VARIANT_TYPE(replyType),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    // The message is copied only when the caller asked for it; the GError is freed either way.
    if (failure && error) *error = failure->message;
    g_clear_error(&failure);
    return reply;
  }

  // Sends Notify with the same string as application name and summary, no icon, the body, and the
  // flat actions list read as alternating key and label. For example, {"default", "",
  // "app.act(uint64 7)", "Receive"} is two actions: "default" labelled "" and "app.act(uint64 7)"
  // labelled "Receive". Adds an "urgency" hint of byte 1 and a time-out of -1. Returns the id, or
  // 0 when the call fails.
  std::uint32_t notify(std::uint32_t replaces, const std::string& body, const std::vector<const char*>& actions) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const char* a : actions) g_variant_builder_add(&list, "s", a);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    GVariant* reply = call("Notify",
                           g_variant_new("(susssasa{sv}i)", "Ferrovane", replaces, "", "Ferrovane", body.c_str(),
                                         &list, &hints, -1),
                           "(u)");
    if (!reply) return 0;
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
  }

  // The signals heard so far ("ActionInvoked 1 default"), waiting at most
  // `timeout` until there are `count`.
  std::vector<std::string> signalsHeard(std::size_t count, std::chrono::milliseconds timeout) {
    // The deadline is in microseconds: a 10 s timeout is 10,000 ms × 1000 = 10,000,000 µs past
    // now.
    const gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;
    while (heard_.size() < count && g_get_monotonic_time() < deadline) {
      // A 50 ms timer bounds each blocking iteration, so the loop checks the deadline again even
      // when no signal arrives. The timer is destroyed whether or not it fired, so none pile up on
      // the context.
      GSource* wake = g_timeout_source_new(50);
      g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(wake, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(wake);
      g_source_unref(wake);
    }
    // Returns whatever was heard even when fewer than `count` signals came, so a failed comparison
    // shows what did arrive; it can also hold more than `count`.
    return heard_;
  }

 private:
  // Runs on context_ during an iteration. Only ActionInvoked as (us) and NotificationClosed as
  // (uu) are recorded, e.g. "NotificationClosed 5 3"; any other signal or shape is ignored.
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                       GVariant* parameters, gpointer self) {
    auto* client = static_cast<Client*>(self);
    const std::string signal = name;
    if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* key = nullptr;
      // "&s" borrows the string from `parameters`, which lives only for this callback, so the key
      // is copied into heard_ at once.
      g_variant_get(parameters, "(u&s)", &id, &key);
      client->heard_.push_back(signal + " " + std::to_string(id) + " " + key);
    } else if (signal == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      client->heard_.push_back(signal + " " + std::to_string(id) + " " + std::to_string(reason));
    }
  }

  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  // Stays 0 when the connection failed, and the destructor then skips the unsubscription.
  guint subscription_ = 0;
  std::vector<std::string> heard_;
};

// Each test gets a dbus-daemon of its own and a service that owns the name on it.
class NotificationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dbusDaemon().empty()) GTEST_SKIP() << "needs dbus-daemon (scripts/setup --test installs it)";
    // --nofork keeps the daemon as this child so ChildProcess owns its lifetime. --print-address=1
    // writes the bus address to standard output, which readLine reads.
    bus_ = std::make_unique<ChildProcess>(dbusDaemon(),
                                          std::vector<std::string>{"--session", "--nofork", "--print-address=1"});
    address_ = bus_->readLine(30s);
    ASSERT_FALSE(address_.empty()) << "the session bus did not start";
    auto started = NotificationService::start(address_);
    ASSERT_TRUE(started.ok()) << started.error().localizedDescription();
    service_ = std::move(*started);
  }

  // Members are destroyed in reverse order, so service_ leaves the bus before bus_ stops the
  // daemon.
  std::unique_ptr<ChildProcess> bus_;
  std::string address_;
  std::unique_ptr<NotificationService> service_;
};

TEST_F(NotificationServiceTest, AnswersWhatABackendAsksAndRecordsEachNotificationUnderItsId) {
  Client client(address_);
  ASSERT_TRUE(client.connected());
  GVariant* capabilities = client.call("GetCapabilities", nullptr, "(as)");
  ASSERT_NE(capabilities, nullptr);
  gchar** names = nullptr;
  g_variant_get(capabilities, "(^as)", &names);
  // "^as" gives a newly allocated string array, copied into the vector and then freed with
  // g_strfreev.
  std::vector<std::string> said(names, names + g_strv_length(names));
  g_strfreev(names);
  g_variant_unref(capabilities);
  EXPECT_EQ(said, (std::vector<std::string>{"actions", "body"}));
  GVariant* information = client.call("GetServerInformation", nullptr, "(ssss)");
  ASSERT_NE(information, nullptr);
  g_variant_unref(information);

  const std::uint32_t first = client.notify(0, "Ann is sending you 1 file.", {"default", "", "app.act(uint64 7)", "Receive"});
  const std::uint32_t second = client.notify(0, "Another.", {});
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, first);
  // Waits on the service's own record rather than trusting the Notify reply alone.
  const auto shown = service_->waitForNotification([&](const auto& n) { return n.id == first; }, 10s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->appName, "Ferrovane");
  EXPECT_EQ(shown->summary, "Ferrovane");
  EXPECT_EQ(shown->body, "Ann is sending you 1 file.");
  EXPECT_EQ(shown->actionLabelled("Receive"), std::optional<std::string>("app.act(uint64 7)"));
  // The "default" action's label is empty, so looking up "" finds its key.
  EXPECT_EQ(shown->actionLabelled(""), std::optional<std::string>("default"));

  // A replacement keeps the id and takes the place of what it replaces.
  EXPECT_EQ(client.notify(first, "Replaced.", {}), first);
  // Still two entries: the replacement took the first one's place, so entry 0 now has the new body
  // and no actions.
  const auto all = service_->notifications();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].body, "Replaced.");
  EXPECT_TRUE(all[0].actions.empty());
}

TEST_F(NotificationServiceTest, ClicksAndClosesReachTheProgramAsSignalsAndOnlyForOpenNotificationsActions) {
  Client client(address_);
  ASSERT_TRUE(client.connected());
  const std::uint32_t id = client.notify(0, "An offer.", {"default", "", "app.act(uint64 7)", "Receive"});
  ASSERT_TRUE(service_->waitForNotification([&](const auto& n) { return n.id == id; }, 10s));

  // Only an open notification's own action keys may emit ActionInvoked; an unknown key or id
  // returns false and emits nothing.
  const struct Case {
    const char* what;
    std::uint32_t id;
    const char* key;
    bool emitted;
  } clicks[] = {
      {"its button", id, "app.act(uint64 7)", true},
      {"the notification itself", id, "default", true},
      {"an action it does not have", id, "app.other", false},
      {"a notification never shown", id + 100, "default", false},
  };
  for (const auto& c : clicks) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service_->invokeAction(c.id, c.key), c.emitted);
  }
  std::string error;
  // The client closes the notification itself. The service answers with NotificationClosed
  // carrying reason 3 (Closed).
  GVariant* closed = client.call("CloseNotification", g_variant_new("(u)", id), "()", &error);
  ASSERT_NE(closed, nullptr) << error;
  g_variant_unref(closed);
  // Exactly three signals, in order: the two emitted clicks, then the close. The rejected clicks
  // added nothing.
  EXPECT_EQ(client.signalsHeard(3, 10s),
            (std::vector<std::string>{"ActionInvoked " + std::to_string(id) + " app.act(uint64 7)",
                                      "ActionInvoked " + std::to_string(id) + " default",
                                      "NotificationClosed " + std::to_string(id) + " 3"}));
  // The closed notification stays in the record, marked closed.
  EXPECT_TRUE(service_->notifications().at(0).closed);
  EXPECT_FALSE(service_->invokeAction(id, "default")) << "a closed notification has no buttons";
  EXPECT_FALSE(service_->close(id, NotificationService::CloseReason::DismissedByUser));
}

// The name is already owned by the fixture's service, so a second start must fail with that
// reason.
TEST_F(NotificationServiceTest, ASecondServerOnTheSameBusIsRefused) {
  auto second = NotificationService::start(address_);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().localizedDescription().find("has an owner already"), std::string::npos)
      << second.error().localizedDescription();
  // A bus address with no daemon behind it fails at connecting.
  EXPECT_FALSE(NotificationService::start("unix:path=/nonexistent/bus").ok());
}

}  // namespace
}  // namespace fvtest
