#pragma once

// A private session bus for tests, what a stand-in service on it is served by, and a stand-in
// for the desktop's notification service that records what it was asked to show. Nothing of the
// machine's own session bus is used.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// A private bus daemon listening on a socket in the test's directory. A session bus takes only
// its own user; `any_user` lets every user connect, for a test whose sides run as two users. The
// daemon looks every authenticated user up in the password database, which has no entry for a
// test's made-up user: so that bus takes its clients anonymously. With `server`, that bus's
// daemon runs as that user (the test runs as root), its socket in a directory of the user's.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir, bool any_user = false,
                      std::optional<uid_t> server = std::nullopt)
      : socket_(server ? dir / ("bus-of-" + std::to_string(*server)) / "bus" : dir / "bus") {
    std::vector<std::string> args = {"--nofork", "--nopidfile"};
    std::filesystem::path program = "/usr/bin/dbus-daemon";
    if (server) {
      std::filesystem::create_directories(socket_.parent_path());
      EXPECT_EQ(::chown(socket_.parent_path().c_str(), *server, *server), 0);
      const std::string id = std::to_string(*server);
      // The change of user clears the parent-death signal the runner's setpriv set, and the
      // daemon leads a group of its own: this setpriv sets it again after the change.
      std::vector<std::string> as_user = parent_death_arguments("TERM");
      as_user.insert(as_user.end(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                     "/usr/bin/dbus-daemon"});
      args.insert(args.begin(), as_user.begin(), as_user.end());
      program = "/usr/bin/setpriv";
    }
    // The daemon's own session set-up looks its user up too: a runner's user that the password
    // database does not know (a made-up CI user) gets the bus that takes clients anonymously.
    if (any_user || ::getpwuid(::geteuid()) == nullptr) {
      const auto config = socket_.parent_path() / "bus.conf";
      write_file(config,
                 R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
                     socket_.string() + R"(</listen>
  <auth>ANONYMOUS</auth>
  <allow_anonymous/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
      args.push_back("--config-file=" + config.string());
    } else {
      args.insert(args.begin(), {"--session", "--address=unix:path=" + socket_.string()});
    }
    daemon_.emplace(spawn_piped(program, std::move(args), {}, 1));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(socket_); }));
  }
  std::string address() const { return "unix:path=" + socket_.string(); }
  pid_t daemon_pid() const { return daemon_->process.pid(); }

 private:
  std::filesystem::path socket_;
  std::optional<PipedChild> daemon_;
};

// A service on the bus, served by a main loop on its own thread: it owns `name` and answers the
// calls to the one interface of `introspection` at `object` through `call`. A derived class
// starts it once it is ready for calls and stops it before its own members go.
class BusService {
 public:
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

 protected:
  BusService() : context_(g_main_context_new()) {}
  virtual ~BusService() {
    stop();
    g_main_context_unref(context_);
  }

  void start(const std::string& address, std::string name, std::string object,
             std::string introspection) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::jthread([this, address, name = std::move(name), object = std::move(object),
                            introspection = std::move(introspection),
                            ready = std::move(ready)]() mutable {
      g_main_context_push_thread_default(context_);
      ready.set_value(serve(address, name, object, introspection));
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

  void stop() {
    if (!thread_.joinable())
      return;
    stopping_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
  }

  // On the serving thread, for each call.
  virtual void call(std::string_view method, GVariant* parameters,
                    GDBusMethodInvocation* invocation) = 0;

  // Leaves a call unanswered until the service ends, as a hung service would.
  void hold(GDBusMethodInvocation* invocation) { held_.push_back(invocation); }

 private:
  bool serve(const std::string& address, const std::string& name, const std::string& object,
             const std::string& introspection) {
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
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable{&BusService::dispatch, nullptr, nullptr, {}};
    const guint id = g_dbus_connection_register_object(bus_, object.c_str(), node->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (id == 0)
      return false;
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned == nullptr)
      return false;
    g_variant_unref(owned);
    return true;
  }

  static void dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer self) {
    static_cast<BusService*>(self)->call(method, parameters, invocation);
  }

  GMainContext* context_;
  std::vector<GDBusMethodInvocation*> held_;  // only the serving thread touches it
  std::atomic<bool> stopping_ = false;
  GDBusConnection* bus_ = nullptr;
  std::jthread thread_;
};

// org.freedesktop.Notifications on the bus. A silent one takes every call and never answers, as
// a hung service would.
class FakeNotificationService : public BusService {
 public:
  struct Received {
    std::string app_name;
    std::string summary;
    std::string body;
  };

  FakeNotificationService(const std::string& address, bool reads_markup, bool silent = false)
      : reads_markup_(reads_markup), silent_(silent) {
    start(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
          kNotificationIntrospection);
  }
  ~FakeNotificationService() override { stop(); }

  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void call(std::string_view method, GVariant* parameters,
            GDBusMethodInvocation* invocation) override {
    if (silent_) {
      hold(invocation);
      return;
    }
    if (method == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      if (reads_markup_)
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
      std::lock_guard lock(mutex_);
      received_.push_back({app, summary, body});
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  bool reads_markup_;
  bool silent_;
  std::mutex mutex_;
  std::vector<Received> received_;
};

}  // namespace caldermoss::test_support
