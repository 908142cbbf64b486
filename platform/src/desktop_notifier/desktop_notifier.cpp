/*
 * Shows a notification by calling Notify on the desktop's service over D-Bus, or only stores it in
 * memory in the recording variant. Each SessionBusNotifier show opens a private connection, asks
 * the server for its capabilities, escapes the body if needed, sends the call and closes the
 * connection again, blocking the calling thread meanwhile. GLib failures arrive as a GError and
 * leave as the error string of the std::expected.
 */
#include "desktop_notifier/desktop_notifier.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

namespace caldermoss::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A notification service that does not answer within this is as good as absent.
constexpr int kCallTimeoutMs = 3000;

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Takes ownership of the error: the message is copied out before the free, so the caller's pointer
// must not be used afterwards.
std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr)
    g_error_free(error);
  return text;
}

bool reads_markup(GDBusConnection* bus) {
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(bus, kService, kObject, kInterface, "GetCapabilities",
                                            nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                            kCallTimeoutMs, nullptr, &error));
  if (!reply) {
    // A server that cannot list its capabilities may still read markup: escaping is the safe
    // reading either way.
    g_error_free(error);
    return true;
  }
  GVariantIter* names = nullptr;
  g_variant_get(reply.get(), "(as)", &names);
  bool markup = false;
  const gchar* name = nullptr;
  // The & in the format lends each name straight out of the reply, so nothing is freed per turn
  // and the reply must outlive the loop.
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (std::string_view(name) == "body-markup")
      markup = true;
  }
  g_variant_iter_free(names);
  return markup;
}

}  // namespace

std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return std::string(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
    // With an error code, a path that cannot be examined counts as no socket instead of throwing.
    // A runtime directory /x with a socket at /x/bus gives unix:path=/x/bus.
    std::error_code ec;
    if (std::filesystem::is_socket(socket, ec))
      return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands it writes are not escaped again: 1 < 2 & 3 becomes
  // 1 &lt; 2 &amp; 3.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

SessionBusNotifier::SessionBusNotifier(std::optional<std::string> address, std::string app_name)
    : address_(std::move(address)), app_name_(std::move(app_name)) {}

std::expected<void, std::string> SessionBusNotifier::show(std::string_view title,
                                                          std::string_view body) {
  if (!address_)
    return std::unexpected(std::string("there is no session bus"));
  GError* error = nullptr;
  // A connection of its own per notification: no main loop of ours has to serve it.
  Connection bus(g_dbus_connection_new_for_address_sync(
      address_->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus)
    return std::unexpected(take_message(error));
  // The body comes from the agent service: it must not turn into markup on the way.
  const std::string shown_body = reads_markup(bus.get()) ? escape_markup(body) : std::string(body);
  // g_variant_new reads C strings, and a string_view need not end in a null, hence the owned
  // copies.
  const std::string summary(title);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Building the tuple consumes both builders, which stay empty: no actions, no hints. The 0 asks
  // for a new notification rather than replacing one, and -1 leaves the expiry to the server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", summary.c_str(),
                                 shown_body.c_str(), &actions, &hints, -1);
  // args is a floating reference that this call takes over, so it is not freed here even when the
  // call fails.
  Variant reply(g_dbus_connection_call_sync(bus.get(), kService, kObject, kInterface, "Notify",
                                            args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                            kCallTimeoutMs, nullptr, &error));
  (void)g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  // Checked only after the close, which is given no error slot and so leaves the Notify error
  // intact.
  if (!reply)
    return std::unexpected(take_message(error));
  return {};
}

std::expected<void, std::string> RecordingNotifier::show(std::string_view title,
                                                         std::string_view body) {
  locking::Lock lock(mutex_);
  if (refusing_)
    return std::unexpected(std::string("notifications are not allowed"));
  shown_.push_back({std::string(title), std::string(body)});
  return {};
}

std::vector<RecordingNotifier::Shown> RecordingNotifier::shown() const {
  locking::Lock lock(mutex_);
  return shown_;
}

void RecordingNotifier::set_refusing(bool refusing) {
  locking::Lock lock(mutex_);
  refusing_ = refusing;
}

}  // namespace caldermoss::platform
