// The session-bus notifier against a private bus of the test's own, with a stand-in for the
// desktop's notification service on it; no session bus of the machine is used.

#include "desktop_notifier/desktop_notifier.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "notification_bus/notification_bus.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::platform {
namespace {

using test_support::FakeNotificationService;
using test_support::PrivateBus;

// Runs the same notification against a service that reads markup and one that does not. The
// summary must arrive unchanged in both cases, while the body is escaped just for the first.
TEST(SessionBusNotifier, EscapesTheBodyOnlyForAServiceThatReadsMarkup) {
  test_support::TempDir dir = test_support::short_temp_dir();
  PrivateBus bus(dir.path());
  for (const bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "markup" : "plain");
    // Made anew in each round, so the earlier service is gone from the shared bus and received()
    // holds a single notification.
    FakeNotificationService service(bus.address(), markup);
    SessionBusNotifier notifier(bus.address(), "Caldermoss");
    ASSERT_TRUE(notifier.show("Build <done> & dusted", "3 < 4 & <b>bold</b>").has_value());
    const auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].app_name, "Caldermoss");
    EXPECT_EQ(received[0].summary, "Build <done> & dusted") << "summaries are never markup";
    EXPECT_EQ(received[0].body,
              markup ? "3 &lt; 4 &amp; &lt;b&gt;bold&lt;/b&gt;" : "3 < 4 & <b>bold</b>");
  }
}

// Covers three ways to fail: no address at all, an address where no socket exists, and a live bus
// without a notification service.
TEST(SessionBusNotifier, FailsWithoutABusOrWithoutANotificationService) {
  test_support::TempDir dir = test_support::short_temp_dir();
  EXPECT_FALSE(SessionBusNotifier(std::nullopt, "Caldermoss").show("t", "b").has_value());
  EXPECT_FALSE(SessionBusNotifier("unix:path=" + (dir.path() / "nobody").string(), "Caldermoss")
                   .show("t", "b")
                   .has_value());
  // A bus with nobody serving notifications on it.
  PrivateBus bus(dir.path());
  EXPECT_FALSE(SessionBusNotifier(bus.address(), "Caldermoss").show("t", "b").has_value());
}

// Changes the process's environment, so the old values are put back at the end. The checks are
// EXPECT, which carries on after a failure and still reaches that restoring code.
TEST(SessionBusAddress, TheVariableWinsAndARuntimeSocketIsTheFallback) {
  test_support::TempDir dir = test_support::short_temp_dir();
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied into strings because setenv and unsetenv may invalidate the pointers getenv returned.
  const std::optional<std::string> bus_before =
      saved_bus ? std::optional<std::string>(saved_bus) : std::nullopt;
  const std::optional<std::string> runtime_before =
      saved_runtime ? std::optional<std::string>(saved_runtime) : std::nullopt;

  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/given", 1);
  EXPECT_EQ(session_bus_address(), "unix:path=/given");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  // Must come before the bus below starts, while the runtime directory is still empty.
  EXPECT_EQ(session_bus_address(), std::nullopt) << "no socket there";
  {
    // The bus is started in the directory XDG_RUNTIME_DIR now names, so the fallback should find
    // its socket.
    PrivateBus bus(dir.path());
    EXPECT_EQ(session_bus_address(), bus.address());
  }

  // No else is needed: the variable is already unset at this point, whereas XDG_RUNTIME_DIR is
  // still set to the test's directory.
  if (bus_before)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_before->c_str(), 1);
  if (runtime_before)
    ::setenv("XDG_RUNTIME_DIR", runtime_before->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace caldermoss::platform
