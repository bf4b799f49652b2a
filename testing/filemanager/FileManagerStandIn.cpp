// ferro_file_manager: a desktop's file manager as a program sees it on the
// session bus, for a test's own bus (DBUS_SESSION_BUS_ADDRESS). It owns
// org.freedesktop.FileManager1 and answers ShowItems, ShowFolders and
// ShowItemProperties, printing each call on its standard output as one
// line, "<method> <uri> <uri>...", flushed at once; the first line,
// "ready", says it owns the name. It runs until it is ended. Exit code 1
// when the bus cannot be reached or the name has an owner already.

#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
    <method name="ShowItemProperties">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  GVariantIter* uris = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, nullptr);
  std::string line = method;
  for (const gchar* uri = nullptr; g_variant_iter_next(uris, "&s", &uri);) line += std::string(" ") + uri;
  g_variant_iter_free(uris);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

int fail(const char* what, GError* error) {
  std::fprintf(stderr, "ferro_file_manager: %s: %s\n", what, error ? error->message : "refused");
  g_clear_error(&error);
  return 1;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail("the session bus", error);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) return fail("the interface", error);
  static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {nullptr}};
  if (!g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr,
                                         nullptr, &error))
    return fail("the object", error);
  // DBUS_NAME_FLAG_DO_NOT_QUEUE: the name now, or an error.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, &error);
  if (!reply) return fail("asking for the name", error);
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != 1) return fail("org.freedesktop.FileManager1", nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
