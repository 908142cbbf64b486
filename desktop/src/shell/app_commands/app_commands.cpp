/*
 * Turns a page's call into one reply. The handler looks the command up in its table, takes hold of
 * the application through the weak link, and then either runs the command before it returns or
 * spawns it on the runtime. Both ways wrap the message in a Call and go through run_and_answer,
 * which hands the runner's reply to the resolver. When the handler returns false, no command has
 * run and nothing has been answered.
 */
#include "shell/app_commands/app_commands.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "async_runtime/runtime.hpp"

namespace caldermoss::app_commands {
namespace {

// A body that throws has a fault of its own; the page still gets its one answer.
constexpr std::string_view kUnexpectedFailure = "The command stopped unexpectedly.";

// The runner returns its reply and must not call answer itself, since this does so once after a
// normal return and after a caught exception alike.
void run_and_answer(const Binding& binding, Call& call) {
  Reply reply;
  try {
    reply = binding.run(call);
  } catch (const std::exception&) {
    reply = std::unexpected(json::Value(std::string(kUnexpectedFailure)));
  }
  call.answer(std::move(reply));
}

}  // namespace

Call::Call(platform::App app, platform::Invoke invoke, std::stop_token stop)
    : app_(std::move(app)), invoke_(std::move(invoke)), stop_(std::move(stop)) {}

template <>
std::expected<std::string, std::string> Call::arg<std::string>(std::string_view key) const {
  return platform::arg_string(invoke_, key);
}
template <>
std::expected<bool, std::string> Call::arg<bool>(std::string_view key) const {
  return platform::arg_bool(invoke_, key);
}
template <>
std::expected<std::int64_t, std::string> Call::arg<std::int64_t>(std::string_view key) const {
  return platform::arg_i64(invoke_, key);
}
template <>
std::expected<std::uint64_t, std::string> Call::arg<std::uint64_t>(std::string_view key) const {
  return platform::arg_u64(invoke_, key);
}
template <>
std::expected<double, std::string> Call::arg<double>(std::string_view key) const {
  return platform::arg_f64(invoke_, key);
}
template <>
std::expected<std::optional<std::string>, std::string> Call::arg<std::optional<std::string>>(
    std::string_view key) const {
  return platform::optional_arg_string(invoke_, key);
}

// Looks up the message's window label in the application at the moment of asking; when no window
// has it, the error names `parameter`.
std::expected<platform::Window, std::string> Call::window(std::string_view parameter) const {
  if (auto window = app_.get_webview_window(invoke_.message.window_label))
    return *window;
  return std::unexpected(
      platform::invalid_args_text(command(), parameter, "the call did not come from a window"));
}

Reply Call::fail(std::string text) {
  return std::unexpected(json::Value(std::move(text)));
}

void Call::answer(Reply reply) {
  if (reply) {
    invoke_.resolver.resolve(*reply);
  } else {
    invoke_.resolver.reject(reply.error());
  }
}

// Does not rely on the table being sorted. The result points into the table's own storage and is
// valid only as long as that is.
const Binding* find(std::span<const Binding> table, std::string_view name) {
  for (const Binding& binding : table) {
    if (binding.name.value == name)
      return &binding;
  }
  return nullptr;
}

platform::CommandHandler handler(std::shared_ptr<async_runtime::Runtime> runtime,
                                 std::shared_ptr<app_link::AppLink> link,
                                 std::span<const Binding> table) {
  return [runtime = std::move(runtime), link = std::move(link), table](platform::Invoke invoke) {
    const Binding* binding = find(table, invoke.message.command);
    if (binding == nullptr)
      return false;  // released unanswered: the framework says "not found"
    // The link gives a strong handle, which moves into the Call and keeps the application's state
    // alive until the command has answered.
    auto app = link->get();
    if (!app)
      return false;
    if (binding->shape == Shape::synchronous) {
      Call call(std::move(*app), std::move(invoke));
      run_and_answer(*binding, call);
      return true;
    }
    // The task keeps a pointer to the row, not a copy, so the table must outlive it.
    runtime->spawn(
        [binding, app = std::move(*app), invoke = std::move(invoke)](std::stop_token stop) mutable {
          Call call(std::move(app), std::move(invoke), std::move(stop));
          run_and_answer(*binding, call);
        });
    return true;
  };
}

}  // namespace caldermoss::app_commands
