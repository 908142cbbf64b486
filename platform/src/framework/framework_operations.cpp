// The framework's own operations a page may be granted, by key. Each argument is read through
// the same helpers as commands and fails with the operation's own text for that argument.

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "framework/app_inner.hpp"
#include "result/try.hpp"

namespace caldermoss::platform::detail {
namespace {

using json = nlohmann::ordered_json;
using Answer = std::expected<json, std::string>;

// The failure text of `calling_window`, sent when the label in the call matches no window at the
// moment the operation runs.
constexpr std::string_view kWindowGone = "the calling window no longer exists";

// The member `key` as `read` takes it. A missing member, a raw or non-object payload and a value
// `read` refuses all fail with `detail`.
template <class T>
std::expected<T, std::string> operation_arg(const Invoke& call, std::string_view key,
                                            std::string_view detail,
                                            std::optional<T> (*read)(const json&)) {
  // The error text of `arg_json` is dropped here in favour of `detail`. A member that is JSON null
  // comes back as a null value, which the readers below refuse, so null and a missing member end
  // in the same text.
  auto value = arg_json(call, key);
  std::optional<T> out = value ? read(*value) : std::nullopt;
  if (!out)
    return std::unexpected(invalid_args_text(call.message.command, key, detail));
  return std::move(*out);
}

std::optional<std::string> string_value(const json& v) {
  if (!v.is_string())
    return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::string> event_name(const json& v) {
  auto name = string_value(v);
  if (!name || !valid_name(*name))
    return std::nullopt;
  return name;
}

// Parsed JSON holds a non-negative integer as an unsigned number, so 7 passes while -1, 7.0 and
// "7" give nothing.
std::optional<std::uint64_t> listener_id(const json& v) {
  if (!v.is_number_unsigned())
    return std::nullopt;
  return v.get<std::uint64_t>();
}

// The window is looked up by label for each call, because it can close after the page has sent its
// message.
std::expected<Window, std::string> calling_window(const App& app, const Invoke& call) {
  auto window = app.get_webview_window(call.message.window_label);
  if (!window)
    return std::unexpected(std::string(kWindowGone));
  return *window;
}

// A version set in the configuration wins; the package version is used only when none is set
// there.
Answer app_version(const App& app, const Invoke&) {
  return json(app.config().version.value_or(app.package_info().version.to_string()));
}

Answer window_title(const App& app, const Invoke& call) {
  CALDERMOSS_TRY(window, calling_window(app, call));
  auto title = window.title();
  if (!title)
    return std::unexpected(title.error().message);
  return json(*title);
}

// There are three ways to fail, each with its own text: the argument is no string, the name is not
// a known directory, or the directory itself has no usable path, where the resolver's message is
// passed on.
Answer resolve_directory(const App& app, const Invoke& call) {
  CALDERMOSS_TRY(
      name, operation_arg<std::string>(call, "directory", "expected the name of a base directory",
                                       string_value));
  auto dir = parse_base_directory(name);
  if (!dir)
    return std::unexpected(
        invalid_args_text(call.message.command, "directory", "unknown base directory"));
  auto path = app.path().resolve(*dir);
  if (!path)
    return std::unexpected(path.error().message);
  return json(path->string());
}

Answer listen(const App& app, const Invoke& call) {
  CALDERMOSS_TRY(window, calling_window(app, call));
  CALDERMOSS_TRY(event,
                 operation_arg<std::string>(call, "event", "expected an event name", event_name));
  auto& node = *window.node();
  // Drawing the id and storing the listener happen under one lock, so two calls at once cannot get
  // the same id. The event name was checked before, so a refused call uses up no id.
  locking::Lock lock(node.mutex);
  std::uint64_t id = node.next_listen++;
  node.listens.emplace(id, std::move(event));
  return json(id);
}

// The answer is null whether or not a listener was removed, so asking twice for the same id is no
// error.
Answer unlisten(const App& app, const Invoke& call) {
  CALDERMOSS_TRY(window, calling_window(app, call));
  CALDERMOSS_TRY(event,
                 operation_arg<std::string>(call, "event", "expected an event name", event_name));
  CALDERMOSS_TRY(
      id, operation_arg<std::uint64_t>(call, "eventId", "expected a listener id", listener_id));
  auto& node = *window.node();
  locking::Lock lock(node.mutex);
  // Only the listener of that event goes: a stale id of another event stays registered.
  if (auto it = node.listens.find(id); it != node.listens.end() && it->second == event)
    node.listens.erase(it);
  return json(nullptr);
}

// A body returns its answer instead of sending it. It gets the call as const, so it cannot use the
// resolver, and `run_framework_operation` stays the one place that replies.
struct Operation {
  std::string_view key;
  Answer (*body)(const App&, const Invoke&);
};

// An operation can be reached only through its row here; a key without one is answered with the
// not-found text.
constexpr std::array kOperations = {
    Operation{kAppVersionKey, app_version},
    Operation{kWindowTitleKey, window_title},
    Operation{kPathResolveDirectoryKey, resolve_directory},
    Operation{kEventListenKey, listen},
    Operation{kEventUnlistenKey, unlisten},
};

}  // namespace

// Takes the call by value and so owns its resolver. Each path through the function answers it:
// with the result, with the body's error, or with the not-found text after the whole table was
// searched.
void run_framework_operation(const App& app, Invoke call) {
  for (const auto& op : kOperations) {
    if (op.key != call.message.command)
      continue;
    auto answer = op.body(app, call);
    if (answer)
      call.resolver.resolve(*answer);
    else
      call.resolver.reject(answer.error());
    return;
  }
  call.resolver.reject(not_found_text(call.message.command));
}

}  // namespace caldermoss::platform::detail
