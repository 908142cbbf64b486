/*
 * Carries out the notification commands the page calls. Those that need the agent service go
 * through forward, which adds a reply cap, and what comes back is checked again here before the
 * page sees it. The list and preferences replies then pass through the coordinator, which may
 * overwrite their health with a locally recorded failure. Listing and mark-read also take badge
 * snapshots, so their order decides which unread count may reach the icon. The permission commands
 * ask the native bridge, and the test command shows a notification directly; neither contacts the
 * agent service.
 */
#include "product/notifications/commands/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "framework/invoke.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::notifications::commands {
namespace {

namespace http = sidecar::supervisor_http;
namespace loopback = sidecar::loopback_client;

constexpr std::uint32_t kDefaultLimit = 30;
constexpr std::uint32_t kMaxLimit = 100;
constexpr std::size_t kMaxCursorBytes = 2000;
constexpr std::size_t kMaxReadIds = 100;
constexpr std::size_t kMaxHealthChars = 400;
constexpr std::size_t kMaxTargetMessageChars = 400;

// Reply caps sized for the largest legitimate reply of each route: a full page of notifications
// at their longest texts stays well under a megabyte; the other replies are a few short fields.
constexpr std::size_t kListReplyCap = std::size_t{4} << 20;
constexpr std::size_t kSmallReplyCap = std::size_t{256} << 10;

std::string invalid_data() {
  return std::string(kInvalidDataText);
}

// Counts code points, not bytes: 400 two-byte characters take 800 bytes and still pass a limit of
// 400. Absent text passes, while text whose code points cannot be counted is refused.
bool at_most_chars(const std::optional<std::string>& s, std::size_t max) {
  if (!s)
    return true;
  const auto count = text::code_point_count(*s);
  return count && *count <= max;
}

// The one way from these commands to the agent service. Read turns the reply into T, body is null
// for requests that send none, and the cap bounds how many reply bytes are accepted. Errors come
// out as plain text, which callers pass on unchanged.
template <class T, class Read>
std::expected<T, std::string> forward(const sidecar::SidecarSupervisor& supervisor,
                                      http::Method method, std::string_view path,
                                      const json::Value* body, Read&& read, std::size_t cap) {
  http::Limit limit;
  limit.max_reply_bytes = cap;
  return http::detail::unlimited(
      http::request_json<T>(supervisor, method, path, body, std::forward<Read>(read), limit));
}

}  // namespace

// The name is ignored because the handle comes from the call itself, so this conversion cannot
// fail.
std::expected<AppHandle, std::string> AppHandle::from_call(const command_binding::Call& call,
                                                           std::string_view /*name*/) {
  return AppHandle{call.app()};
}

// Gives three outcomes: an empty flag when no value was given, the flag when it is a boolean, and
// an error naming the command and argument for any other type. The text "true" is an error, not a
// true flag.
std::expected<OptionalFlag, std::string> OptionalFlag::from_call(const command_binding::Call& call,
                                                                 std::string_view name) {
  auto given = platform::optional_arg_json(call.invoke(), name);
  if (!given)
    return std::unexpected(std::move(given.error()));
  if (!*given)
    return OptionalFlag{};
  if (!(*given)->is_boolean()) {
    return std::unexpected(
        platform::invalid_args_text(call.command(), name, "invalid type, expected a boolean"));
  }
  return OptionalFlag{(*given)->get<bool>()};
}

std::expected<NotificationListResult, std::string> list_forvale_notifications(
    const sidecar::SidecarSupervisor& supervisor, NotificationCoordinator& coordinator,
    NotificationFilter filter, std::optional<std::string> cursor, Limit limit, AppHandle app) {
  // An absent limit becomes 30. Given limits of 0 or 101 are refused rather than clamped, and the
  // cursor is measured in bytes before encoding lengthens it.
  const std::uint32_t count = limit.value_or(kDefaultLimit);
  if (count < 1 || count > kMaxLimit || (cursor && cursor->size() > kMaxCursorBytes))
    return std::unexpected(std::string(kInvalidListText));
  std::string path =
      fmt::format("/notifications?filter={}&limit={}", named_enum::to_string(filter), count);
  // The cursor comes from the page as free text, so it is encoded to keep characters such as &
  // from adding query parameters. The filter and the count need no encoding.
  if (cursor)
    path += "&cursor=" + loopback::encode_component(*cursor);
  // Begun before the request, so that a later list or mark-read makes this reply's count stale.
  auto snapshot = coordinator.badge().begin_snapshot();
  auto reply = forward<NotificationListResult>(supervisor, http::Method::get, path, nullptr,
                                               read_list_result, kListReplyCap);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  // The whole reply is refused if any part breaks a bound; with a limit of 30, for example, 31
  // records fail. This runs before the badge step, so the unread count of a refused reply never
  // reaches the icon.
  if (reply->notifications.size() > count ||
      !std::ranges::all_of(reply->notifications,
                           [](const NotificationRecord& n) { return n.valid(); }) ||
      !at_most_chars(reply->health.message, kMaxHealthChars) ||
      reply->read_cutoff.size() > kMaxCursorBytes ||
      (reply->next_cursor && reply->next_cursor->size() > kMaxCursorBytes))
    return std::unexpected(invalid_data());
  // Badge trouble does not fail the list: it is recorded on the coordinator and the records are
  // still returned. A stale token makes apply return false, which is not an error and records
  // nothing.
  if (!snapshot) {
    coordinator.fail(snapshot.error());
  } else if (auto applied = coordinator.badge().apply(*snapshot, reply->unread_count, app.app);
             !applied) {
    coordinator.fail(applied.error());
  }
  // Comes after the badge step so that a badge failure from this very call already shows in the
  // returned health. It also comes after the length check, which is meant for the service's own
  // message.
  coordinator.augment(reply->health);
  return std::move(*reply);
}

std::expected<json::Value, std::string> mark_forvale_notifications_read(
    const sidecar::SidecarSupervisor& supervisor, NotificationCoordinator& coordinator,
    NotificationReadInput input) {
  // The input is either a cutoff or a list of identifiers, and each form has its own bounds. An
  // empty cutoff or an empty list is refused here, so no request goes out that names nothing to
  // mark. One bad identifier among 100 refuses the whole request.
  const bool well_formed = std::visit(
      [](const auto& form) {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, ReadCutoff>)
          return !form.cutoff.empty() && form.cutoff.size() <= kMaxCursorBytes;
        else
          return !form.ids.empty() && form.ids.size() <= kMaxReadIds &&
                 std::ranges::all_of(form.ids, [](const std::string& id) { return valid_id(id); });
      },
      input.form);
  if (!well_formed)
    return std::unexpected(std::string(kInvalidReadText));
  const json::Value body = to_json(input);
  auto reply =
      forward<NotificationReadResult>(supervisor, http::Method::post, "/notifications/read", &body,
                                      read_read_result, kSmallReplyCap);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  // A reply that parses but says nothing was updated counts as invalid data, so the page gets
  // either updated as true or an error.
  if (!reply->updated)
    return std::unexpected(invalid_data());
  // Only to make a list already under way leave the badge alone; the next list sets it.
  if (auto snapshot = coordinator.badge().begin_snapshot(); !snapshot)
    coordinator.fail(snapshot.error());
  json::Value out = json::Value::object();
  out["updated"] = true;
  return out;
}

std::expected<NotificationTargetResult, std::string> get_notification_target(
    const sidecar::SidecarSupervisor& supervisor, std::string notification_id) {
  // The identifier goes into the path without encoding, so it has to pass valid_id before the path
  // is built.
  if (!valid_id(notification_id))
    return std::unexpected(std::string(kInvalidIdText));
  auto reply = forward<NotificationTargetResult>(
      supervisor, http::Method::get, fmt::format("/notifications/{}/target", notification_id),
      nullptr, read_target_result, kSmallReplyCap);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  // An absent target is a valid answer, and only a target that is present gets checked. The
  // message may accompany either case.
  if ((reply->target && !reply->target->valid()) ||
      !at_most_chars(reply->message, kMaxTargetMessageChars))
    return std::unexpected(invalid_data());
  return std::move(*reply);
}

namespace {

// Shared ending of the get and save commands, so both return preferences under the same rules. A
// failed reply passes through untouched; otherwise the service's message is measured first, and
// only then may the coordinator replace it.
std::expected<NotificationPreferencesResult, std::string> checked_preferences(
    std::expected<NotificationPreferencesResult, std::string> reply,
    const NotificationCoordinator& coordinator) {
  if (!reply)
    return reply;
  if (!at_most_chars(reply->health.message, kMaxHealthChars))
    return std::unexpected(invalid_data());
  coordinator.augment(reply->health);
  return reply;
}

}  // namespace

std::expected<NotificationPreferencesResult, std::string> get_notification_preferences(
    const sidecar::SidecarSupervisor& supervisor, NotificationCoordinator& coordinator) {
  return checked_preferences(forward<NotificationPreferencesResult>(
                                 supervisor, http::Method::get, "/notifications/preferences",
                                 nullptr, read_preferences_result, kSmallReplyCap),
                             coordinator);
}

std::expected<NotificationPreferencesResult, std::string> save_notification_preferences(
    const sidecar::SidecarSupervisor& supervisor, NotificationCoordinator& coordinator,
    NotificationPreferences preferences, OptionalFlag resolve_desktop_prompt) {
  // The agent service decides what the values mean; they go as they came.
  const json::Value body =
      to_json(NotificationPreferencesUpdate{std::move(preferences), resolve_desktop_prompt.value});
  return checked_preferences(forward<NotificationPreferencesResult>(
                                 supervisor, http::Method::put, "/notifications/preferences", &body,
                                 read_preferences_result, kSmallReplyCap),
                             coordinator);
}

namespace {

// Turns the bridge's state into an answer: a stored text becomes the error, and an unavailable
// bridge becomes "unsupported", which is a successful result. As initialized() stands, the second
// case is the one taken.
std::expected<native_bridge::Permission, std::string> notification_permission(
    NotificationCoordinator* coordinator) {
  const auto& bridge = native_bridge::initialized();
  if (const auto* failure = std::get_if<std::string>(&bridge))
    return std::unexpected(*failure);
  if (std::holds_alternative<native_bridge::Unavailable>(bridge))
    return native_bridge::Permission::unsupported;
  // A bridge that reports itself available has no way to ask here.
  (void)coordinator;
  return std::unexpected(std::string(kNativeShowFailedText));
}

}  // namespace

std::expected<native_bridge::Permission, std::string> get_forvale_notification_permission() {
  return notification_permission(nullptr);
}

std::expected<native_bridge::Permission, std::string> request_forvale_notification_permission(
    NotificationCoordinator& coordinator) {
  auto answer = notification_permission(&coordinator);
  // A recorded failure is dropped only once showing is allowed. Denied, unsupported or an error
  // leaves it in place, so the page keeps seeing why delivery failed.
  if (answer && (*answer == native_bridge::Permission::allowed ||
                 *answer == native_bridge::Permission::allowed_without_sound))
    coordinator.clear();
  return answer;
}

std::expected<json::Value, std::string> send_test_notification(
    AppHandle app, NotificationCoordinator& coordinator) {
  // Clearing first means that after a successful test the health no longer carries an older
  // failure. If the test fails, its own text takes that place.
  coordinator.clear();
  if (auto shown = show_notification(app.app, kTestTitle, kTestBody, true); !shown) {
    // The text goes two ways: to the coordinator, so later list and preferences replies show it,
    // and to the caller. It has to be recorded before the move empties it.
    coordinator.fail(shown.error());
    return std::unexpected(std::move(shown.error()));
  }
  json::Value out = json::Value::object();
  out["requested"] = true;
  return out;
}

}  // namespace caldermoss::notifications::commands
