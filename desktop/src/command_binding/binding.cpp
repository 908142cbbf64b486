/*
 * Runs one bound command: its parameters are taken from the call first, and the command's work
 * runs only if that succeeded. A std::exception thrown in either stage becomes the same fixed
 * reply, so the caller sees one text whichever stage threw. A Reply holds either the value to
 * resolve with or the JSON to reject with, and Call::answer hands it to the resolver.
 */
#include "command_binding/binding.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "result/try.hpp"

namespace caldermoss::command_binding {
namespace {

constexpr std::string_view kUnexpectedFailure = "The command stopped unexpectedly.";

Reply unexpected_failure() {
  return std::unexpected(json::Value(std::string(kUnexpectedFailure)));
}

}  // namespace

Call::Call(platform::App app, platform::Invoke invoke)
    : app_(std::move(app)), invoke_(std::move(invoke)) {}

// Looks the window up by the label the message carries. When the label matches no window, the
// error names both the command and the parameter that wanted it.
std::expected<platform::Window, std::string> Call::window(std::string_view parameter) const {
  if (auto window = app_.get_webview_window(invoke_.message.window_label))
    return *window;
  return std::unexpected(
      platform::invalid_args_text(command(), parameter, "the call did not come from a window"));
}

void Call::answer(Reply reply) {
  if (reply) {
    invoke_.resolver.resolve(*reply);
  } else {
    invoke_.resolver.reject(reply.error());
  }
}

Reply fail(std::string text) {
  return std::unexpected(json::Value(std::move(text)));
}

// The error side is itself a Reply, already in its failed form, so run_now can return it
// unchanged. The plain text that prepare fails with goes through fail to become a JSON string.
std::expected<Ready, Reply> take_parameters(const Binding& binding, Call& call) {
  try {
    CALDERMOSS_TRY_MAP(ready, binding.prepare(binding, call), fail);
    return ready;
  } catch (const std::exception&) {
    return std::unexpected(unexpected_failure());
  }
}

Reply run(Ready& ready, Call& call) {
  try {
    return ready(call);
  } catch (const std::exception&) {
    return unexpected_failure();
  }
}

Reply run_now(const Binding& binding, Call& call) {
  auto ready = take_parameters(binding, call);
  if (!ready)
    return std::move(ready.error());
  return run(*ready, call);
}

}  // namespace caldermoss::command_binding

namespace caldermoss::command_binding::detail {

std::expected<std::vector<std::string>, std::string> read_strings(const Call& call,
                                                                  std::string_view name) {
  CALDERMOSS_TRY(value, platform::arg_json(call.invoke(), name));
  std::vector<std::string> out;
  bool strings = value.is_array();
  if (strings) {
    out.reserve(value.size());
    // One element of another type refuses the whole argument: ["a", 1] gives the error and not a
    // list holding "a". An empty array is accepted and gives an empty vector.
    for (const auto& element : value) {
      if (!element.is_string()) {
        strings = false;
        break;
      }
      out.push_back(element.get<std::string>());
    }
  }
  if (!strings)
    return std::unexpected(
        platform::invalid_args_text(call.command(), name, "expected an array of strings"));
  return out;
}

}  // namespace caldermoss::command_binding::detail
