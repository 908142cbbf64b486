#pragma once

// A private session bus for tests, and a stand-in for the desktop's notification service on it
// that records what it was asked to show. Nothing of the machine's own session bus is used.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/test_support.hpp"

namespace caldermoss::test_support {

inline constexpr const char* kNotificationIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// A private bus daemon listening on a socket in the test's directory.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) : socket_(dir / "bus") {
    daemon_.emplace(spawn_piped(
        "/usr/bin/dbus-daemon",
        {"--session", "--address=unix:path=" + socket_.string(), "--nofork", "--nopidfile"}, {},
        1));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(socket_); }));
  }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  std::filesystem::path socket_;
  std::optional<PipedChild> daemon_;
};

// org.freedesktop.Notifications on the bus, served by a main loop on its own thread. A silent one
// takes every call and never answers, as a hung service would.
class FakeNotificationService {
 public:
  struct Received {
    std::string app_name;
    std::string summary;
    std::string body;
  };

  FakeNotificationService(const std::string& address, bool reads_markup, bool silent = false)
      : reads_markup_(reads_markup), silent_(silent), context_(g_main_context_new()) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::jthread([this, address, ready = std::move(ready)]() mutable {
      g_main_context_push_thread_default(context_);
      ready.set_value(serve(address));
      while (!stopping_)
        g_main_context_iteration(context_, TRUE);
      for (GDBusMethodInvocation* held : held_)
        g_object_unref(held);
      if (bus_ != nullptr) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
      g_main_context_pop_thread_default(context_);
    });
    EXPECT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(started.get());
  }
  ~FakeNotificationService() {
    stopping_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }

  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  bool serve(const std::string& address) {
    // The daemon makes its socket file before it listens on it: on a busy machine a first
    // connection can find the file and still be refused.
    eventually(
        [&] {
          bus_ = g_dbus_connection_new_for_address_sync(
              address.c_str(),
              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, nullptr);
          return bus_ != nullptr;
        },
        std::chrono::seconds(15));
    if (bus_ == nullptr)
      return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&FakeNotificationService::call, nullptr, nullptr, {}};
    const guint id =
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (id == 0)
      return false;
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned == nullptr)
      return false;
    g_variant_unref(owned);
    return true;
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeNotificationService*>(self_ptr);
    if (self->silent_) {
      self->held_.push_back(invocation);  // only the serving thread touches it
      return;
    }
    if (std::string_view(method) == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      if (self->reads_markup_)
        g_variant_builder_add(&caps, "s", "body-markup");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
      return;
    }
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, nullptr, nullptr, &summary, &body,
                  nullptr, nullptr, nullptr);
    {
      std::lock_guard lock(self->mutex_);
      self->received_.push_back({app, summary, body});
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  bool reads_markup_;
  bool silent_;
  std::vector<GDBusMethodInvocation*> held_;
  GMainContext* context_;
  std::atomic<bool> stopping_ = false;
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::vector<Received> received_;
  std::jthread thread_;
};

}  // namespace caldermoss::test_support
