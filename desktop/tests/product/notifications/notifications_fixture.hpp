/*
 * Runs an application inside the test process, so that agent lines and page commands can be handed
 * to it directly and their effects read from shared objects. A test scripts its routes, calls
 * start(), and then uses line() or call(), which rely on the deliverer and the application that
 * start() sets up. A line passes to the registered deliverer, and what reaches the main window is
 * appended to events under events_mutex, from which page_events() copies. The application and the
 * test share the coordinator, badge and notifier, so a test can inspect a delivery's outcome
 * without asking the application.
 */
#pragma once

// An application as the shell builds it for notifications: a real supervisor running the
// development agent service, the coordinator, a badge and a desktop notifier that record what
// they were asked, and the notification line registered as the router would have it.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "app_badge/app_badge.hpp"
#include "bound_commands/bound_commands.hpp"
#include "desktop_notifier/desktop_notifier.hpp"
#include "generated_context/context.hpp"
#include "product/notifications/commands/commands.hpp"
#include "product/notifications/native_delivery/native_delivery.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::notifications::testing {

using nlohmann::json;
using nlohmann::ordered_json;

class NotificationsFixture : public caldermoss::testing::SidecarFixture {
 protected:
  void start(NotificationCoordinator::Limits limits = {}, bool with_main = true) {
    start_sidecar();
    coordinator = std::make_shared<NotificationCoordinator>(limits);
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    // The windows are removed from the configuration before the build, so the application never
    // has a main window.
    if (!with_main)
      context->config.windows.clear();
    platform::Builder builder;
    builder.manage(supervisor);
    builder.manage(runtime);
    builder.manage(coordinator);
    builder.manage(badge);
    // Handed over as the interface type, while the fixture keeps the recording type so that tests
    // can read what was shown.
    builder.manage(std::shared_ptr<platform::DesktopNotifier>(notifier));
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built.has_value());
    app.emplace(std::move(*built));
    // The callback looks at app each time it is asked and returns a copy of the optional, so it
    // depends on this fixture being alive.
    ASSERT_TRUE(register_lines(lines, [this] { return app; }).has_value());
    if (!with_main)
      return;
    // Without a main window there is nothing to listen to, and page_events() stays empty for the
    // whole test.
    main_window().add_page_listener([this](std::string_view event, const ordered_json& payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(event), payload);
    });
  }

  command_binding::Reply call(std::string_view command, const ordered_json& args = {}) {
    return test_support::call_bound(*app, commands::bindings(), command, args);
  }
  // A call that succeeded yields a marked text holding its result, so a failed comparison shows
  // what came back. String errors are returned without JSON quotes.
  static std::string error_text(const command_binding::Reply& reply) {
    if (reply.has_value())
      return "<no error: " + reply->dump() + ">";
    return reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump();
  }

  // Needs a start() with the main window, since the lookup's result is used unchecked.
  platform::Window main_window() { return *app->get_webview_window("main"); }
  void bring_to_front() {
    auto window = main_window();
    ASSERT_TRUE(window.show().has_value());
    ASSERT_TRUE(window.set_focus().has_value());
  }

  // One agent-service line through the registered deliverer.
  sidecar::live_event_delivery::StdoutEventOutcome line(const std::string& text) {
    const auto* deliver = lines.find(kNotificationLineType);
    EXPECT_NE(deliver, nullptr);
    // This sink drops what it is given and the gate accepts every connection number, so the 1 is
    // arbitrary and whatever page_events() returns came through the application's window.
    sidecar::live_event_delivery::EventLine event{text, 1, sink, gate};
    return (*deliver)(event);
  }

  std::vector<std::pair<std::string, ordered_json>> page_events() {
    std::lock_guard lock(events_mutex);
    return events;
  }

  // The message member is written even when there is none, as null, because the reader refuses a
  // health without it.
  static json health(std::optional<std::string> message = std::nullopt) {
    return {{"status", "ready"}, {"message", message ? json(*message) : json(nullptr)}};
  }
  static json record(const std::string& id) {
    return {{"id", id},
            {"projectId", "p1"},
            {"projectName", "Garden"},
            {"kind", "attention"},
            {"title", "Needs you"},
            {"body", ""},
            {"target", {{"kind", "project"}, {"projectId", "p1"}}},
            {"revision", 1},
            {"occurredAt", "2026-01-02T03:04:05Z"},
            {"updatedAt", "2026-01-02T03:04:05Z"},
            {"readAt", nullptr},
            {"resolvedAt", nullptr}};
  }
  // The unread count is given separately from the records, so a reply may report unread items
  // while listing none.
  static json list_reply(std::uint64_t unread, json records = json::array()) {
    return {{"notifications", std::move(records)},
            {"unreadCount", unread},
            {"nextCursor", nullptr},
            {"readCutoff", "cut-1"},
            {"health", health()}};
  }

  struct Sink final : sidecar::live_event_delivery::EventSink {
    std::expected<void, std::string> emit(std::string_view,
                                          const ::caldermoss::json::Value&) override {
      return {};
    }
    bool window_exists(std::string_view) const override { return true; }
  };
  struct Gate final : sidecar::live_event_delivery::ConnectionGate {
    bool connection_is_current(std::uint64_t) const override { return true; }
    bool import_cleanup_connection_is_current(std::uint64_t) const override { return true; }
  };

  std::shared_ptr<NotificationCoordinator> coordinator;
  std::shared_ptr<platform::AppBadge> badge = std::make_shared<platform::AppBadge>();
  std::shared_ptr<platform::RecordingNotifier> notifier =
      std::make_shared<platform::RecordingNotifier>();
  std::optional<platform::App> app;
  // Declared after app, so the deliverers that look at app are destroyed before it.
  sidecar::live_event_delivery::LineRegistry lines;
  Sink sink;
  Gate gate;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, ordered_json>> events;
};

}  // namespace caldermoss::notifications::testing
