#pragma once

// A stand-in for the user's service manager on a private session bus: it makes the transient
// scopes it is asked for as cgroups below a directory of the test's (as root, given to the
// asking user as a delegated unit is), moves the named processes in and answers with a job, and
// records every request. A refusing one answers with an error; a silent one never answers.
//
//   test_support::PrivateBus bus(dir, true);
//   test_support::FakeServiceManager manager(bus.address(), box.path() / "manager",
//                                            test_support::FakeServiceManager::Answer::make, 4242);

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgroup_box/cgroup_box.hpp"
#include "notification_bus/notification_bus.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::test_support {

inline constexpr const char* kServiceManagerIntrospection = R"xml(<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <method name="StartTransientUnit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a(sv)" direction="in"/><arg type="a(sa(sv))" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
  </interface>
</node>)xml";

class FakeServiceManager : public BusService {
 public:
  enum class Answer { make, refuse, silent };

  struct Request {
    std::string unit;
    std::string mode;
    std::optional<bool> delegate;  // nothing: not asked
    std::vector<std::uint32_t> pids;
  };

  // Scopes are made in `cgroups` (made here), owned by `owner` where one is given.
  FakeServiceManager(const std::string& address, std::filesystem::path cgroups, Answer answer,
                     std::optional<uid_t> owner = std::nullopt)
      : cgroups_(std::move(cgroups)), answer_(answer), owner_(owner) {
    EXPECT_EQ(::mkdir(cgroups_.c_str(), 0755), 0) << cgroups_;
    start(address, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
          kServiceManagerIntrospection);
  }
  ~FakeServiceManager() override { stop(); }

  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static Request read(GVariant* parameters) {
    Request request;
    const gchar* unit = nullptr;
    const gchar* mode = nullptr;
    GVariantIter* properties = nullptr;
    g_variant_get(parameters, "(&s&sa(sv)@a(sa(sv)))", &unit, &mode, &properties, nullptr);
    request.unit = unit;
    request.mode = mode;
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(properties, "(&sv)", &name, &value)) {
      if (std::string_view(name) == "Delegate" && g_variant_is_of_type(value, G_VARIANT_TYPE("b")))
        request.delegate = g_variant_get_boolean(value);
      if (std::string_view(name) == "PIDs" && g_variant_is_of_type(value, G_VARIANT_TYPE("au"))) {
        GVariantIter pids;
        g_variant_iter_init(&pids, value);
        guint32 pid = 0;
        while (g_variant_iter_next(&pids, "u", &pid))
          request.pids.push_back(pid);
      }
    }
    g_variant_iter_free(properties);
    return request;
  }

  // The scope as a delegated unit's cgroup: the directory and the files that delegation hands
  // over are the owner's.
  bool make(const Request& request) {
    const auto scope = cgroups_ / request.unit;
    if (request.unit.find('/') != std::string::npos || ::mkdir(scope.c_str(), 0755) != 0)
      return false;
    if (owner_) {
      for (const char* name : {"", "cgroup.procs", "cgroup.subtree_control", "cgroup.threads"})
        if (::chown((scope / name).c_str(), *owner_, *owner_) != 0)
          return false;
    }
    return true;
  }

  void call(std::string_view, GVariant* parameters, GDBusMethodInvocation* invocation) override {
    Request request = read(parameters);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (answer_ == Answer::silent) {
      hold(invocation);
      return;
    }
    if (answer_ == Answer::refuse || !make(request)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.UnitExists",
                                                 "the unit could not be made");
      return;
    }
    // As the manager does, the job that moves the processes runs after the answer.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(o)", "/org/freedesktop/systemd1/job/1"));
    for (const auto pid : request.pids)
      EXPECT_TRUE(cgroup_box::write(cgroups_ / request.unit / "cgroup.procs", std::to_string(pid)))
          << pid;
  }

  std::filesystem::path cgroups_;
  Answer answer_;
  std::optional<uid_t> owner_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// A desktop session where the application may not write its own cgroup: that cgroup (`app`,
// below `box`) is root's, the session bus's daemon runs as `user`, and its service manager makes
// the scopes it is asked for beside that cgroup (in `manager`), delegated to the user, as a login
// session's are. `dir` holds the bus's socket; the user must be able to pass through it.
class UserSession {
 public:
  UserSession(const std::filesystem::path& box, const std::filesystem::path& dir, uid_t user)
      : app_(make(box / "app")),
        bus_(dir, true, user),
        manager_(bus_.address(), box / "manager", FakeServiceManager::Answer::make, user) {}

  std::string bus_variable() const { return "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(); }
  // Moves `pid` into the application's cgroup, which its user may not write.
  bool enter(pid_t pid) const {
    return cgroup_box::write(app_ / "cgroup.procs", std::to_string(pid));
  }
  const std::filesystem::path& app() const { return app_; }
  FakeServiceManager& manager() { return manager_; }

 private:
  static std::filesystem::path make(std::filesystem::path cgroup) {
    EXPECT_EQ(::mkdir(cgroup.c_str(), 0755), 0) << cgroup;
    return cgroup;
  }

  std::filesystem::path app_;
  PrivateBus bus_;
  FakeServiceManager manager_;
};

}  // namespace caldermoss::test_support
